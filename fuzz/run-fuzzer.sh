#!/usr/bin/env bash
# Runs one fuzz target for a while from its seed corpus: run-fuzzer.sh FUZZER SEEDS SECONDS.
# New inputs go to a working corpus beside the fuzzer, crash inputs too, so the repo's seeds stay as
# they are; a crash input becomes a regular test once it is understood.
set -uo pipefail
fuzzer=$1 seeds=$2 seconds=${3:-30}
work="$(dirname "$fuzzer")/corpus-$(basename "$fuzzer")"
log="$work.log"
mkdir -p "$work"
echo "fuzz: $(basename "$fuzzer") for ${seconds}s"
if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$(dirname "$fuzzer")/" "$work" "$seeds" >"$log" 2>&1; then
  grep -E '^#[0-9]+ +DONE|^stat::(number_of_executed_units|peak_rss_mb)' "$log"
else
  cat "$log"
  echo "fuzz: $(basename "$fuzzer") failed; the input is in the artifact named above" >&2
  exit 1
fi
