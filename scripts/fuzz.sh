#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build/fuzz and runs
# them, starting from their seed corpora in fuzz/corpus.
#
#   scripts/fuzz.sh [seconds] [fuzzer...]     fuzz (default 30 s each, all fuzzers)
#   scripts/fuzz.sh --minutes N [--jobs K] [fuzzer...]
#                                             fuzz each for N minutes (K at a time,
#                                             default 1), go on after a crash, merge
#                                             what adds coverage into fuzz/corpus and
#                                             print a summary per fuzzer (exec/s by
#                                             the wall clock and by processor time)
#   scripts/fuzz.sh --regress [fuzzer...]     run each fuzzer once over its corpus
#
# New inputs go to build/fuzz/corpus/<fuzzer>; crashes, timeouts and leaks to
# build/fuzz/artifacts/<fuzzer>-*; the logs of a timed run to build/fuzz/logs.
set -euo pipefail
cd "$(dirname "$0")/.."

all=(fuzz_pages fuzz_device fuzz_host_blocks fuzz_transport fuzz_tool_files fuzz_cli_options fuzz_escl_requests
  fuzz_twain_source)
mode=fuzz
seconds=30
minutes=0
jobs=1
while [[ $# -gt 0 ]]; do
  case $1 in
  --regress)
    mode=regress
    shift
    ;;
  --minutes)
    mode=timed
    minutes=${2:?--minutes needs a number}
    shift 2
    ;;
  --jobs)
    jobs=${2:?--jobs needs a number}
    shift 2
    ;;
  -*)
    echo "usage: scripts/fuzz.sh [--regress | seconds | --minutes N [--jobs K]] [fuzzer...]" >&2
    exit 2
    ;;
  *)
    if [[ $1 =~ ^[0-9]+$ && $mode == fuzz ]]; then
      seconds=$1
      shift
    fi
    break
    ;;
  esac
done
[[ $minutes =~ ^[0-9]+$ && $jobs =~ ^[1-9][0-9]*$ ]] || {
  echo "usage: scripts/fuzz.sh [--regress | seconds | --minutes N [--jobs K]] [fuzzer...]" >&2
  exit 2
}
fuzzers=("${@:-${all[@]}}")
# shellcheck disable=SC2206
fuzzers=(${fuzzers[*]})

build=build/fuzz
cc=${CC:-clang-14}
cxx=${CXX:-clang++-14}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DORVAND_BUILD_FUZZ=ON -DORVAND_BUILD_TESTS=OFF -DORVAND_BUILD_TOOLS=OFF \
  -DORVAND_BUILD_SANE=OFF >/dev/null
cmake --build "$build" --target "${fuzzers[@]}" -j "${JOBS:-$(nproc)}"

# Allocations above 1 GiB fail (null) instead of stopping the run: a device can
# name such sizes and the driver must cope with a refused buffer.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:max_allocation_size_mb=1024}
limits=(-rss_limit_mb=4096 -malloc_limit_mb=4096)

# A timed run of one fuzzer: rounds until the time is spent (a crash ends a
# round, the next goes on from the grown corpus), then a merge of the new
# inputs into the seed corpus, keeping only those that add coverage.
timed() {
  local f=$1 exe=$build/fuzz/$1 seeds=fuzz/corpus/$1 work=$build/corpus/$1 log=$build/logs/$1.log
  local stats=$build/logs/$1.stats
  local end=$((SECONDS + minutes * 60)) round=0 left
  mkdir -p "$work" "$build/artifacts" "$build/logs"
  : >"$log"
  : >"$stats"
  local before
  before=$(find "$seeds" -type f | wc -l)
  echo "seeds_before $before" >>"$stats"
  while left=$((end - SECONDS)) && [[ $left -gt 0 ]]; do
    round=$((round + 1))
    echo "=== round $round, ${left}s left" >>"$log"
    # The processor time spent (user, system): on a shared machine the wall
    # clock says little about a fuzzer's own speed.
    {
      TIMEFORMAT='cpu %U %S'
      time "$exe" -max_total_time="$left" -timeout=10 "${limits[@]}" -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$f-" "$work" "$seeds" >>"$log" 2>&1 || true
    } 2>>"$stats"
    # A fuzzer that stops at once (for example on a crash in its seeds) would spin.
    [[ $round -lt 200 ]] || break
  done
  "$exe" -merge=1 "${limits[@]}" -timeout=10 "$seeds" "$work" >>"$log" 2>&1 || echo "merge failed" >>"$stats"
  echo "seeds_after $(find "$seeds" -type f | wc -l)" >>"$stats"
  echo "rounds $round" >>"$stats"
}

# One line per fuzzer from its log and stats.
summary() {
  local f=$1 log=$build/logs/$1.log stats=$build/logs/$1.stats
  local execs cpu cov ft before after crashes timeouts leaks ooms
  execs=$(awk '/^stat::number_of_executed_units:/ { s += $2 } END { print s + 0 }' "$log")
  cpu=$(awk '/^cpu / { s += $2 + $3 } END { printf "%d", s + 0.5 }' "$stats")
  cov=$(grep -o 'cov: [0-9]*' "$log" | awk '{ if ($2 > m) m = $2 } END { print m + 0 }')
  ft=$(grep -o 'ft: [0-9]*' "$log" | awk '{ if ($2 > m) m = $2 } END { print m + 0 }')
  before=$(awk '/^seeds_before/ { print $2 }' "$stats")
  after=$(awk '/^seeds_after/ { print $2 }' "$stats")
  crashes=$(find "$build/artifacts" -name "$f-crash-*" -newer "$build/logs/.start" | wc -l)
  timeouts=$(find "$build/artifacts" -name "$f-timeout-*" -newer "$build/logs/.start" | wc -l)
  leaks=$(find "$build/artifacts" -name "$f-leak-*" -newer "$build/logs/.start" | wc -l)
  ooms=$(find "$build/artifacts" -name "$f-oom-*" -newer "$build/logs/.start" | wc -l)
  printf '%-18s %4d %11d %7d %6d %8d %6d %7d %6s -> %-6s %7d %8d %6d %5d\n' "$f" "$minutes" "$execs" \
    $((execs / (minutes * 60 > 0 ? minutes * 60 : 1))) "$cpu" $((execs / (cpu > 0 ? cpu : 1))) "$cov" "$ft" \
    "$before" "$after" "$crashes" "$timeouts" "$leaks" "$ooms"
}

status=0
if [[ $mode == timed ]]; then
  mkdir -p "$build/logs"
  touch "$build/logs/.start"
  running=0
  for f in "${fuzzers[@]}"; do
    if [[ $running -ge $jobs ]]; then
      wait -n || true
      running=$((running - 1))
    fi
    echo "=== $f: fuzzing for ${minutes} min (log $build/logs/$f.log)"
    timed "$f" &
    running=$((running + 1))
  done
  wait
  printf '%-18s %4s %11s %7s %6s %8s %6s %7s %16s %7s %8s %6s %5s\n' fuzzer min execs exec/s cpu-s exec/cpu-s \
    cov ft corpus crashes timeouts leaks ooms
  for f in "${fuzzers[@]}"; do
    summary "$f"
    if [[ -n $(find "$build/artifacts" -name "$f-*" -newer "$build/logs/.start" | head -1) ]]; then
      status=1
    fi
  done
  exit $status
fi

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
