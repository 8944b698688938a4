#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in release mode and runs every
# benchmark program under build/release/bench/, one after the other, each benchmark for
# a short minimum time so that the whole run takes a few minutes.
#
#   scripts/bench.sh                       every program
#   scripts/bench.sh sonorin_shared_bench  one program (by name)
#   scripts/bench.sh sonorin_shared_bench --benchmark_filter=LogMel
#                                          one program, some of its benchmarks
# Arguments after the program name go to the program (they replace the short minimum
# time, which comes first and is overridden by a later --benchmark_min_time).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target benchmarks

only="${1:-}"
[ $# -gt 0 ] && shift
mapfile -t programs < <(find build/release/bench -type f -name '*_bench' -perm -u+x | sort)
if [ -n "$only" ]; then
  mapfile -t programs < <(printf '%s\n' "${programs[@]}" | awk -v name="$only" -F/ '$NF == name')
  if [ ${#programs[@]} -eq 0 ]; then
    echo "no benchmark program named $only under build/release/bench" >&2
    exit 2
  fi
fi

failed=()
for program in "${programs[@]}"; do
  echo "== $program"
  if ! "$program" --benchmark_min_time=0.05 "$@"; then
    failed+=("$program")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
