#!/usr/bin/env bash
# The i686 Windows DLLs, run: builds Orvand.dll and Pathmux32.dll (win32
# preset), the Linux reference host (default preset) and, in the 32-bit build
# (m32 preset), the PE32 loader's programs; then runs them as the 32-bit
# build's tests run (under qemu-i386 where this kernel runs no 32-bit
# programs): the loader's suite with the scripted start and delivery cases,
# and the shared scan host against the i686 DLLs, whose lines must equal the
# Linux host's; and the i686 TWAIN data source Orvand.ds, DS_Entry called by
# a host in a manager's place, whose images must equal orvand-scan's (default
# build). The last line is "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
quiet() { "$@" >/dev/null; }

quiet cmake --preset win32 -DORVAND_WERROR=ON
quiet cmake --build --preset win32 -j "$jobs" --target orvand pathmux32 orvand-win-c-layout orvand-twain
quiet cmake --preset default -DORVAND_WERROR=ON
quiet cmake --build --preset default -j "$jobs" --target orvand-digest-host orvand-scan
quiet cmake --preset m32 -DORVAND_WERROR=ON -DORVAND_WIN32_DLL_DIR="$root/build/win32/bin"
quiet cmake --build --preset m32 -j "$jobs" --target orvand_pe32_tests orvand-pe32-host orvand-pe32-twain

# The emulator the 32-bit build found for its tests (none where they run natively).
runner=$(sed -n 's/^ORVAND_QEMU_I386:[A-Z]*=//p' build/m32/CMakeCache.txt)
out=build/m32/tests/windows/pe32
passed=0
failed=0

# GoogleTest cases: one count per case; a program that ends abnormally
# without a failed case counts as one failure.
log=$out/pe32-tests.log
status=0
$runner "$out/orvand_pe32_tests" >"$log" 2>&1 || status=$?
ok=$(grep -c '^\[       OK \]' "$log" || true)
bad=$(grep -c '^\[  FAILED  \] .*([0-9]* ms)$' "$log" || true)
if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
  bad=1
fi
grep -E '^\[  FAILED  \]|Failure|^pe32:' "$log" || true
passed=$((passed + ok))
failed=$((failed + bad))
echo "orvand_pe32_tests: $ok passed, $bad failed"

# The shared host: its lines against the Linux build's.
if cmake -DRUNNER="$runner" -DWINDOWS_HOST="$out/orvand-pe32-host" \
    -DREFERENCE_HOST="build/default/tests/orvand-digest-host" -DOUT="$out" \
    -P tests/windows/compare_hosts.cmake; then
  passed=$((passed + 1))
  echo "host: equal to Linux ($out/host-windows.txt)"
else
  failed=$((failed + 1))
fi

# The TWAIN data source: its images against orvand-scan's.
rm -rf "$out/twain" && mkdir -p "$out/twain"
if python3 twain/tests/compare_images.py ${runner:+--runner "$runner"} --app "$out/orvand-pe32-twain" \
    --scan build/default/tools/orvand-scan --out "$out/twain" >"$out/twain.log" 2>&1; then
  passed=$((passed + 1))
  echo "twain: $(tail -n 1 "$out/twain.log")"
else
  failed=$((failed + 1))
  grep -E '^FAILED|DIFFERENT|failed|pe32:' "$out/twain.log" || tail -n 5 "$out/twain.log"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
