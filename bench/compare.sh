#!/usr/bin/env bash
# Two builds of the companion side by side on the same cards: each scan RUNS times (default 7),
# the two builds taking turns so that a busy machine weighs on both alike; prints the median wall
# and CPU (user + system) time and the peak memory of each, and the files each run left.
#   bench/compare.sh BASELINE_CLI NEW_CLI CARD [CARD...]
# The cards are taken as they are (bench/run.sh with KEEP_CARDS=1 leaves card.img and empty.img in
# its WORKDIR); the scans write into a scratch folder beside this script's TMPDIR, emptied before
# every run. A card without photos gets the deep scan only.
set -euo pipefail
[ "$#" -ge 3 ] || { sed -n '2,9p' "$0" >&2; exit 2; }
base=$1 new=$2; shift 2
RUNS=${RUNS:-7}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vellimar-compare.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

one() { # build mode card -> "wall cpu peakMB files"
  rm -rf "$scratch/out"
  /usr/bin/time -f '%e %U %S %M' -o "$scratch/time" "$1" --quiet --mode "$2" "$3" "$scratch/out" >/dev/null 2>&1 || true
  read -r wall user sys peak < <(tail -n 1 "$scratch/time")
  echo "$wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $((peak / 1024)) $(find "$scratch/out" -type f | wc -l)"
}

printf '%-28s %-9s %9s %9s %8s %6s\n' card/scan build "wall s" "cpu s" "peak MB" files
for card in "$@"; do
  modes="quick deep"
  case "$(basename "$card")" in empty*) modes=deep ;; esac
  for mode in $modes; do
    : >"$scratch/base" ; : >"$scratch/new"
    for ((k = 0; k < RUNS; k++)); do
      one "$base" "$mode" "$card" >>"$scratch/base"
      one "$new" "$mode" "$card" >>"$scratch/new"
    done
    for b in base new; do
      printf '%-28s %-9s %9s %9s %8s %6s\n' "$(basename "$card") $mode" "$b" \
        "$(cut -d' ' -f1 "$scratch/$b" | median)" "$(cut -d' ' -f2 "$scratch/$b" | median)" \
        "$(cut -d' ' -f3 "$scratch/$b" | median)" "$(cut -d' ' -f4 "$scratch/$b" | sort -u | tr '\n' ' ')"
    done
  done
done
