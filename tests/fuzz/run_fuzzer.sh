#!/usr/bin/env bash
# run_fuzzer.sh FUZZER SECONDS SEEDS REGRESSIONS CORPUS: one libFuzzer run of a set time over a
# working corpus seeded from the kept seeds; fails on any crash, leak, timeout or memory overrun.
set -euo pipefail
fuzzer=$1 seconds=$2 seeds=$3 regressions=$4 corpus=$5
mkdir -p "$corpus"
artifacts="$corpus.artifacts"
mkdir -p "$artifacts"
dirs=("$corpus")
[ -d "$seeds" ] && dirs+=("$seeds")
[ -d "$regressions" ] && dirs+=("$regressions")
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -malloc_limit_mb=2560 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" "${dirs[@]}"
