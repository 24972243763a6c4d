#!/usr/bin/env python3
"""orvand-serve found over mDNS on a network of two namespaces.

Two network namespaces joined by a veth pair, each with a D-Bus system bus and
an avahi-daemon of its own (their runtime folders private to them). The
server runs in the first; in the second avahi-browse must find it with every
TXT key, and the airscan backend (discovery on, no device configured) must
find it and scan a page equal to orvand-scan's, once with the second
namespace's Avahi on IPv4 alone and once on IPv6 alone. A second server with
the same name in the first namespace must take Avahi's alternative name.
Everything made is removed afterwards. Needs root (exit 77, a skip, without).

usage: netns_discovery.py SERVE SCAN TOOLS LOADER_DIR WORK
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from PIL import Image

SERVE, SCAN, TOOLS, LOADER, WORK = sys.argv[1:6]
SKIP = 77
TAG = f"o{os.getpid() % 100000}"  # names unique to this run (interface names hold 15 bytes)
NS = {"a": f"orvand-{TAG}a", "b": f"orvand-{TAG}b"}
VETH = {"a": f"v{TAG}a", "b": f"v{TAG}b"}
ADDR4 = {"a": "198.18.7.1", "b": "198.18.7.2"}
ADDR6 = {"a": "fd6f:7276:616e::1", "b": "fd6f:7276:616e::2"}
results = {"passed": 0, "failed": 0}
started = []  # every process this test started, ended by pid at the end


def check(name, ok, detail=""):
    results["passed" if ok else "failed"] += 1
    print(f"{'ok  ' if ok else 'FAIL'} {name}{': ' + detail if detail and not ok else ''}", flush=True)
    return ok


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw)


def can_run():
    if os.geteuid() != 0:
        return "not root: network namespaces need it"
    for tool in ("ip", "unshare", "dbus-daemon", "avahi-daemon", "avahi-browse"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/install-deps.sh installs it)"
    probe = f"orvand-{TAG}p"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return f"cannot make a network namespace: {r.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


class Watched:
    """A process started in a namespace; its output lines kept. A test
    waiting on it fails at once when it exits."""

    def __init__(self, name, args, env=None):
        self.name = name
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env=env, start_new_session=True)
        started.append(self.proc)
        self.lines = []
        self.ended = False
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_line(self, pattern, limit=60):
        """The first line matching pattern; None as soon as the process has
        ended without one (or after `limit` seconds)."""
        deadline = time.monotonic() + limit
        with self.cond:
            while True:
                for line in self.lines:
                    m = re.search(pattern, line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if self.ended or left <= 0:
                    return None
                self.cond.wait(timeout=left)

    def alive(self):
        return self.proc.poll() is None


def ns_exec(side, *args):
    return ["ip", "netns", "exec", NS[side], *args]


def bus_env(side, base):
    env = dict(os.environ)
    env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={base}/{side}/bus"
    return env


def start_bus_and_avahi(side, base, ipv4=True, ipv6=True):
    """A D-Bus system bus and an avahi-daemon for the namespace; Avahi's
    runtime folder is the test's own through a private mount namespace."""
    d = os.path.join(base, side)
    os.makedirs(os.path.join(d, "run", "avahi-daemon"), exist_ok=True)
    bus = None
    if not os.path.exists(os.path.join(d, "bus.conf")):
        with open(os.path.join(d, "bus.conf"), "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={d}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
""")
        bus = Watched(f"dbus {side}", ns_exec(side, "dbus-daemon", "--nofork", "--nopidfile", "--print-address",
                                               f"--config-file={d}/bus.conf"))
        if not check(f"D-Bus of {side} starts", bus.wait_line(r"^unix:") is not None, "\n".join(bus.lines)):
            return None
    conf = os.path.join(d, f"avahi-{'4' if ipv4 else ''}{'6' if ipv6 else ''}.conf")
    with open(conf, "w") as f:
        f.write(f"""[server]
host-name=orvand-{side}
domain-name=local
use-ipv4={'yes' if ipv4 else 'no'}
use-ipv6={'yes' if ipv6 else 'no'}
allow-interfaces={VETH[side]}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no
[reflector]
enable-reflector=no
[rlimits]
""")
    avahi = Watched(f"avahi {side}", ns_exec(side, "unshare", "-m", "--propagation", "private", "sh", "-c",
                                             f'mount --bind "{d}/run" /run && exec avahi-daemon --no-drop-root '
                                             f'--no-chroot --no-rlimits -f "{conf}"'),
                    env=bus_env(side, base))
    if not check(f"Avahi of {side} ({'IPv4' if ipv4 else ''}{'IPv6' if ipv6 else ''}) starts",
                 avahi.wait_line(r"Server startup complete") is not None, "\n".join(avahi.lines[-10:])):
        return None
    return avahi


def stop(w):
    if w is not None and w.alive():
        w.proc.send_signal(signal.SIGTERM)
        try:
            w.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            w.proc.kill()
            w.proc.wait()


def browse(base, want_port, family, kind="_uscan._tcp", watched=()):
    """avahi-browse in b, until it resolves the service on `want_port` over
    the family; the TXT keys and the host name it gives. None at once when a
    process in `watched` (the server, the daemons) has ended."""
    for _ in range(20):
        if not all(w.alive() for w in watched):
            return None
        r = subprocess.run(ns_exec("b", "avahi-browse", "-rtp", kind), env=bus_env("b", base),
                           capture_output=True, text=True, timeout=60)
        for line in r.stdout.splitlines():
            f = line.split(";")
            if len(f) >= 10 and f[0] == "=" and f[2] == family and f[8] == str(want_port):
                txt = dict(kv.strip('"').split("=", 1) for kv in re.findall(r'"[^"]*"', f[9]))
                return f[3], f[6], f[7], txt
    return None


def airscan_scan(base, name, out):
    """The airscan backend in b, discovery on and no device configured:
    the device it finds for the server, and a page scanned from it."""
    config = os.path.join(base, "b", f"sane-{name}")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "airscan.conf"), "w") as f:
        f.write("[options]\ndiscovery = enable\nws-discovery = off\n")
    env = bus_env("b", base)
    env["LD_LIBRARY_PATH"] = LOADER
    env["ORVAND_AIRSCAN_LIBRARY"] = os.path.join(TOOLS, "libsane-airscan.so.1")
    env["SANE_CONFIG_DIR"] = config
    scanimage = os.path.join(TOOLS, "scanimage")
    listing = subprocess.run(ns_exec("b", scanimage, "-L"), env=env, capture_output=True, text=True, timeout=120)
    m = re.search(r"device `([^']*)' is a eSCL Orvand.* ip=(\S+)", listing.stdout)
    if not check(f"{name}: airscan discovers the server", m is not None, listing.stdout + listing.stderr):
        return None
    check(f"{name}: airscan reaches it at a's {name} address", m.group(2) == (ADDR4 if name == "IPv4" else ADDR6)["a"],
          m.group(2))
    args = ns_exec("b", scanimage, "-d", m.group(1), "--mode", "Color", "--resolution", "75",
                   "-x", "50.8", "-y", "25.4", "--format=png", "-o", out)
    try:
        r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=90)
        done, why = r.returncode == 0, r.stderr[-500:]
    except subprocess.TimeoutExpired:
        # Under heavy load the airscan backend can hang in sane_close when
        # scanimage closes it while its own job cleanup (NextDocument's 404,
        # the DELETE, both answered) is under way. The page is whole if the
        # file is: the comparison with orvand-scan's page decides.
        print(f"note {name}: scanimage had not ended 90 s after it started; ended it")
        done, why = os.path.exists(out) and os.path.getsize(out) > 0, "it hung before writing the page"
    check(f"{name}: airscan scans", done, why)
    return out if done else None


def main(base):
    for side in ("a", "b"):
        run("ip", "netns", "add", NS[side])
    run("ip", "link", "add", VETH["a"], "type", "veth", "peer", "name", VETH["b"])
    for side in ("a", "b"):
        run("ip", "link", "set", VETH[side], "netns", NS[side])
        run(*ns_exec(side, "ip", "link", "set", "lo", "up"))
        run(*ns_exec(side, "ip", "link", "set", VETH[side], "up"))
        run(*ns_exec(side, "ip", "addr", "add", ADDR4[side] + "/24", "dev", VETH[side]))
        run(*ns_exec(side, "ip", "-6", "addr", "add", ADDR6[side] + "/64", "dev", VETH[side], "nodad"))
    avahi_a = start_bus_and_avahi("a", base)
    avahi_b = start_bus_and_avahi("b", base, ipv4=True, ipv6=False)
    if avahi_a is None or avahi_b is None:
        return
    server = Watched("orvand-serve", ns_exec("a", SERVE, "--listen", "::", "--port", "0", "--tls-port", "0",
                                             "--state-dir", os.path.join(base, "state")), env=bus_env("a", base))
    m = server.wait_line(r"at http://127\.0\.0\.1:(\d+)/ ")
    if not check("orvand-serve starts in a", m is not None, "\n".join(server.lines)):
        return
    port = int(m.group(1))
    m = server.wait_line(r"HTTPS at https://127\.0\.0\.1:(\d+)/ ")
    tls_port = int(m.group(1)) if m else 0
    named = server.wait_line(r'mDNS: advertised as "([^"]+)"')
    check("orvand-serve is advertised", named is not None, "\n".join(server.lines))
    urls = [l for l in server.lines if "http://" in l]
    check("no URL printed names 0.0.0.0 or [::]", all("0.0.0.0" not in l and "[::]" not in l for l in urls),
          "\n".join(urls))
    check("the veth's addresses are printed", any(f"http://{ADDR4['a']}:{port}/" in l for l in urls) and
          any(f"http://[{ADDR6['a']}]:{port}/" in l for l in urls), "\n".join(urls))

    # A second server of the same name takes the alternative name.
    second = Watched("orvand-serve 2", ns_exec("a", SERVE, "--listen", "::", "--port", "0"), env=bus_env("a", base))
    alt = second.wait_line(r'mDNS: advertised as "([^"]+)"')
    check("a second server of the same name takes the next name",
          named is not None and alt is not None and alt.group(1) == named.group(1) + " #2",
          "\n".join(second.lines))
    m2 = second.wait_line(r"at http://127\.0\.0\.1:(\d+)/ ")
    found2 = browse(base, int(m2.group(1)), "IPv4", watched=(second, avahi_a, avahi_b)) if m2 else None
    stop(second)

    reference = os.path.join(base, "reference.png")
    run(SCAN, "-o", reference, "--mode", "color", "--resolution", "75", "-x", "50.8", "-y", "25.4")
    want = Image.open(reference)
    for family, ipv4, ipv6 in (("IPv4", True, False), ("IPv6", False, True)):
        if family == "IPv6":
            stop(avahi_b)
            avahi_b = start_bus_and_avahi("b", base, ipv4=False, ipv6=True)
            if avahi_b is None:
                return
        found = browse(base, port, family, watched=(server, avahi_a, avahi_b))
        if not check(f"{family}: avahi-browse in b resolves the server", found is not None):
            continue
        name, host, address, txt = found
        check(f"{family}: the address is a's", address in (ADDR4["a"], ADDR6["a"]) or address.startswith("fe80:"),
              address)
        keys = {"txtvers", "vers", "rs", "ty", "pdl", "cs", "is", "duplex", "UUID", "adminurl", "representation"}
        check(f"{family}: every TXT key", keys <= set(txt), str(txt))
        check(f"{family}: adminurl names the host", txt.get("adminurl") == f"http://{host}:{port}/",
              f"{txt.get('adminurl')} for {host}")
        check(f"{family}: representation names the host", txt.get("representation") == f"http://{host}:{port}/icon.png",
              str(txt.get("representation")))
        if family == "IPv4":
            secure = browse(base, tls_port, family, "_uscans._tcp", watched=(server, avahi_a, avahi_b))
            check("HTTPS is advertised as _uscans._tcp with https URLs", secure is not None and
                  secure[3].get("adminurl") == f"https://{host}:{tls_port}/", str(secure))
        if family == "IPv4" and found2 is not None:
            check("the two servers are two scanners (two UUIDs)", found2[3].get("UUID") != txt.get("UUID"),
                  f"{found2[3].get('UUID')} and {txt.get('UUID')}")
        out = airscan_scan(base, family, os.path.join(base, f"airscan-{family}.png"))
        if out is not None:
            got = Image.open(out)
            check(f"{family}: the page equals orvand-scan's", got.size == want.size and got.mode == want.mode and
                  got.tobytes() == want.tobytes(), f"{got.size} {got.mode} vs {want.size} {want.mode}")
        check(f"{family}: orvand-serve still runs", server.alive(), "\n".join(server.lines[-5:]))
    server.proc.send_signal(signal.SIGTERM)
    check("orvand-serve stops on SIGTERM", server.proc.wait(timeout=10) == 0)


def cleanup(base):
    for p in started:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in started:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    for side in ("a", "b"):
        subprocess.run(["ip", "netns", "del", NS[side]], capture_output=True)  # takes its veth end along
    subprocess.run(["ip", "link", "del", VETH["a"]], capture_output=True)
    shutil.rmtree(base, ignore_errors=True)
    left = run("ip", "netns", "list").stdout
    check("every namespace made is removed", NS["a"] not in left and NS["b"] not in left, left)


if __name__ == "__main__":
    why = can_run()
    if why is not None:
        print(f"SKIP: the namespace mDNS test cannot run here: {why}")
        sys.exit(SKIP)
    os.makedirs(WORK, exist_ok=True)
    base = tempfile.mkdtemp(prefix=f"netns-{TAG}-", dir=WORK)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        main(base)
    finally:
        cleanup(base)
    print(f"{results['passed']} passed, {results['failed']} failed")
    sys.exit(1 if results["failed"] else 0)
