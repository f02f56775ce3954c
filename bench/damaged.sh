#!/usr/bin/env bash
# Cards as people bring them, damaged as cards come, and the three tools side by side.
#
#   bench/damaged.sh [WORKDIR]        (default: /tmp/vellimar-damaged; needs about 8 GB free there)
#
# Makes a FAT32 card with camera photos (vellimar-bench-card: 32 KB clusters, about half of them
# deleted), a FAT16 card and an exFAT card holding the same deleted photos (mkfs.fat and mtools;
# mkfs.exfat and exfat-fuse on a loop device, skipped where those cannot be had), then one image for
# each kind of damage: whole-card images with a partition table (MBR at 1 MiB, GPT, an extended
# partition), the table wiped, a boot sector lost with its backup intact, both FAT32 boot sectors
# lost, a FAT16 card whose first MiB is gone, exFAT's boot sector lost, nothing left of the file
# system, an image cut short. On each it runs
#   vellimar-cli --mode quick-then-deep IMAGE OUT
#   tsk_recover [-o START] IMAGE OUT           (sleuthkit: deleted files; on a whole card once for
#                                               each partition mmls lists)
#   photorec ... IMAGE partition_none,...jpg   (testdisk: the whole image carved, JPEG only)
# and prints one row a damage: for each tool the deleted photos it brought back byte-identical
# (sha256 against the photos the cards were made from) and its wall time, and how vellimar-cli read
# the card. SIZE_MIB sets the FAT32 card's size (default 2100, the least FAT32 of 32 KB clusters
# allows), COUNT its photos (default 40); KEEP_CARDS=1 keeps the cards in WORKDIR.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK="$(mkdir -p "${1:-/tmp/vellimar-damaged}" && cd "${1:-/tmp/vellimar-damaged}" && pwd)"
BUILD="${BUILD:-$WORK/build}"
SIZE_MIB=${SIZE_MIB:-2100}
COUNT=${COUNT:-40}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

