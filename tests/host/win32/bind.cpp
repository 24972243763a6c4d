// Binding on Windows: Orvand.dll is loaded with LoadLibrary (it brings
// Pathmux32.dll in as its import) and every export is taken by ordinal. The
// binding also checks what a host relies on: no ordinal 1, each name leads to
// the same function as its ordinal, and the transport is the module the
// driver imported.
#include "scan_host.h"

#include <windows.h>

#include <cstring>

namespace host {
namespace {

constexpr const char *kExportNames[kExportCount] = {
    "vInitializeScanner",   "vScannerCapability", "vDefaultAttribute", "vScannerStartScan",
    "vAPSScannerStartScan", "vScannerGetImage",   "vScannerAbortScan", "vPaperReady",
    "vScannerMutiLens",     "vAPSHolderStatus",   "vAPSFilmEject",     "vAPSFilmFocus",
    "vAPSFilmScroll",       "vGetLampStatus",     "vSetLampStatus",    "vGetSampleLines",
    "vSetSampleLines"};

template <typename F> void Take(F &slot, FARPROC proc) {
    static_assert(sizeof slot == sizeof proc);
    std::memcpy(&slot, &proc, sizeof slot);
}

} // namespace

bool Bind(Exports &e, Transport &t, std::string *error) {
    HMODULE driver = LoadLibraryA("Orvand.dll");
    if (driver == nullptr) {
        *error = "LoadLibrary(Orvand.dll) failed";
        return false;
    }
    if (GetProcAddress(driver, MAKEINTRESOURCEA(1)) != nullptr) {
        *error = "Orvand.dll has an ordinal 1";
        return false;
    }
    if (GetProcAddress(driver, MAKEINTRESOURCEA(kFirstOrdinal + kExportCount)) != nullptr) {
        *error = "Orvand.dll has an ordinal beyond 18";
        return false;
    }
    FARPROC procs[kExportCount];
    for (int i = 0; i < kExportCount; ++i) {
        const int ordinal = kFirstOrdinal + i;
        procs[i] = GetProcAddress(driver, MAKEINTRESOURCEA(ordinal));
        if (procs[i] == nullptr) {
            *error = "no export at ordinal " + std::to_string(ordinal);
            return false;
        }
        if (GetProcAddress(driver, kExportNames[i]) != procs[i]) {
            *error = std::string("name ") + kExportNames[i] + " does not lead to ordinal " +
                     std::to_string(ordinal);
            return false;
        }
    }
    Take(e.initializeScanner, procs[0]);
    Take(e.scannerCapability, procs[1]);
    Take(e.defaultAttribute, procs[2]);
    Take(e.scannerStartScan, procs[3]);
    Take(e.apsScannerStartScan, procs[4]);
    Take(e.scannerGetImage, procs[5]);
    Take(e.scannerAbortScan, procs[6]);
    Take(e.paperReady, procs[7]);
    Take(e.scannerMutiLens, procs[8]);
    Take(e.apsHolderStatus, procs[9]);
    Take(e.apsFilmEject, procs[10]);
    Take(e.apsFilmFocus, procs[11]);
    Take(e.apsFilmScroll, procs[12]);
    Take(e.getLampStatus, procs[13]);
    Take(e.setLampStatus, procs[14]);
    Take(e.getSampleLines, procs[15]);
    Take(e.setSampleLines, procs[16]);

    // Loaded as the driver's import, so this is the instance the driver talks to.
    HMODULE transport = GetModuleHandleA("Pathmux32.dll");
    if (transport == nullptr) {
        *error = "Pathmux32.dll was not loaded with Orvand.dll";
        return false;
    }
    FARPROC add = GetProcAddress(transport, "PathmuxSimAddFault");
    FARPROC clear = GetProcAddress(transport, "PathmuxSimClearFaults");
    FARPROC paper = GetProcAddress(transport, "PathmuxSimSetPaperSensor");
    if (add == nullptr || clear == nullptr || paper == nullptr ||
        GetProcAddress(transport, MAKEINTRESOURCEA(2)) != GetProcAddress(transport, "ExecuteCommand") ||
        GetProcAddress(transport, MAKEINTRESOURCEA(3)) != GetProcAddress(transport, "OpenDevice")) {
        *error = "Pathmux32.dll lacks its calls or ordinals 2 and 3";
        return false;
    }
    Take(t.simAddFault, add);
    Take(t.simClearFaults, clear);
    Take(t.simSetPaperSensor, paper);
    return true;
}

} // namespace host
