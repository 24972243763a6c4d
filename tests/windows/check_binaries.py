#!/usr/bin/env python3
"""Checks the tables of Orvand.dll and Pathmux32.dll as objdump and windres
read them: the driver exports exactly its seventeen calls at ordinals 2..18 by
their names and nothing else, imports the transport's two calls by ordinal 2
and 3 only, and imports no DLL but the system's and Pathmux32.dll; the
transport exports ExecuteCommand and OpenDevice at 2 and 3 and its extension
calls by name; the driver carries its version record and string table."""
import argparse
import re
import subprocess
import sys

DRIVER_EXPORTS = [
    "vInitializeScanner", "vScannerCapability", "vDefaultAttribute", "vScannerStartScan",
    "vAPSScannerStartScan", "vScannerGetImage", "vScannerAbortScan", "vPaperReady",
    "vScannerMutiLens", "vAPSHolderStatus", "vAPSFilmEject", "vAPSFilmFocus",
    "vAPSFilmScroll", "vGetLampStatus", "vSetLampStatus", "vGetSampleLines",
    "vSetSampleLines"]
TRANSPORT_EXTENSIONS = [
    "PathmuxSelectSimulator", "PathmuxSelectScsiGeneric", "PathmuxClose", "PathmuxProfileName",
    "PathmuxProfileByName", "PathmuxSimAddFault", "PathmuxSimClearFaults",
    "PathmuxSimSetPaperSensor", "PathmuxSimSetAttachedSource", "PathmuxSimGetStatus",
    "PathmuxSimGetCommand", "PathmuxRenderReference", "PathmuxProbeScanner", "PathmuxListScanners",
    "PathmuxInterrupt", "PathmuxSimSetPowerOn", "PathmuxLargestTransfer", "PathmuxOpenFailure",
    "PathmuxSimSetLargestTransfer", "PathmuxListUnopenedNodes"]
# DLLs that every Windows installation has; the C and C++ runtimes of the
# compiler (libstdc++-6.dll, libgcc_s_*.dll, libwinpthread-1.dll) are not.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "user32.dll", "advapi32.dll"}
STRINGS = {
    0: "WARNING: DO NOT CHANGE ANY STRING VALUE EVEN YOU CAN CHANGE IT!",
    129: "O34D05S5B32s5E0L0", 132: "O34D05S5B64s6E0L0", 136: "O66D05S6B64s6E0L0",
    145: "O34D03S5B16s4E0L1", 150: "O66D05S6B64s6E0L1", 158: "O34D05S5B64s6E0L0"}

failures = []
checks = [0]


def check(ok, what):
    checks[0] += 1
    if not ok:
        failures.append(what)


def tables(objdump, path):
    text = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    base_match = re.search(r"Ordinal Base (\d+)", text)
    base = int(base_match.group(1)) if base_match else 0
    # Export Address Table: "[   0] +base[   2] 6fe0 Export RVA"
    ordinals = {int(m.group(1)) for m in re.finditer(r"\+base\[\s*(\d+)\]\s+[0-9a-f]+ Export RVA", text)}
    names = {}
    section = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)\n\s*\n", text, re.S)
    if section:
        for m in re.finditer(r"\[\s*(\d+)\] (\S+)", section.group(1)):
            names[m.group(2)] = base + int(m.group(1))  # printed relative to the base
    imports = {}
    for block in re.split(r"\n\s*DLL Name: ", text)[1:]:
        dll, _, rest = block.partition("\n")
        entries = []
        for line in rest.split("\n")[1:]:
            m = re.match(r"\s*([0-9a-f]+)\s+([0-9a-f]+)\s+(\S+)", line)
            if not m:
                break
            entries.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
        imports[dll.strip()] = entries
    return ordinals, names, imports


def check_imports(label, imports, allowed_extra):
    for dll in imports:
        check(dll.lower() in SYSTEM_DLLS or dll in allowed_extra, f"{label} imports {dll}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--objdump", required=True)
    p.add_argument("--windres", required=True)
    p.add_argument("--driver", required=True)
    p.add_argument("--transport", required=True)
    p.add_argument("--version", required=True)
    a = p.parse_args()

    ordinals, names, imports = tables(a.objdump, a.driver)
    check(ordinals == set(range(2, 19)), f"driver export ordinals {sorted(ordinals)}")
    check(names == {n: 2 + i for i, n in enumerate(DRIVER_EXPORTS)}, f"driver export names {names}")
    check_imports("driver", imports, {"Pathmux32.dll"})
    pathmux = imports.get("Pathmux32.dll", [])
    # An import by ordinal has the top bit of its thunk set and the ordinal in
    # the low 16 bits; it names nothing.
    by_ordinal = sorted(thunk & 0xFFFF for thunk, _, name in pathmux
                        if thunk >> (63 if thunk > 0xFFFFFFFF else 31) == 1 and name == "<none>")
    check(len(pathmux) == 2 and by_ordinal == [2, 3], f"driver imports from Pathmux32.dll: {pathmux}")

    ordinals, names, imports = tables(a.objdump, a.transport)
    check(names.get("ExecuteCommand") == 2 and names.get("OpenDevice") == 3,
          f"transport ordinals of ExecuteCommand/OpenDevice: {names}")
    check(set(names) == {"ExecuteCommand", "OpenDevice", *TRANSPORT_EXTENSIONS}, f"transport export names {sorted(names)}")
    check(len(ordinals) == len(names), "transport exports without names")
    check_imports("transport", imports, set())

    resources = subprocess.run([a.windres, "-i", a.driver, "-O", "rc"], capture_output=True, text=True)
    check(resources.returncode == 0, f"windres reads no resources: {resources.stderr.strip()}")
    rc = resources.stdout
    # String tables, each preceded by its language (4, 1: Chinese, Traditional = 1028).
    language = None
    found = {}
    for line in rc.split("\n"):
        m = re.match(r"LANGUAGE (\d+), (\d+)", line)
        if m:
            language = int(m.group(1)) | int(m.group(2)) << 10
        m = re.match(r'\s*(\d+), "(.*)"$', line)
        if m:
            found[int(m.group(1))] = (language, m.group(2))
    check(found == {k: (1028, v) for k, v in STRINGS.items()}, f"string table {found}")
    major, minor, patch = a.version.split(".")
    check(f"FILEVERSION {major}, {minor}, {patch}, 0" in rc, "file version")
    check(f"PRODUCTVERSION {major}, {minor}, {patch}, 0" in rc, "product version")
    check('VALUE "FileDescription", "Scanner Driver"' in rc, "file description")

    for f in failures:
        print("FAILED:", f)
    print(f"{checks[0] - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
