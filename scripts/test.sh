#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole
# suite in the default build, the arm64 cross build (its tests under
# qemu-aarch64; its digest host's lines must equal the default build's, so
# default comes first), the ASan+UBSan and 32-bit builds, then runs every fuzzer
# once over its seed corpus (clang, ASan+UBSan), then builds the Windows DLLs
# (win32, win64), checks their tables, runs the i686 DLLs through the 32-bit
# build's PE32 loader (scripts/test-win32-dll.sh) and the 64-bit programs
# under Wine (both compare a host's output with the default build's, so
# default comes first), then builds the Debian packages (amd64 and arm64),
# checks them with lintian, installs, runs and removes the amd64 ones (root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
presets=("${@:-default arm64 asan fuzz m32 win32 win64 packages}")
# shellcheck disable=SC2206
presets=(${presets[*]})
jobs=$(nproc)
# The arm64 build and suite run beside the presets after it, as a test
# command of their own in their own process group, with the output in a log
# shown once they have ended; a run that stops early ends them.
arm64_pid=
arm64_log=build/arm64-test.log
own_wine_prefix=
cleanup() {
  if [ -n "$arm64_pid" ]; then
    kill -- "-$arm64_pid" 2>/dev/null || true
  fi
  if [ -n "$own_wine_prefix" ]; then
    WINEPREFIX="$own_wine_prefix" wineserver -k 2>/dev/null || true
    rm -rf "$own_wine_prefix"
  fi
}
trap cleanup EXIT
# One Wine prefix per run, in a temporary folder, made before the first
# Windows program runs (its first start takes a while).
wine_prefix() {
  if [ -n "${WINEPREFIX:-}" ]; then
    return
  fi
  WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/orvand-wine.XXXXXX")"
  export WINEPREFIX
  own_wine_prefix=$WINEPREFIX
  local start=$SECONDS
  scripts/wine-prefix.sh
  echo "--- Wine prefix created in $((SECONDS - start)) s"
}
last=${presets[${#presets[@]} - 1]}
for p in "${presets[@]}"; do
  echo "=== $p"
  start=$SECONDS
  if [ "$p" = arm64 ] && [ "$last" != arm64 ]; then
    mkdir -p build
    setsid scripts/test.sh arm64 >"$arm64_log" 2>&1 &
    arm64_pid=$!
    arm64_start=$SECONDS
    echo "--- arm64 runs beside the presets after it; its output follows at the end ($arm64_log)"
    continue
  fi
  if [ "$p" = fuzz ]; then
    scripts/fuzz.sh --regress
    echo "--- $p took $((SECONDS - start)) s"
    continue
  fi
  if [ "$p" = packages ]; then
    scripts/package.sh
    scripts/package.sh arm64
    scripts/test-packages.sh
    echo "--- $p took $((SECONDS - start)) s"
    continue
  fi
  if [ "$p" = win64 ]; then
    wine_prefix
  fi
  cmake --preset "$p" -DORVAND_WERROR=ON >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  # Twice as many tests as processors: the tests that run orvand-scan,
  # scanimage or the server spend most of their time in the driver's 1 s
  # dark-calibration wait of each scan, without using a processor.
  ctest --preset "$p" -j "$((jobs * 2))"
  if [ "$p" = win32 ]; then
    scripts/test-win32-dll.sh
  fi
  echo "--- $p took $((SECONDS - start)) s"
done
if [ -n "$arm64_pid" ]; then
  echo "=== arm64 (beside the presets after it)"
  status=0
  wait "$arm64_pid" || status=$?
  arm64_pid=
  cat "$arm64_log"
  echo "--- arm64 ended $((SECONDS - arm64_start)) s after it started (status $status)"
  [ "$status" -eq 0 ] || exit "$status"
fi
