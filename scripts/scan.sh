#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds orvand-scan and scans the
# simulated scanner into an image file, then prints the file's path.
#
#   scripts/scan.sh [OUTPUT] [orvand-scan options...]
#
# OUTPUT defaults to scan.png in the current directory; the format follows its
# extension (.png, .tif, .pnm). Without options the whole bed of the simulated
# 600 dpi colour flatbed is scanned at orvand-scan's default of 300 dpi.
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
scripts/install-deps.sh
# The default preset's build tree, unless ORVAND_BUILD_DIR names another.
if [ -n "${ORVAND_BUILD_DIR:-}" ]; then
  build="$ORVAND_BUILD_DIR"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
else
  build=build/default
  cmake --preset default >/dev/null
fi
cmake --build "$build" --target orvand-scan -j "$(nproc)" >/dev/null
progress=()
[ -t 2 ] || progress=(--no-progress)
"$build"/tools/orvand-scan "${progress[@]}" "$@" -o "$out" >&2
echo "$out"
