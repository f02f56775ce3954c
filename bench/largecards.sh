#!/usr/bin/env bash
# Large cards: a 128 GB exFAT card with 256 KiB clusters and a 2 TB FAT32 card with 32 KiB
# clusters, as sparse images, their deleted photos in the last gigabyte, all else free.
#
#   bench/largecards.sh [WORKDIR]     (default /tmp/vellimar-bench-large; a few GB on disk)
#
# The exFAT card is made by mkfs.exfat and written through exfat-fuse on a loop device (root); the
# FAT32 card by mkfs.fat and mtools. Neither writer can be told where to put a file, so the card is
# steered first (bench/largecards.py: exFAT's free clusters marked in use but for the last GB, and
# cleared again after the copy; FAT32's FSInfo next-free hint set near the end). The photos come
# from the photo card's generator (vellimar-bench-card). Each card's deep and quick scans then run
# from the image; a hole of a sparse image is read from memory, so the times are what the scan
# costs, not what a card reader takes. Printed for each: wall and CPU time, bytes the scan read
# (rchar of /proc/PID/io) against the bytes it must read (boot area, FAT or bitmap, every free
# cluster), peak memory against the bound (64 MB + an eighth of the FAT, or + the bitmap), photos restored
# byte-identical, and the wall at 90 MB/s as simulated: the larger of the bytes read at 90 MB/s
# and the cached run's time, which is what the scan takes when reading and work overlap.
#
# EXFAT_GB (128) and FAT32_GB (2000) size the cards (10^9 bytes; 0 leaves one out); COUNT (24)
# photos are made; KEEP_CARDS=1 keeps the images and takes them again next time; CLI=FILE runs
# another build of the companion (a baseline).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK="$(mkdir -p "${1:-/tmp/vellimar-bench-large}" && cd "${1:-/tmp/vellimar-bench-large}" && pwd)"
BUILD="${BUILD:-$WORK/build}"
EXFAT_GB=${EXFAT_GB:-128}
FAT32_GB=${FAT32_GB:-2000}
HELP="$ROOT/bench/largecards.py"
KEEP=$((1024 * 1024 * 1024)) # the photos go into the last GiB
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

