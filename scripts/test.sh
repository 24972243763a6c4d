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
# One Wine prefix per run, in a temporary folder, made before the first
# Windows program runs (its first start takes a while).
wine_prefix() {
  if [ -n "${WINEPREFIX:-}" ]; then
    return
  fi
  WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/orvand-wine.XXXXXX")"
  export WINEPREFIX
  trap 'WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
  local start=$SECONDS
  scripts/wine-prefix.sh
  echo "--- Wine prefix created in $((SECONDS - start)) s"
}
for p in "${presets[@]}"; do
  echo "=== $p"
  start=$SECONDS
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
  # The arm64 suite leaves out its slowest tests under emulation, the proofs
  # with Debian's own clients (scanimage, the airscan backend, the browser,
  # the discovery between network namespaces)
  # and the digest host's run of its own (host.digest_equals_reference runs
  # it again): the arm64 SANE contract, HTTP and digest tests check the same
  # code and bytes. `ctest --preset arm64` runs them all.
  # It runs four tests per processor: on two processors its tests took 95 s
  # so, 119 s with two per processor.
  skip=()
  tests=$((jobs * 2))
  if [ "$p" = arm64 ]; then
    skip=(-E '^(Scanimage\.|sane\.fetch_scanimage$|serve\.(airscan_proof|fetch_airscan|netns_discovery|browser_[a-z]+)$|host\.digest_cases$)')
    tests=$((jobs * 4))
  fi
  ctest --preset "$p" -j "$tests" "${skip[@]}"
  if [ "$p" = win32 ]; then
    scripts/test-win32-dll.sh
  fi
  if [ "$p" = win64 ] && [ -f build/win64/twain/wine/twain-dialog.png ]; then
    echo "--- the TWAIN source's dialog under Wine: build/win64/twain/wine/twain-dialog.png"
  fi
  echo "--- $p took $((SECONDS - start)) s"
done
