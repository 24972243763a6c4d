#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds orvand-scan and scans the
# simulated scanner into an image file, then prints the file's path.
#
#   scripts/scan.sh [OUTPUT] [orvand-scan options...]
#
# OUTPUT defaults to scan.png in the current directory; the format follows its
# extension (.png, .tif, .pnm). Without options the whole bed of the simulated
# 600 dpi colour flatbed (-d sim) is scanned at orvand-scan's default of
# 300 dpi; -d names another device (-d /dev/sg2, or a scanner as -L lists it).
# The path is printed only when the file was written.
set -euo pipefail
here="$PWD"
cd "$(dirname "$0")/.."
out="$here/scan.png"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  case "$1" in
    /*) out="$1" ;;
    *) out="$here/$1" ;;
  esac
  shift
fi
# Only what a scan needs; apt's output goes to a log, not to the terminal.
mkdir -p build
ORVAND_APT_LOG="$PWD/build/install-deps.log" scripts/install-deps.sh --scan
# A build tree of the tool alone (no tests, no SANE backend), unless
# ORVAND_BUILD_DIR names another.
build="${ORVAND_BUILD_DIR:-build/scan}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVAND_BUILD_TESTS=OFF -DORVAND_BUILD_SANE=OFF \
  -DORVAND_BUILD_SERVER=OFF >/dev/null
cmake --build "$build" --target orvand-scan -j "$(nproc)" >/dev/null
progress=()
[ -t 2 ] || progress=(--no-progress)
marker=$(mktemp "$PWD/build/.scan-marker.XXXXXX")
trap 'rm -f "$marker"' EXIT
"$build"/tools/orvand-scan -d sim "${progress[@]}" "$@" -o "$out" >&2
# --help, -L, -n and the like write no file: then there is no path to print.
if [ -f "$out" ] && [ "$out" -nt "$marker" ]; then
  echo "$out"
fi
