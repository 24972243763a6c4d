#!/usr/bin/env python3
"""orvand-serve proved with the airscan backend and Debian's scanimage.

scanimage and libsane-airscan.so.1 come out of their archives
(fetch-airscan.sh); scanimage loads our test-only libsane.so.1, which forwards
to the backend. Every image is compared with orvand-scan's of the same
settings: PNG pixel for pixel, JPEG by PSNR (at least 40 dB). All traffic is to
127.0.0.1.

usage: airscan_proof.py SERVE SCAN TOOLS LOADER_DIR WORK
"""
import atexit
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import urllib.request
import xml.etree.ElementTree as ET

from PIL import Image

SERVE, SCAN, TOOLS, LOADER, WORK = sys.argv[1:6]
SCAN_NS = "{http://schemas.hp.com/imaging/escl/2011/05/03}"
results = {"passed": 0, "failed": 0}
started = []  # programs started here, ended when the proof ends however it ends


@atexit.register
def end_started():
    for proc in started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def launch(args, **kw):
    proc = subprocess.Popen(args, **kw)
    started.append(proc)
    return proc


def check(name, ok, detail=""):
    results["passed" if ok else "failed"] += 1
    print(f"{'ok  ' if ok else 'FAIL'} {name}{': ' + detail if detail and not ok else ''}", flush=True)
    return ok


