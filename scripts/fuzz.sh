#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build/fuzz and runs
# each for a number of seconds, starting from its seed corpus in fuzz/corpus.
#
#   scripts/fuzz.sh [seconds] [fuzzer...]   fuzz (default 30 s each, all fuzzers)
#   scripts/fuzz.sh --regress [fuzzer...]   run each fuzzer once over its corpus
#
# New inputs go to build/fuzz/corpus/<fuzzer>; crashes to build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(fuzz_pages fuzz_device fuzz_host_blocks)
mode=fuzz
seconds=30
if [[ ${1:-} == --regress ]]; then
  mode=regress
  shift
elif [[ ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
fuzzers=("${@:-${all[@]}}")
# shellcheck disable=SC2206
fuzzers=(${fuzzers[*]})

build=build/fuzz
cc=${CC:-clang-14}
cxx=${CXX:-clang++-14}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DORVAND_BUILD_FUZZ=ON -DORVAND_BUILD_TESTS=OFF -DORVAND_BUILD_TOOLS=OFF \
  >/dev/null
cmake --build "$build" --target "${fuzzers[@]}" -j "${JOBS:-$(nproc)}"

status=0
for f in "${fuzzers[@]}"; do
  exe=$build/fuzz/$f
  seeds=fuzz/corpus/$f
  if [[ $mode == regress ]]; then
    echo "=== $f: corpus regression"
    "$exe" -runs=0 -timeout=30 -rss_limit_mb=4096 "$seeds" || status=1
  else
    echo "=== $f: fuzzing for ${seconds}s"
    work=$build/corpus/$f
    mkdir -p "$work" "$build/artifacts"
    "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$f-" "$work" "$seeds" || status=1
  fi
done
exit $status
