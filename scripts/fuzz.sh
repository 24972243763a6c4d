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

# Allocations above 1 GiB fail (null) instead of stopping the run: a device can
# name such sizes and the driver must cope with a refused buffer.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:max_allocation_size_mb=1024}
limits=(-rss_limit_mb=4096 -malloc_limit_mb=4096)
status=0
for f in "${fuzzers[@]}"; do
  exe=$build/fuzz/$f
  seeds=fuzz/corpus/$f
  if [[ $mode == regress ]]; then
    echo "=== $f: corpus regression"
    "$exe" -runs=0 -timeout=60 "${limits[@]}" "$seeds" || status=1
  else
    echo "=== $f: fuzzing for ${seconds}s"
    work=$build/corpus/$f
    mkdir -p "$work" "$build/artifacts"
    "$exe" -max_total_time="$seconds" -timeout=20 "${limits[@]}" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$f-" "$work" "$seeds" || status=1
  fi
done
exit $status
