#!/usr/bin/env python3
"""orvand-serve's own options, run as a program on 127.0.0.1: the names Host
may give (--host, the host's name and its mDNS name, the address connected to), the
HTTPS certificate made in the state directory ($STATE_DIRECTORY, --state-dir)
and kept, or the user's (--tls-cert, --tls-key), and the UUID that depends on
the port. Each server is stopped by SIGTERM and must exit 0.

usage: serve_options.py SERVE WORK
"""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import urllib.request

SERVE, WORK = sys.argv[1:3]
results = {"passed": 0, "failed": 0}


def check(name, ok, detail=""):
    results["passed" if ok else "failed"] += 1
    print(f"{'ok  ' if ok else 'FAIL'} {name}{': ' + detail if detail and not ok else ''}", flush=True)
    return ok


class Server:
    def __init__(self, *args, env=None):
        self.proc = subprocess.Popen([SERVE, "--port", "0", "--no-mdns", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        self.port = self.tls = None
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            m = re.search(r"at http://127\.0\.0\.[12]:(\d+)/ ", line)
            if m:
                self.port = int(m.group(1))
            m = re.search(r"HTTPS at https://127\.0\.0\.1:(\d+)/ ", line)
            if m:
                self.tls = int(m.group(1))
            if self.port and (self.tls or "--tls-port" not in args):
                break
        if self.port is None:
            raise SystemExit(f"orvand-serve did not start: {self.lines}")

    def status(self, host):
        address = "127.0.0.2" if "127.0.0.2" in self.proc.args else "127.0.0.1"
        s = socket.create_connection((address, self.port))
        s.sendall(f"GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(4096):
            data += chunk
        s.close()
        return int(data[9:12]) if len(data) > 12 else 0

    def uuid(self):
        address = "127.0.0.2" if "127.0.0.2" in self.proc.args else "127.0.0.1"
        caps = urllib.request.urlopen(f"http://{address}:{self.port}/eSCL/ScannerCapabilities").read().decode()
        return re.search(r"<scan:UUID>([^<]+)</scan:UUID>", caps).group(1)

    def tls_certificate(self):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.tls)) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as s:
                der = s.getpeercert(binary_form=True)
                s.sendall(b"GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                answer = b""
                while chunk := s.recv(4096):
                    answer += chunk
        return der, int(answer[9:12]) if len(answer) > 12 else 0

    def post_job(self):
        """Creates a job and reads the console to its line."""
        body = ('<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03">'
                "<scan:XResolution>75</scan:XResolution></scan:ScanSettings>").encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/eSCL/ScanJobs", body,
                                         {"Content-Type": "text/xml"})
        urllib.request.urlopen(request).read()
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if re.search(r"job \S+: RGB24", line):
                return

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=30)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    host = socket.gethostname()
    s = Server("--host", "scanner.example,Other.Example.")
    cases = [("scanner.example", 200), ("other.example:8090", 200), ("SCANNER.EXAMPLE.", 200),
             (host, 200), (f"{host}.local", 200), ("127.0.0.1", 200), ("localhost", 200),
             ("evil.example", 421), (f"{host}.evil.example", 421), ("example", 421)]
    for name, want in cases:
        got = s.status(name)
        check(f"Host: {name} -> {want}", got == want, str(got))
    first = s.uuid()
    check("orvand-serve stops on SIGTERM", s.stop() == 0)

    # The address connected to is a name Host may give; another port, another UUID.
    s = Server("--listen", "127.0.0.2")
    check("Host: the address connected to", s.status("127.0.0.2") == 200)
    check("a server of the same unit on another port is another scanner", s.uuid() != first)
    s.stop()

    # HTTPS: the certificate made in $STATE_DIRECTORY at the first start,
    # then kept; --state-dir overrides it; the user's files instead.
    env = dict(os.environ)
    env["STATE_DIRECTORY"] = os.path.join(WORK, "systemd") + ":" + os.path.join(WORK, "second")
    s = Server("--tls-port", "0", env=env)
    check("a certificate is made at the first start", any("made a self-signed certificate in " +
                                                          os.path.join(WORK, "systemd") in l for l in s.lines),
          "\n".join(s.lines))
    der, status = s.tls_certificate()
    check("HTTPS answers", status == 200, str(status))
    key = os.path.join(WORK, "systemd", "key.pem")
    check("the key is its owner's only", os.path.exists(key) and os.stat(key).st_mode & 0o777 == 0o600)
    s.stop()
    s = Server("--tls-port", "0", env=env)
    check("the next start makes none", not any("made a self-signed" in l for l in s.lines), "\n".join(s.lines))
    check("and presents the kept certificate", s.tls_certificate()[0] == der)
    s.stop()
    s = Server("--tls-port", "0", "--state-dir", os.path.join(WORK, "given"), env=env)
    check("--state-dir is used before $STATE_DIRECTORY",
          os.path.exists(os.path.join(WORK, "given", "cert.pem")) and s.tls_certificate()[0] != der)
    s.stop()
    s = Server("--tls-port", "0", "--tls-cert", os.path.join(WORK, "systemd", "cert.pem"), "--tls-key", key)
    check("--tls-cert and --tls-key are served", s.tls_certificate()[0] == der)
    s.stop()
    r = subprocess.run([SERVE, "--port", "0", "--no-mdns", "--tls-port", "0", "--tls-cert", "/nonexistent.pem",
                        "--tls-key", key], capture_output=True, text=True, timeout=30)
    check("a certificate that cannot be read stops the start", r.returncode == 1 and "nonexistent.pem" in r.stderr,
          r.stderr)
    # Without any state directory named: ~/.local/state/orvand-serve, the
    # folders made as needed.
    home = os.path.join(WORK, "home")
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items() if k not in ("STATE_DIRECTORY", "XDG_STATE_HOME")}
    env["HOME"] = home
    s = Server("--tls-port", "0", env=env)
    made = os.path.join(home, ".local", "state", "orvand-serve", "cert.pem")
    check("the certificate is kept in ~/.local/state/orvand-serve", os.path.exists(made) and
          s.tls_certificate()[1] == 200, "\n".join(s.lines))
    s.stop()
    env["XDG_STATE_HOME"] = os.path.join(WORK, "xdg")
    os.makedirs(env["XDG_STATE_HOME"])
    s = Server("--tls-port", "0", env=env)
    check("or in $XDG_STATE_HOME/orvand-serve", os.path.exists(os.path.join(WORK, "xdg", "orvand-serve", "cert.pem")))
    s.stop()

    # One line names the HTTPS URL when HTTPS is served, none otherwise (the
    # job's line comes after the start's).
    for args, want in (([], 0), (["--tls-port", "0", "--state-dir", os.path.join(WORK, "given")], 1)):
        s = Server(*args)
        s.post_job()
        check(f"{want} HTTPS line{'s' if want != 1 else ''} with {args[:2]}",
              sum("HTTPS at" in l for l in s.lines) == want and
              all("https://" not in l for l in s.lines if "HTTPS at" not in l), "\n".join(s.lines))
        s.stop()

    r = subprocess.run([SERVE, "--tls-cert", key], capture_output=True, text=True, timeout=30)
    check("--tls-cert needs --tls-key", r.returncode != 0 and "--tls-key" in r.stderr, r.stderr)


main()
shutil.rmtree(WORK, ignore_errors=True)
print(f"{results['passed']} passed, {results['failed']} failed")
sys.exit(1 if results["failed"] else 0)