class Server:
    """orvand-serve on a free loopback port; its console lines are kept."""

    def __init__(self, *extra, tls=False):
        state = ["--tls-port", "0", "--state-dir", os.path.join(WORK, "state")] if tls else []
        self.proc = launch([SERVE, "--port", "0", "--no-mdns", *state, *extra], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        first = self.proc.stdout.readline()
        if tls and "made a self-signed certificate" in first:
            first = self.proc.stdout.readline()
        m = re.search(r"at http://127\.0\.0\.1:(\d+)/ ", first)
        if not m:
            raise SystemExit(f"orvand-serve did not start: {first!r}")
        self.port = int(m.group(1))
        url = f"http://127.0.0.1:{self.port}/eSCL"
        if tls:
            second = self.proc.stdout.readline()
            m = re.search(r"HTTPS at https://127\.0\.0\.1:(\d+)/ ", second)
            if not m:
                raise SystemExit(f"orvand-serve offers no HTTPS: {second!r}")
            url = f"https://127.0.0.1:{int(m.group(1))}/eSCL"
        self.lines = []
        self.mark = 0  # console lines before this one are checked
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        caps = ET.fromstring(urllib.request.urlopen(f"http://127.0.0.1:{self.port}/eSCL/ScannerCapabilities").read())
        self.max_width = int(caps.find(f".//{SCAN_NS}MaxWidth").text)
        self.max_height = int(caps.find(f".//{SCAN_NS}MaxHeight").text)
        self.config = os.path.join(WORK, f"sane-{self.port}")
        os.makedirs(self.config, exist_ok=True)
        with open(os.path.join(self.config, "airscan.conf"), "w") as f:
            f.write(f'[devices]\n"Orvand" = {url}, eSCL\n'
                    "[options]\ndiscovery = disable\nws-discovery = off\n")

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, pattern, start=0, clients=()):
        """The index of the first console line from `start` on matching pattern (waits for it).

        The wait ends at once, as a failure, when the server or one of `clients` (programs whose work the
        line reports, still running) has exited before the line came, or when a job has failed instead."""
        with self.cond:
            for _ in range(600):
                for i in range(start, len(self.lines)):
                    if re.search(pattern, self.lines[i]):
                        return i
                    if re.search(r"job \S+: (failed|failed to start)", self.lines[i]):
                        raise SystemExit(f"a job failed while waiting for {pattern!r}: {self.lines[i]}")
                gone = [p for p in (self.proc, *clients) if p.poll() is not None]
                if gone:
                    raise SystemExit(f"no console line {pattern!r}: {describe_exit(gone[0])}; have {self.lines}")
                self.cond.wait(timeout=1)
        raise SystemExit(f"no console line {pattern!r}; have {self.lines}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=60)


def describe_exit(proc):
    """Which program ended, with what status, and the end of what it said on standard error."""
    said = ""
    if proc.stderr is not None and not proc.stderr.closed:
        said = proc.stderr.read()[-500:]
    return f"{os.path.basename(str(proc.args[0]))} exited with status {proc.returncode} {said!r}"


def env_for(server):
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = LOADER
    env["ORVAND_AIRSCAN_LIBRARY"] = os.path.join(TOOLS, "libsane-airscan.so.1")
    env["SANE_CONFIG_DIR"] = server.config
    return env


def scanimage(server, args, **kw):
    return subprocess.run([os.path.join(TOOLS, "scanimage"), *args], env=env_for(server), capture_output=True,
                          text=True, timeout=600, **kw)


def mm(units):
    return f"{units * 25.4 / 300:.4f}"


def psnr(a, b):
    da, db = a.tobytes(), b.tobytes()
    se = sum((x - y) ** 2 for x, y in zip(da, db))
    return math.inf if se == 0 else 10 * math.log10(255 ** 2 * len(da) / se)


def scan_case(server, device, name, mode, dpi, region, fmt):
    """One scan through airscan and the same through orvand-scan, compared."""
    x, y, w, h = region
    area = ["-l", mm(x), "-t", mm(y), "-x", mm(w), "-y", mm(h)]
    out = os.path.join(WORK, f"{name}.png")
    r = scanimage(server, ["-d", device, "--mode", {"color": "Color", "gray": "Gray"}[mode], "--resolution",
                           str(dpi), *area, "--format=png", "-o", out])
    if not check(f"{name}: scanimage", r.returncode == 0, r.stderr[-500:]):
        return
    ref = os.path.join(WORK, f"{name}-ref.{'jpg' if fmt == 'jpeg' else 'png'}")
    subprocess.run([SCAN, "-o", ref, "--mode", mode, "--resolution", str(dpi), *area], check=True)
    got, want = Image.open(out), Image.open(ref)
    # The server sends round(units * dpi / 300) half up (its console line
    # says so); airscan cuts a half pixel off itself (it floors).
    size = ((w * dpi * 2 + 300) // 600, (h * dpi * 2 + 300) // 600)
    with server.cond:
        sent = [l for l in server.lines[server.mark:] if re.search(rf": completed, \d+ bytes, {size[0]}x{size[1]} ", l)]
        server.mark = len(server.lines)
    check(f"{name}: the server sent {size}", len(sent) == 1, "\n".join(server.lines[-4:]))
    floor = (w * dpi // 300, h * dpi // 300)
    check(f"{name}: size {got.size}", want.size == size and got.size in (size, floor),
          f"airscan {got.size}, orvand-scan {want.size}")
    check(f"{name}: mode", got.mode == want.mode, f"{got.mode} vs {want.mode}")
    if got.mode != want.mode:
        return
    want = want.crop((0, 0, *got.size))
    if fmt == "png":
        check(f"{name}: pixels equal", got.tobytes() == want.tobytes())
    else:
        value = psnr(got, want)
        check(f"{name}: PSNR {value:.1f} dB >= 40", value >= 40)


def main():
    os.makedirs(WORK, exist_ok=True)
    server = Server()
    listing = scanimage(server, ["-L"])
    m = re.search(r"device `([^']*)' is a eSCL Orvand", listing.stdout)
    if not check("scanimage -L lists the server", m is not None, listing.stdout + listing.stderr):
        return
    device = m.group(1)
    W, H = server.max_width, server.max_height
    for case in [("colour-75-page", "color", 75, (0, 0, W, H)),
                 ("grey-150-region", "gray", 150, (300, 600, 1200, 900)),
                 ("colour-300-region", "color", 300, (150, 300, 900, 600)),
                 ("colour-600-region", "color", 600, (600, 900, 300, 300))]:
        scan_case(server, device, *case, "png")

    # A second client while a scan runs is told to wait, then succeeds.
    start = len(server.lines)
    big = launch([os.path.join(TOOLS, "scanimage"), "-d", device, "--mode", "Color", "--resolution", "300",
                  "-x", mm(W), "-y", mm(1800), "--format=png", "-o", os.path.join(WORK, "big.png")],
                 env=env_for(server), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    first = server.wait_line(r"job \S+: RGB24 300 dpi", start, clients=(big,))
    scan_case(server, device, "second-client", "gray", 100, (0, 0, 600, 600), "png")
    _, big_err = big.communicate(timeout=600)
    done = server.wait_line(r"job \S+: completed", first)
    second = server.wait_line(r"job \S+: Grayscale8 100 dpi", first)
    told = server.wait_line(r"another client is told to wait", first)
    check("the second client was told to wait, then scanned", told < done < second, "\n".join(server.lines[start:]))
    check("the first client's scan completed", big.returncode == 0, big_err[-300:])

    # scanimage cancelled mid-page leaves the server ready.
    start = len(server.lines)
    victim = launch([os.path.join(TOOLS, "scanimage"), "-d", device, "--mode", "Color", "--resolution",
                     "600", "-x", mm(W), "-y", mm(H), "--format=png", "-o", os.path.join(WORK, "cut.png")],
                    env=env_for(server), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    server.wait_line(r"job \S+: RGB24 600 dpi", start, clients=(victim,))
    victim.send_signal(signal.SIGINT)
    victim.communicate(timeout=120)
    server.wait_line(r"job \S+: cancelled", start)
    check("scanimage cancelled mid-page: the server cancelled the job", True)
    scan_case(server, device, "after-cancel", "color", 150, (0, 0, 450, 450), "png")
    check("orvand-serve stops cleanly on SIGTERM", server.stop() == 0)

    # JPEG documents: a server that offers only JPEG.
    jpeg = Server("--formats", "image/jpeg")
    listing = scanimage(jpeg, ["-L"])
    m = re.search(r"device `([^']*)' is a eSCL", listing.stdout)
    if check("JPEG server listed", m is not None, listing.stdout + listing.stderr):
        scan_case(jpeg, m.group(1), "jpeg-colour-200", "color", 200, (300, 300, 900, 900), "jpeg")
        scan_case(jpeg, m.group(1), "jpeg-grey-300", "gray", 300, (0, 0, 600, 900), "jpeg")
    jpeg.stop()

    # The film unit's frames as the pages of a feeder: two frames in a batch,
    # each equal to orvand-scan's of that frame.
    film = Server("-d", "sim:film")
    listing = scanimage(film, ["-L"])
    m = re.search(r"device `([^']*)' is a eSCL", listing.stdout)
    if check("film server listed", m is not None, listing.stdout + listing.stderr):
        pattern = os.path.join(WORK, "film-%d.png")
        r = scanimage(film, ["-d", m.group(1), "--source", "ADF", "--mode", "Color", "--resolution", "75",
                             "--batch=" + pattern, "--batch-count=2", "--format=png"])
        check("film: two frames scanned from the feeder", r.returncode == 0, r.stderr[-500:])
        for frame in (1, 2):
            ref = os.path.join(WORK, f"film-{frame}-ref.png")
            subprocess.run([SCAN, "-d", "sim:film", "--frames", str(frame), "-o", ref, "--mode", "color",
                            "--resolution", "75"], check=True)
            got_path = pattern % frame
            if check(f"film frame {frame} written", os.path.exists(got_path)):
                got, want = Image.open(got_path), Image.open(ref)
                want = want.crop((0, 0, *got.size))
                check(f"film frame {frame}: pixels equal", got.mode == want.mode and got.tobytes() == want.tobytes(),
                      f"{got.size} {got.mode} vs {want.size} {want.mode}")
    film.stop()

    # HTTPS: airscan over https:// with the certificate made at the first start.
    shutil.rmtree(os.path.join(WORK, "state"), ignore_errors=True)
    secure = Server(tls=True)
    listing = scanimage(secure, ["-L"])
    m = re.search(r"device `([^']*)' is a eSCL", listing.stdout)
    if check("HTTPS server listed", m is not None, listing.stdout + listing.stderr):
        scan_case(secure, m.group(1), "https-colour-150", "color", 150, (300, 300, 600, 600), "png")
    check("the certificate is kept", os.path.exists(os.path.join(WORK, "state", "cert.pem")))
    secure.stop()


main()
print(f"{results['passed']} passed, {results['failed']} failed")
sys.exit(1 if results["failed"] else 0)
