#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs the whole
# suite in the default, ASan+UBSan and 32-bit builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
presets=("${@:-default asan m32}")
# shellcheck disable=SC2206
presets=(${presets[*]})
jobs=$(nproc)
for p in "${presets[@]}"; do
  echo "=== $p"
  cmake --preset "$p" -DORVAND_WERROR=ON >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  ctest --preset "$p" -j "$jobs"
done