need=()
[ -x /usr/bin/time ] || need+=(time)
command -v mkfs.fat >/dev/null || need+=(dosfstools)
command -v mcopy >/dev/null || need+=(mtools)
command -v mkfs.exfat >/dev/null || need+=(exfatprogs)
command -v mount.exfat-fuse >/dev/null || need+=(exfat-fuse)
if [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
if [ "$EXFAT_GB" != 0 ] && [ "$(id -u)" -ne 0 ]; then
  echo "bench: the exFAT card is written through a loop device and exfat-fuse, which needs root" >&2
  exit 1
fi

echo "== building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIMAR_BUILD_GUI=OFF \
  -DVELLIMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target vellimar-cli vellimar-bench-card -j2 >/dev/null
CLI="${CLI:-$BUILD/cli/vellimar-cli}" # CLI=FILE measures another build of the companion (a baseline)

PHOTOS="$WORK/photos"
if [ ! -s "$WORK/photos.count" ] || [ "$(cat "$WORK/photos.count")" != "${COUNT:-24}" ]; then
  echo "== making the photos"
  rm -rf "$PHOTOS" "$WORK/source.img"
  # The generator deletes about half of its photos and writes those to photos/deleted: they are taken.
  "$BUILD/bench/vellimar-bench-card" --out "$WORK/source.img" --photos "$WORK/source" --size-mib 2100 \
    --count $((2 * ${COUNT:-24})) --seed 5 >/dev/null
  mkdir -p "$PHOTOS"
  find "$WORK/source/deleted" -type f -iname '*.jpg' | sort | head -n "${COUNT:-24}" | xargs -r cp -t "$PHOTOS"
  rm -rf "$WORK/source" "$WORK/source.img"
  echo "${COUNT:-24}" >"$WORK/photos.count"
fi
mapfile -t photos < <(find "$PHOTOS" -type f | sort)
(cd "$PHOTOS" && sha256sum -- *) | awk '{ print $1 }' | sort -u >"$WORK/photos.sha256"
echo "   ${#photos[@]} photos, $(du -sm "$PHOTOS" | cut -f1) MB"

MNT="$WORK/mnt" LOOP=""
cleanup() {
  if mountpoint -q "$MNT" 2>/dev/null; then umount "$MNT" || true; fi
  if [ -n "$LOOP" ]; then losetup -d "$LOOP" 2>/dev/null || true; fi
  if [ "${KEEP_CARDS:-0}" != 1 ]; then rm -f "$WORK/exfat.img" "$WORK/fat32.img"; fi
  rm -rf "$WORK/out"
}
trap cleanup EXIT

make_exfat() {
  local image=$WORK/exfat.img held
  rm -f "$image"
  truncate -s "${EXFAT_GB}000000000" "$image"
  mkfs.exfat -c 256K -L BIGCARD "$image" >/dev/null
  held=$(python3 "$HELP" exfat-hold "$image" "$KEEP")
  LOOP=$(losetup -f --show "$image")
  mkdir -p "$MNT"
  mount.exfat-fuse "$LOOP" "$MNT"
  mkdir -p "$MNT/DCIM/100PHOTO"
  cp "${photos[@]}" "$MNT/DCIM/100PHOTO/"
  sync
  rm -f "$MNT"/DCIM/100PHOTO/*
  umount "$MNT"
  losetup -d "$LOOP"
  LOOP=""
  # shellcheck disable=SC2086 # two numbers
  python3 "$HELP" exfat-release "$image" $held
  fsck.exfat -n "$image" >"$WORK/fsck-exfat.log" 2>&1 || { echo "bench: fsck.exfat -n reports faults; see $WORK/fsck-exfat.log" >&2; exit 1; }
}

make_fat32() {
  local image=$WORK/fat32.img photo
  rm -f "$image"
  truncate -s "${FAT32_GB}000000000" "$image"
  mkfs.fat -F 32 -s 64 -n BIGCARD "$image" >/dev/null
  fallocate --dig-holes "$image" # the zeroed FATs take no room
  python3 "$HELP" fat32-hint "$image" "$KEEP" >/dev/null
  mmd -i "$image" ::DCIM ::DCIM/100PHOTO
  mcopy -i "$image" "${photos[@]}" ::DCIM/100PHOTO/
  for photo in "${photos[@]}"; do mdel -i "$image" "::DCIM/100PHOTO/$(basename "$photo")"; done
  fsck.fat -n "$image" >"$WORK/fsck-fat32.log" 2>&1 || { echo "bench: fsck.fat -n reports faults; see $WORK/fsck-fat32.log" >&2; exit 1; }
}

identical() {
  find "$1" -type f -print0 | xargs -0 -r sha256sum | awk '{ print $1 }' | sort -u | comm -12 - "$WORK/photos.sha256" | wc -l
}

rows=()
measure() { # card mode image need (0: no figure)
  local card=$1 mode=$2 image=$3 nd=$4 out r wall cpu rss rchar
  out=$WORK/out
  rm -rf "$out"
  mkdir -p "$out"
  r=$(/usr/bin/time -f "%e %U %S %M" -o "$WORK/$card-$mode.time" \
    python3 "$HELP" run "$WORK/$card-$mode.log" "$CLI" --quiet --mode "$mode" "$image" "$out")
  rchar=$(sed -n 's/.*rchar=\([0-9]*\).*/\1/p' <<<"$r")
  read -r wall cpu rss < <(awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$WORK/$card-$mode.time")
  rows+=("$(awk -v c="$card" -v m="$mode" -v w="$wall" -v u="$cpu" -v rd="$rchar" -v nd="$nd" -v rss="$rss" \
    -v tb="$table_bytes" -v id="$(identical "$out")" -v n="${#photos[@]}" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN{
      bound = 64 + (c == "fat32" ? tb / 8 : tb) / 1048576; sim = (rd / 90e6 > w ? rd / 90e6 : w);
      if (nd > 0) { lim = nd / 90e6;
        printf "%-6s %-5s %8.1f %8.1f %10.0f %10.0f %6.2fx %8.1f %8.1f %6.2fx %7.0f %7.0f %-4s %5d/%-3d %5s\n", c, m, w, u,
          rd / 1e6, nd / 1e6, rd / nd, lim, sim, sim / lim, rss / 1024, bound, (rss / 1024 <= bound ? "ok" : "MISS"), id, n, load }
      else
        printf "%-6s %-5s %8.1f %8.1f %10.0f %10s %7s %8s %8.1f %7s %7.0f %7.0f %-4s %5d/%-3d %5s\n", c, m, w, u,
          rd / 1e6, "-", "-", "-", sim, "-", rss / 1024, bound, (rss / 1024 <= bound ? "ok" : "MISS"), id, n, load }')")
}

for card in exfat fat32; do
  size_var=${card^^}_GB
  [ "${!size_var}" != 0 ] || continue
  image=$WORK/$card.img
  if [ "${KEEP_CARDS:-0}" = 1 ] && [ -s "$image" ] && [ "$(cat "$WORK/$card.size" 2>/dev/null)" = "${!size_var}" ]; then
    echo "== the $card card kept from an earlier run"
  else
    echo "== making the ${!size_var} GB $card card"
    "make_$card"
    echo "${!size_var}" >"$WORK/$card.size"
  fi
  # need_bytes, free_clusters, table_bytes, cluster_bytes
  eval "$(python3 "$HELP" need "$image")"
  # shellcheck disable=SC2154 # set by the eval above
  echo "   need: $((need_bytes / 1000000)) MB ($free_clusters free clusters of $cluster_bytes bytes)," \
    "table $((table_bytes / 1024)) KiB"
  measure "$card" deep "$image" "$need_bytes"
  measure "$card" quick "$image" 0
done

echo
printf "%-6s %-5s %8s %8s %10s %10s %7s %8s %8s %7s %7s %7s %-4s %9s %5s\n" card scan "wall s" "cpu s" "read MB" \
  "need MB" read/nd "need s" "sim s" sim/nd "peak MB" "bound" "" identical load
printf "%s\n" "${rows[@]}"
echo
echo "read: bytes the scan read (rchar; the quick scan's include its own copies read back to be judged);"
echo "need: boot area, FAT or bitmap and every free cluster; need s: need at 90 MB/s; sim s: the wall at"
echo "90 MB/s as simulated, max(read at 90 MB/s, cached wall); the deep scan's target is sim/need <= 1.05."
echo "bound: 64 MB + an eighth of the FAT (FAT32), 64 MB + the bitmap (exFAT). Cached images of sparse cards:"
echo "the times are CPU, not a reader's."
