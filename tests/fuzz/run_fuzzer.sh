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
# Memory as the program bounds it: the judging budget (JudgingBudgetBytes in formats/JudgeBudget.h,
# 512 MiB) and as much again for the rest of the scan and the sanitizers' own, 1 GiB in all.
budget_mb=512
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=$((2 * budget_mb)) -malloc_limit_mb=$((2 * budget_mb)) \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" "${dirs[@]}"