need=()
command -v photorec >/dev/null || need+=(testdisk)
command -v tsk_recover >/dev/null || need+=(sleuthkit)
command -v sfdisk >/dev/null || need+=(fdisk)
command -v mcopy >/dev/null || need+=(mtools)
command -v mkfs.fat >/dev/null || need+=(dosfstools)
if [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

echo "== building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIMAR_BUILD_GUI=OFF \
  -DVELLIMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target vellimar-cli vellimar-bench-card -j2 >/dev/null
CLI="$BUILD/cli/vellimar-cli"
PHOTOS="$WORK/photos"
CARDS="$WORK/cards"
LOOP="" MNT="$WORK/mnt"
cleanup() {
  if [ -n "$LOOP" ]; then
    fusermount -u "$MNT" 2>/dev/null || $SUDO umount "$MNT" 2>/dev/null || true
    $SUDO losetup -d "$LOOP" 2>/dev/null || true
  fi
  [ "${KEEP_CARDS:-0}" = 1 ] || rm -rf "$CARDS" "$PHOTOS" "$WORK/out"
}
trap cleanup EXIT
mkdir -p "$CARDS"

now() { date +%s.%N; }
zero() { dd if=/dev/zero of="$1" bs=512 seek="$2" count="$3" conv=notrunc status=none; }
# A whole card of SIZE MiB: the table (sfdisk script lines after the label) with volumes copied in.
whole() { # image size_mib label script volume:sector...
  local image=$1 size=$2 label=$3 script=$4 v
  shift 4
  rm -f "$image"
  truncate -s "${size}M" "$image"
  printf 'label: %s\n%b' "$label" "$script" | sfdisk --no-reread --no-tell-kernel -q "$image"
  for v in "$@"; do
    dd if="${v%%:*}" of="$image" bs=512 seek="${v##*:}" conv=notrunc status=none
  done
}

echo "== making the cards"
rm -rf "$PHOTOS"
"$BUILD/bench/vellimar-bench-card" --out "$CARDS/fat32.img" --photos "$PHOTOS" --size-mib "$SIZE_MIB" \
  --count "$COUNT" --seed 3 >/dev/null
(cd "$PHOTOS/deleted" && sha256sum -- *) | awk '{ print $1 }' | sort -u >"$WORK/deleted.sha256"
deleted=$(wc -l <"$WORK/deleted.sha256")
photos_mib=$(( $(du -sm "$PHOTOS/deleted" | awk '{ print $1 }') + 32 ))

# FAT16: the deleted photos written with mtools after a file that fills the first MiBs, then deleted.
fat16_mib=$(( photos_mib * 2 + 16 ))
[ "$fat16_mib" -le 2000 ] || fat16_mib=2000
mkfs.fat -C "$CARDS/fat16.img" $((fat16_mib * 1024)) -F 16 -s 32 >/dev/null
head -c $((3 * 1024 * 1024)) /dev/urandom >"$WORK/old.bin"
mcopy -i "$CARDS/fat16.img" "$WORK/old.bin" ::OLD.BIN
mmd -i "$CARDS/fat16.img" ::DCIM
mmd -i "$CARDS/fat16.img" ::DCIM/100PHOTO
mcopy -i "$CARDS/fat16.img" "$PHOTOS"/deleted/* ::DCIM/100PHOTO/
mdel -i "$CARDS/fat16.img" '::DCIM/100PHOTO/*'

# exFAT: the same photos through the exfat-fuse driver, where a loop device and FUSE can be had.
have_exfat=0
if command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null && [ -e /dev/fuse ]; then
  truncate -s "$((photos_mib * 2 + 16))M" "$CARDS/exfat.img"
  mkfs.exfat -c 32K "$CARDS/exfat.img" >/dev/null
  mkdir -p "$MNT"
  if LOOP=$($SUDO losetup --find --show "$CARDS/exfat.img") && $SUDO mount.exfat-fuse "$LOOP" "$MNT"; then
    mkdir -p "$MNT/DCIM/100PHOTO"
    cp "$PHOTOS"/deleted/* "$MNT/DCIM/100PHOTO/"
    sync
    rm "$MNT"/DCIM/100PHOTO/*
    sync
    fusermount -u "$MNT" 2>/dev/null || $SUDO umount "$MNT"
    have_exfat=1
  fi
  [ -z "$LOOP" ] || $SUDO losetup -d "$LOOP"
  LOOP=""
fi

v32=$CARDS/fat32.img v16=$CARDS/fat16.img
s32=$(( $(stat -c %s "$v32") / 512 )) s16=$(( $(stat -c %s "$v16") / 512 ))
card_mib=$(( (s32 + s16) / 2048 + 16 ))
ext=$(( 2048 + s32 + 2048 ))
# Each damage makes its image ($ROW) just before its row, and the image goes after it.
ROW=$CARDS/row.img
mbr() { whole "$ROW" "$card_mib" dos "start=2048, size=$s32, type=c\n" "$v32:2048"; }
gpt() { whole "$ROW" "$card_mib" gpt "start=2048, size=$s32, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n" "$v32:2048"; }
extended() {
  whole "$ROW" "$card_mib" dos "start=2048, size=$s32, type=c\nstart=$ext, type=5\nstart=$((ext + 2048)), size=$s16, type=6\n" \
    "$v32:2048" "$v16:$((ext + 2048))"
}
wiped() { mbr && zero "$ROW" 0 1; }
boot0() { cp "$v32" "$ROW" && zero "$ROW" 0 1; }
boot06() { cp "$v32" "$ROW" && zero "$ROW" 0 1 && zero "$ROW" 6 1; }
fat16mib() { cp "$v16" "$ROW" && zero "$ROW" 0 2048; }
exfat0() { cp "$CARDS/exfat.img" "$ROW" && zero "$ROW" 0 1; }
nothing() { cp "$v32" "$ROW" && zero "$ROW" 0 $((8 * 2048)); }
short() { head -c $(( s32 * 512 * 3 / 4 )) "$v32" >"$ROW"; }
damages=("whole card, MBR at 1 MiB|mbr" "whole card, GPT|gpt" "MBR, FAT32 + logical FAT16|extended"
  "partition table wiped|wiped" "FAT32 boot sector lost|boot0" "FAT32 sectors 0 and 6 lost|boot06"
  "FAT16 first MiB gone|fat16mib")
[ "$have_exfat" = 0 ] || damages+=("exFAT boot sector lost|exfat0")
damages+=("first 8 MiB gone (FAT32)|nothing" "image cut at 75%|short")

# tsk_recover takes one volume: on a whole card, each partition mmls lists (-o its start sector),
# as someone who knows the tool would run it; else the image as it is.
tsk_each() {
  local image=$1 out=$2 start any=0
  for start in $(mmls "$image" 2>/dev/null | awk '$2 ~ /^[0-9]/ { print $3 + 0 }'); do
    any=1
    tsk_recover -o "$start" "$image" "$out/at-$start" || true
  done
  [ "$any" = 1 ] || tsk_recover "$image" "$out"
}
identical() {
  find "$1" -type f -print0 | xargs -0 -r sha256sum | awk '{ print $1 }' | sort -u |
    comm -12 - "$WORK/deleted.sha256" | wc -l
}
# run NAME COMMAND...: OUT in the command stands for a fresh folder; sets got, wall.
run() {
  local name=$1 a b
  shift
  rm -rf "$WORK/out"
  mkdir -p "$WORK/out"
  local cmd=("${@//OUT/$WORK/out}")
  a=$(now)
  (cd "$WORK/out" && "${cmd[@]}") >"$WORK/$name.log" 2>&1 || true
  b=$(now)
  wall=$(awk "BEGIN{printf \"%.1f\", $b-$a}")
  got=$(identical "$WORK/out")
}

echo "== $deleted deleted photos on each card"
printf '%-28s %-14s %-14s %-14s %s\n' "damage" "vellimar-cli" "tsk_recover" "photorec" "how vellimar-cli read it"
for d in "${damages[@]}"; do
  name=${d%%|*}
  "${d##*|}"
  image=$ROW
  cat "$image" >/dev/null
  run vellimar "$CLI" --quiet --mode quick-then-deep "$image" OUT/restored
  v="$got/$deleted ${wall}s"
  how=$(grep -E '^(The |No |Only |Partition )' "$WORK/vellimar.log" | tr '\n' ' ' | cut -c1-90)
  run tsk tsk_each "$image" OUT
  t="$got/$deleted ${wall}s"
  run photorec photorec /log /d OUT/recup /cmd "$image" partition_none,fileopt,everything,disable,jpg,enable,search
  p="$got/$deleted ${wall}s"
  printf '%-28s %-14s %-14s %-14s %s\n' "$name" "$v" "$t" "$p" "${how:-its boot sector}"
  rm -f "$ROW"
done
