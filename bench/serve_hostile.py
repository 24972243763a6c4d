#!/usr/bin/env python3
"""orvand-serve against hostile clients: the figures of its limits.

  python3 bench/serve_hostile.py build/default/server/orvand-serve

Each attack runs against a fresh server on 127.0.0.1 (hostile connections
from other 127.0.0.0/8 addresses), and prints how long the refusal took, how
long honest requests waited meanwhile, and the server's peak resident memory
(VmHWM). Attacks: a two-level entity expansion inside the body cap; 24
connections sending a header byte every 0.5 s and 64 silent ones; a client
reading its page at 6 KB/s while another wants the scanner; a Host of another
name and a cross-site form post; SIGTERM while all of that is connected.
Traffic only to 127.0.0.1.
"""
import re
import signal
import socket
import subprocess
import sys
import threading
import time

SERVE = sys.argv[1]
NS = ('xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" '
      'xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"')


class Server:
    def __init__(self):
        self.proc = subprocess.Popen([SERVE, "--port", "0", "--no-mdns"], stdout=subprocess.PIPE, text=True)
        m = re.search(r"at http://127\.0\.0\.1:(\d+)/ ", self.proc.stdout.readline())
        self.port = int(m.group(1))
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip())

    def peak_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1)) / 1024

    def stop(self):
        start = time.perf_counter()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        return time.perf_counter() - start


def connect(port, source=None):
    s = socket.socket()
    if source:
        s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def exchange(port, raw, source=None):
    """(status, seconds, answer bytes)."""
    start = time.perf_counter()
    s = connect(port, source)
    s.sendall(raw)
    s.shutdown(socket.SHUT_WR)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    status = int(data[9:12]) if len(data) > 12 else 0
    return status, time.perf_counter() - start, data


def post(body, host="127.0.0.1", ctype="text/xml", extra=""):
    body = body.encode() if isinstance(body, str) else body
    return (f"POST /eSCL/ScanJobs HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\nContent-Type: {ctype}\r\n"
            f"{extra}Content-Length: {len(body)}\r\n\r\n").encode() + body


STATUS = b"GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def honest(port, n=5):
    """The worst of n ScannerStatus requests, in seconds."""
    worst = 0
    for _ in range(n):
        status, seconds, _ = exchange(port, STATUS)
        assert status == 200, status
        worst = max(worst, seconds)
    return worst


def entities():
    s = Server()
    inner = "a" * 1000
    body = (f'<?xml version="1.0"?><!DOCTYPE s [<!ENTITY a "{inner}"><!ENTITY b "' + "&a;" * 3900 +
            f'">]><scan:ScanSettings {NS}><scan:ColorMode>&b;&b;&b;&b;</scan:ColorMode></scan:ScanSettings>')
    status, seconds, answer = exchange(s.port, post(body))
    print(f"entity expansion ({len(body)} bytes): {status} in {seconds * 1000:.1f} ms, answer {len(answer)} bytes, "
          f"peak {s.peak_mb():.1f} MB")
    s.stop()


def slow_and_silent():
    s = Server()
    hostile = []
    for i in range(88):
        c = connect(s.port, f"127.0.5.{1 + i % 22}")
        hostile.append(c)
    stop = threading.Event()

    def drip():
        while not stop.is_set():
            for c in hostile[:24]:
                try:
                    c.send(b"G")
                except OSError:
                    pass
            stop.wait(0.5)

    t = threading.Thread(target=drip)
    t.start()
    worst = 0
    start = time.perf_counter()
    while time.perf_counter() - start < 8:
        worst = max(worst, honest(s.port, 1))
    stop.set()
    t.join()
    dropped = 0
    for c in hostile:
        c.settimeout(0.01)
        try:
            if c.recv(1) == b"":
                dropped += 1
        except (socket.timeout, BlockingIOError):
            pass
        except OSError:
            dropped += 1
    print(f"24 slow-header + 64 silent connections for 8 s: honest ScannerStatus worst {worst * 1000:.1f} ms; "
          f"{dropped} of 88 hostile connections dropped by then; peak {s.peak_mb():.1f} MB")
    return s, hostile


def slow_reader():
    s = Server()
    settings = (f"<scan:ScanSettings {NS}><scan:ColorMode>RGB24</scan:ColorMode><scan:XResolution>300"
                "</scan:XResolution><scan:DocumentFormatExt>image/png</scan:DocumentFormatExt></scan:ScanSettings>")
    status, _, answer = exchange(s.port, post(settings))
    job = re.search(rb"Location: (\S+)", answer).group(1).decode()
    reader = connect(s.port)
    reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    reader.sendall(f"GET {job}/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    start = time.perf_counter()
    got = 0
    free = None
    while time.perf_counter() - start < 60 and free is None:
        got += len(reader.recv(600))
        time.sleep(0.1)  # 6 KB/s
        if any(": completed," in l for l in s.lines):
            status, _, answer = exchange(s.port, post(settings))
            if status == 201:
                free = time.perf_counter() - start
                other = re.search(rb"Location: (\S+)", answer).group(1).decode()
                exchange(s.port, f"DELETE {other} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    print(f"a reader at 6 KB/s of an A4 300 dpi PNG: the scanner free for another job after {free:.1f} s "
          f"(the reader had {got} bytes); peak {s.peak_mb():.1f} MB")
    reader.close()
    s.stop()


def browsers():
    s = Server()
    settings = f"<scan:ScanSettings {NS}/>"
    for name, raw in [("Host: evil.example", post(settings, host="evil.example")),
                      ("a form post (text/plain)", post(settings, ctype="text/plain")),
                      ("Origin of another site", post(settings, extra="Origin: http://evil.example\r\n"))]:
        status, seconds, _ = exchange(s.port, raw)
        print(f"{name}: {status} in {seconds * 1000:.1f} ms")
    s.stop()


entities()
browsers()
slow_reader()
server, hostile = slow_and_silent()
print(f"SIGTERM with those connections open: stopped in {server.stop() * 1000:.0f} ms")
for c in hostile:
    c.close()
