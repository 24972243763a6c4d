#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole
# suite in the default, ASan+UBSan and 32-bit builds, then runs every fuzzer
# once over its seed corpus (clang, ASan+UBSan), then builds the Debian
# packages, checks them with lintian, installs, runs and removes them (root).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
presets=("${@:-default asan fuzz m32 packages}")
# shellcheck disable=SC2206
presets=(${presets[*]})
jobs=$(nproc)
for p in "${presets[@]}"; do
  echo "=== $p"
  if [ "$p" = fuzz ]; then
    scripts/fuzz.sh --regress
    continue
  fi
  if [ "$p" = packages ]; then
    scripts/package.sh
    scripts/test-packages.sh
    continue
  fi
  cmake --preset "$p" -DORVAND_WERROR=ON >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  ctest --preset "$p" -j "$jobs"
done
