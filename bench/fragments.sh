#!/usr/bin/env bash
# Photos in pieces: the same photos on two cards, once interleaved pair by pair (the clusters of two
# deleted photos alternating K at a time) and once one after the other, scanned by the companion.
# Prints each scan's wall time, its peak memory and how many photos came back byte-identical (sha256
# against the photos the cards were made from).
#
#   bench/fragments.sh [WORKDIR]     (default: /tmp/vellimar-bench-fragments; about 6 GB free)
#   PAIRS=8 PIECE_CLUSTERS=8 RUNS=2 SIZE_MIB=2200 bench/fragments.sh
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK="$(mkdir -p "${1:-/tmp/vellimar-bench-fragments}" && cd "${1:-/tmp/vellimar-bench-fragments}" && pwd)"
BUILD="${BUILD:-$WORK/build}"
PAIRS=${PAIRS:-8}
PIECE_CLUSTERS=${PIECE_CLUSTERS:-8}
RUNS=${RUNS:-2}
SIZE_MIB=${SIZE_MIB:-2200}

[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
for tool in cmake ninja sha256sum awk; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

echo "== building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIMAR_BUILD_GUI=OFF \
  -DVELLIMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target vellimar-cli vellimar-bench-card -j2 >/dev/null
CLI="$BUILD/cli/vellimar-cli"
CARDGEN="$BUILD/bench/vellimar-bench-card"

cleanup() {
  if [ "${KEEP_CARDS:-0}" != 1 ]; then rm -rf "$WORK"/*.img "$WORK/photos" "$WORK/out"; fi
}
trap cleanup EXIT

echo "== making the cards ($PAIRS pairs, pieces of $PIECE_CLUSTERS clusters of 32 KB)"
rm -rf "$WORK/photos"
"$CARDGEN" --out "$WORK/pieces.img" --photos "$WORK/photos" --pairs "$PAIRS" --piece-clusters "$PIECE_CLUSTERS" \
  --size-mib "$SIZE_MIB" --seed 7 >/dev/null
"$CARDGEN" --out "$WORK/whole.img" --pairs "$PAIRS" --contiguous --size-mib "$SIZE_MIB" --seed 7 >/dev/null
expected=$(find "$WORK/photos/deleted" -type f | wc -l)
sha256sum "$WORK"/photos/deleted/* | awk '{ print $1 }' | sort >"$WORK/photos.sha"

now() { date +%s.%N; }
rows=()
# scan MODE IMAGE LABEL: best wall time of RUNS, largest peak memory, files saved, byte-identical files.
scan() {
  local mode=$1 image=$2 label=$3 best="" peak=0 rss k a b wall saved same
  cat "$image" >/dev/null
  for ((k = 0; k < RUNS; k++)); do
    rm -rf "$WORK/out" && mkdir -p "$WORK/out"
    a=$(now)
    /usr/bin/time -f %M -o "$WORK/$mode-$label.rss" "$CLI" --mode "$mode" "$image" "$WORK/out" \
      >"$WORK/$mode-$label.log" 2>&1 || [ $? -eq 1 ] ||
      { echo "bench: vellimar-cli --mode $mode failed; see $WORK/$mode-$label.log" >&2; exit 1; }
    b=$(now)
    wall=$(awk "BEGIN{printf \"%.3f\", $b-$a}")
    best=$(awk -v a="$wall" -v b="$best" 'BEGIN{ print (b == "" || a + 0 < b + 0) ? a : b }')
    rss=$(tail -n 1 "$WORK/$mode-$label.rss")
    [ "$rss" -gt "$peak" ] && peak=$rss
  done
  saved=$(find "$WORK/out" -type f | wc -l)
  same=$( (find "$WORK/out" -type f -print0 | xargs -0 -r sha256sum | awk '{ print $1 }' | sort -u) |
    comm -12 - "$WORK/photos.sha" | wc -l)
  rows+=("$(printf "%-6s %-13s %8.2f %8d %6d %9d/%-3d" "$mode" "$label" "$best" $((peak / 1024)) "$saved" "$same" "$expected")")
}

echo "== scans (best of $RUNS)"
for mode in quick deep; do
  scan "$mode" "$WORK/whole.img" unfragmented
  scan "$mode" "$WORK/pieces.img" interleaved
done
echo
printf "%-6s %-13s %8s %8s %6s %13s\n" "scan" "card" "wall s" "peak MB" "saved" "identical"
printf "%s\n" "${rows[@]}"
echo
echo "Both cards hold the same $expected deleted photos; interleaved: pairs whose clusters alternate"
echo "$PIECE_CLUSTERS at a time. Load while measuring: $(cut -d' ' -f1-3 /proc/loadavg). Logs: $WORK/*.log"
echo "The fragment join's own bound: candidates walked at most 256 KiB past a seam, at most 4 MiB of"
echo "them kept, beside the photo's bytes (at most 64 MiB and a cluster) and two 16 MiB grids."
