#!/usr/bin/env bash
# Runs every benchmark that the build lists in bench/benchmarks.txt, then prints bench/ratios.py's table.
#   run.sh full  LIST RESULTS VIDEO    make bench: each with its repetitions, its output on the terminal
#   run.sh smoke LIST RESULTS VIDEO    make bench-smoke: each once, briefly; a failing one shows its log
# Each program writes RESULTS/NAME.json; VIDEO takes the place of @VIDEO@ in the arguments.
set -euo pipefail
set -f  # the arguments are words, never patterns
mode=$1 list=$2 results=$3 video=$4
[ "$mode" = full ] || [ "$mode" = smoke ] || { echo "run.sh: mode is full or smoke, not '$mode'" >&2; exit 2; }
[ -s "$list" ] || { echo "run.sh: no benchmark list at $list (configure with -DVELSARK_BUILD_BENCH=ON)" >&2; exit 2; }
mkdir -p "$results"

outputs=()
while IFS='|' read -r name program full smoke; do
  [ -n "$name" ] || continue
  args=()
  for word in $([ "$mode" = full ] && echo "$full" || echo "$smoke"); do
    args+=("${word//@VIDEO@/$video}")
  done
  out="$results/$name.json"
  outputs+=("$out")
  if [ "$mode" = full ]; then
    "$program" "${args[@]}" --benchmark_out="$out" --benchmark_out_format=json
  else
    echo "bench-smoke: $name"
    "$program" "${args[@]}" --benchmark_min_time=0.01 --benchmark_out="$out" --benchmark_out_format=json \
      >"$results/$name.log" 2>&1 || { cat "$results/$name.log"; exit 1; }
  fi
done <"$list"

echo
python3 "$(dirname "$0")/ratios.py" $([ "$mode" = smoke ] && echo --smoke) "${outputs[@]}"
