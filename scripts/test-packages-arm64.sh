#!/usr/bin/env bash
# Installs the arm64 packages (scripts/package.sh arm64) into an arm64 Debian
# root and uses them there: apt-get installs them with their dependencies
# from Debian's archive, then orvand-scan --version, orvand-serve --help, a
# simulated scan to PNG, orvand-serve answering on loopback, and dpkg -r.
#
# The root (build/arm64-root/root, kept between runs; remove it to start
# afresh) is made with debootstrap --foreign and finished by its second
# stage. Every arm64 program in it runs under proot with qemu-aarch64 as its
# loader: proot follows each exec into the emulator, where a kernel without
# a binfmt_misc handler for arm64 cannot start those programs itself. Needs
# root, debootstrap, proot and qemu-user. Slow (emulated dpkg and apt), so
# not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
debs=(build/package-arm64/packages/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "no arm64 packages: run scripts/package.sh arm64 first" >&2; exit 1; }
for tool in debootstrap proot qemu-aarch64; do
  command -v "$tool" >/dev/null || { echo "test-packages-arm64: $tool is missing" >&2; exit 1; }
done
root=build/arm64-root/root
work=$(mktemp -d)
serve_pid=
cleanup() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A command in the root, as its root user, with a clean environment.
in_root() {
  proot -q qemu-aarch64 -r "$root" -0 -b /dev -b /proc -b /sys -b /etc/resolv.conf -w / \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

if [ -z "$(find "$root/.orvand-root-made" -mtime -2 2>/dev/null)" ]; then
  echo "--- debootstrap --foreign --arch=arm64 bookworm"
  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  debootstrap --foreign --arch=arm64 --variant=minbase bookworm "$root" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log" >&2; exit 1; }
  echo "--- its second stage, under qemu-aarch64"
  in_root DEBOOTSTRAP_DIR=/debootstrap /bin/sh /debootstrap/debootstrap --second-stage >"$work/stage2.log" 2>&1 ||
    { tail -20 "$work/stage2.log" >&2; exit 1; }
  touch "$root/.orvand-root-made"
fi
[ "$(in_root /usr/bin/dpkg --print-architecture)" = arm64 ]
[ "$(in_root /bin/uname -m)" = aarch64 ]

echo "--- apt-get install ${debs[*]##*/}"
rm -rf "$root/tmp/orvand-debs"
mkdir -p "$root/tmp/orvand-debs"
cp "${debs[@]}" "$root/tmp/orvand-debs/"
# The package lists are those debootstrap fetched and verified on this host
# (gpgv fails in the emulated root, so apt-get update there cannot verify
# new ones); a root too old for them to name current versions is made anew.
names=()
paths=()
for deb in "${debs[@]}"; do
  names+=("$(dpkg-deb -f "$deb" Package)")
  paths+=("/tmp/orvand-debs/${deb##*/}")
done
in_root /usr/bin/apt-get install -y -qq --no-install-recommends "${paths[@]}" >"$work/apt.log" 2>&1 ||
  { tail -30 "$work/apt.log" >&2; exit 1; }
in_root /usr/bin/dpkg-query -W -f='${Package} ${Architecture} ${Version} ${Status}\n' "${names[@]}"
version=$(dpkg-deb -f build/package-arm64/packages/orvand-tools_*.deb Version)
# The libraries in the architecture's own folder, where the loader and a
# SANE front end of this architecture look.
for f in liborvand.so.0 libpathmux32.so.0 sane/libsane-orvand.so.1 orvand/libsane.so.1 pkgconfig/orvand.pc; do
  [ -e "$root/usr/lib/aarch64-linux-gnu/$f" ] || { echo "not installed: /usr/lib/aarch64-linux-gnu/$f" >&2; exit 1; }
done

echo "--- orvand-scan --version, orvand-serve --help"
[ "$(in_root /usr/bin/orvand-scan --version)" = "orvand-scan $version" ]
in_root /usr/bin/orvand-scan --version
in_root /usr/bin/orvand-serve --help >"$work/help.txt"
grep -q -- '--port' "$work/help.txt"
head -3 "$work/help.txt"

echo "--- a simulated scan"
in_root /usr/bin/orvand-scan --resolution 50 --mode gray -x 20 -y 10 -o /tmp/scan.png
python3 - "$root/tmp/scan.png" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG file'
width, height = struct.unpack('>II', data[16:24])
assert (width, height) == (39, 20), (width, height)
print(f'scan.png: {width} x {height}')
PY
rm -f "$root/tmp/scan.png"

echo "--- orvand-serve on loopback"
in_root /usr/bin/orvand-serve --port 0 --no-mdns >"$work/serve.out" 2>&1 &
serve_pid=$!
port=
for _ in $(seq 600); do
  port=$(sed -n 's|.*at http://127\.0\.0\.1:\([0-9]*\)/ .*|\1|p' "$work/serve.out" | head -1)
  [ -n "$port" ] && break
  kill -0 "$serve_pid" 2>/dev/null || { cat "$work/serve.out" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "orvand-serve did not start" >&2; cat "$work/serve.out" >&2; exit 1; }
python3 - "$port" <<'PY'
import sys, urllib.request
body = urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/eSCL/ScannerCapabilities", timeout=60).read()
assert b'ScannerCapabilities' in body, body[:200]
print(f'ScannerCapabilities: {len(body)} bytes')
PY
kill "$serve_pid"
wait "$serve_pid" 2>/dev/null || true
serve_pid=

echo "--- dpkg -r"
in_root /usr/bin/dpkg -r orvand-tools libsane-orvand liborvand-dev liborvand0 >/dev/null
left=$(in_root /usr/bin/dpkg-query -W -f='${Package} ${Status}\n' "${names[@]}" 2>/dev/null | grep -v 'not-installed\|config-files' || true)
[ -z "$left" ] || { echo "left installed: $left" >&2; exit 1; }
echo "arm64 packages installed, ran and were removed in an arm64 root"
