#!/usr/bin/env python3
"""Runs a host of the TWAIN data source and compares every image it wrote
with orvand-scan's of the same options (Linux build, simulator), byte for
byte. The host prints "IMAGE <file> <frame> <orvand-scan options>" per image
and "DONE" at its end.

With --wine the host is the Windows test application under Wine (64-bit)
with Wine's data source manager, on a private Xvfb display so the source's
dialog can show; a screenshot of the dialog (twain-dialog.png in the output
folder, kept as a test artefact) is taken while the application waits.
Without it the host runs as it is (or through --runner, e.g. qemu-i386).

  compare_images.py --wine --runner scripts/wine-run.sh --app orvand-twain-app.exe
                    --scan build/default/tools/orvand-scan --out DIR
  compare_images.py [--runner qemu-i386] --app orvand-pe32-twain --scan ... --out DIR

Fails at once when the application ends without "DONE" (its output closes),
never waits out a timeout of its own."""
import argparse
import concurrent.futures
import os
import shlex
import struct
import subprocess
import sys
import tempfile
import zlib


def start_xvfb():
    """A private X server: its display number comes back through a pipe."""
    read, write = os.pipe()
    proc = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-screen', '0', '640x400x24', '-nolisten', 'tcp'],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b''
    with os.fdopen(read, 'rb') as f:
        while not number.endswith(b'\n'):
            c = f.read(1)
            if not c:
                proc.kill()
                raise SystemExit('Xvfb did not start')
            number += c
    return proc, ':' + number.decode().strip()


def xwd_to_png(data, path):
    """The root window's XWD dump (ZPixmap, 24 or 32 bits a pixel) as a PNG."""
    h = struct.unpack('>25I', data[:100])
    header_size, width, height = h[0], h[4], h[5]
    byte_order, bpp, stride = h[7], h[11], h[12]
    masks = h[14:17]
    ncolors = h[19]
    pixels = data[header_size + ncolors * 12:]
    step = bpp // 8
    rows = []
    for y in range(height):
        line = pixels[y * stride:y * stride + width * step]
        out = bytearray(b'\0')
        for x in range(width):
            v = int.from_bytes(line[x * step:(x + 1) * step], 'little' if byte_order == 0 else 'big')
            for m in masks:
                shift = (m & -m).bit_length() - 1
                out.append((v & m) >> shift)
        rows.append(bytes(out))
    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(png)


def reference(scan, args, folder):
    """orvand-scan's files for the options: one, or numbered frames."""
    film = '--frames' in args
    name = os.path.join(folder, 'ref-%08x' % (zlib.crc32(args.encode()) & 0xffffffff))
    target = name + ('%d' if film else '') + '.pnm'
    subprocess.run([scan] + shlex.split(args) + ['-o', target], check=True, stdout=subprocess.DEVNULL)
    return name


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--runner', default='')
    p.add_argument('--wine', action='store_true')
    p.add_argument('--app', required=True)
    p.add_argument('--scan', required=True)
    p.add_argument('--out', required=True)
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    xvfb, env = None, dict(os.environ)
    command = ([a.runner] if a.runner else []) + [a.app]
    if a.wine:
        xvfb, env['DISPLAY'] = start_xvfb()
        command += ['Z:' + os.path.abspath(a.out).replace('/', '\\'), '--pause']
    else:
        command += [os.path.abspath(a.out)]
    images, lines, failed = [], [], []
    try:
        app = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=None if not a.wine else subprocess.DEVNULL, env=env, text=True)
        for line in app.stdout:
            line = line.rstrip('\n')
            lines.append(line)
            print(line)
            if line == 'DIALOG shown':
                shot = subprocess.run(['xwd', '-root', '-silent', '-display', env['DISPLAY']], check=True,
                                      stdout=subprocess.PIPE).stdout
                xwd_to_png(shot, os.path.join(a.out, 'twain-dialog.png'))
                print('screenshot: ' + os.path.join(a.out, 'twain-dialog.png'))
                app.stdin.write('\n')
                app.stdin.flush()
            elif line.startswith('IMAGE '):
                _, path, frame, args = line.split(' ', 3)
                if path.startswith('Z:'):
                    path = path[2:].replace('\\', '/')
                images.append((path, int(frame), args))
        rc = app.wait()
    finally:
        if xvfb:
            xvfb.kill()
            xvfb.wait()
    if rc != 0 or not lines or lines[-1] != 'DONE':
        print('the application failed (exit code %d)' % rc)
        return 1
    with tempfile.TemporaryDirectory() as folder:
        wanted = sorted({args for _, _, args in images})
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            refs = dict(zip(wanted, pool.map(lambda s: reference(a.scan, s, folder), wanted)))
        for path, frame, args in images:
            ref = refs[args] + (str(frame) if frame else '') + '.pnm'
            with open(path, 'rb') as got, open(ref, 'rb') as want:
                same = got.read() == want.read()
            print('%s %s' % ('equal' if same else 'DIFFERENT', path))
            if not same:
                failed.append(path)
    print('%d images, %d equal to orvand-scan\'s' % (len(images), len(images) - len(failed)))
    return 1 if failed or not images else 0


if __name__ == '__main__':
    sys.exit(main())
