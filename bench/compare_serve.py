#!/usr/bin/env python3
"""orvand-serve against orvand-scan: a 300 dpi colour JPEG of an A4 page.

  python3 bench/compare_serve.py build/bench/server/orvand-serve build/bench/tools/orvand-scan [runs]

For each run: orvand-scan into a file (wall time of the process), and through
the server the time from POST ScanJobs to the last byte of NextDocument (the
image sent chunked while scanned), and the first byte's delay after the scan
started delivering lines (from the server's job line). Then the peak resident
memory of a fresh server after one scan of A6, A5 and A4 beside orvand-scan's
for the same page: what the server adds should not grow with the page.
Traffic only to 127.0.0.1.
"""
import http.client
import re
import statistics
import subprocess
import sys
import tempfile
import time

serve, scan = sys.argv[1], sys.argv[2]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
SETTINGS = """<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03"
 xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:ScanRegions><pwg:ScanRegion>
<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset>
<pwg:YOffset>0</pwg:YOffset><pwg:Width>{w}</pwg:Width><pwg:Height>{h}</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>
<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>
<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt><scan:XResolution>300</scan:XResolution>
<scan:YResolution>300</scan:YResolution></scan:ScanSettings>"""
SIZES = {"A6": (105, 148), "A5": (148, 210), "A4": (210, 297)}  # millimetres


def units(mm):
    return round(mm * 300 / 25.4)


class Server:
    def __init__(self):
        self.proc = subprocess.Popen([serve, "--port", "0", "--no-mdns"], stdout=subprocess.PIPE, text=True)
        self.port = int(re.search(r":(\d+)/ ", self.proc.stdout.readline()).group(1))

    def job(self, w, h):
        """(seconds to the last byte, bytes, the job's console line)."""
        c = http.client.HTTPConnection("127.0.0.1", self.port)
        start = time.perf_counter()
        c.request("POST", "/eSCL/ScanJobs", SETTINGS.format(w=units(w), h=units(h)), {"Content-Type": "text/xml"})
        r = c.getresponse()
        r.read()
        assert r.status == 201, r.status
        path = re.sub(r"^http://[^/]+", "", r.getheader("Location"))
        c.close()
        c = http.client.HTTPConnection("127.0.0.1", self.port)
        c.request("GET", path + "/NextDocument")
        r = c.getresponse()
        size = 0
        while chunk := r.read(1 << 16):
            size += len(chunk)
        last = time.perf_counter() - start
        c.close()
        while "completed" not in (line := self.proc.stdout.readline()):
            pass
        return last, size, line

    def peak_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


with tempfile.TemporaryDirectory() as tmp:
    direct = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([scan, "-o", f"{tmp}/page.jpg", "--mode", "color", "--resolution", "300", "-x", "210", "-y",
                        "297"], check=True)
        direct.append(time.perf_counter() - start)
    server = Server()
    served, firsts, sizes = [], [], []
    for _ in range(runs):
        last, size, line = server.job(*SIZES["A4"])
        served.append(last)
        sizes.append(size)
        m = re.search(r"first byte ([0-9.]+) s after the first lines", line)
        if m:
            firsts.append(float(m.group(1)))
    server.stop()
    peaks, tool_peaks = {}, {}
    for name, (w, h) in SIZES.items():
        s = Server()
        s.job(w, h)
        peaks[name] = s.peak_kib()
        s.stop()
        # orvand-scan's own peak for the same page (the driver and the
        # simulated scanner grow with the page alike).
        r = subprocess.run(["/usr/bin/time", "-f", "%M", scan, "-o", f"{tmp}/page.jpg", "--mode", "color",
                            "--resolution", "300", "-x", str(w), "-y", str(h)], capture_output=True, text=True,
                           check=True)
        tool_peaks[name] = int(r.stderr.strip().splitlines()[-1])

a, b = statistics.median(direct), statistics.median(served)
print(f"A4 300 dpi colour JPEG, median of {runs}")
print(f"  orvand-scan to a file           {a:7.3f} s")
print(f"  POST ScanJobs -> last byte       {b:7.3f} s   ({b / a:.2f}x; {sizes[0]} bytes)")
if firsts:
    print(f"  first byte after the first lines {max(firsts):7.3f} s (worst)")
print("  peak resident memory           " + "".join(f"{k:>10}" for k in SIZES))
print("    orvand-serve                 " + "".join(f"{peaks[k] / 1024:7.1f} MiB" for k in SIZES))
print("    orvand-scan                  " + "".join(f"{tool_peaks[k] / 1024:7.1f} MiB" for k in SIZES))
print("    the server's own             " + "".join(f"{(peaks[k] - tool_peaks[k]) / 1024:7.1f} MiB" for k in SIZES))
