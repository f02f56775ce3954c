#!/usr/bin/env bash
# A photographer's card: every kind of file side by side with the peer tools.
#
#   bench/kinds.sh [WORKDIR]      (default: /tmp/vellimar-bench-kinds; needs about 3 GB free there)
#
# Makes an exFAT card with 128 KiB clusters (mkfs.exfat, files copied through exfat-fuse) holding
# RAW+JPEG pairs as cameras lay them out (DNG and NEF with 24 MB of raw data and a preview), HEIC
# pictures (heif-enc) and clips (ffmpeg: x264 MP4 and MJPEG MOV, the movie header after the media
# and, with faststart, before it), and deletes every other file. Then runs, one after the other on
# the same image: the companion's quick and deep scans, tsk_recover (sleuthkit; deleted files by
# name) and photorec (testdisk; its JPEG, MOV/MP4/HEIC, TIFF-RAW, RAF and RW2 families over the
# whole volume: photorec 7.1 searches no free space of an exFAT volume, it finds nothing there), and
# prints for each tool the deleted files it brought back byte-identical (sha256) per kind, its wall
# time and its peak memory. PAIRS (12), CLIPS (4) and CLIP_SECONDS (12) size the card;
# KEEP_CARDS=1 keeps the image and the files; REUSE=1 runs the tools again on a kept card.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK="$(mkdir -p "${1:-/tmp/vellimar-bench-kinds}" && cd "${1:-/tmp/vellimar-bench-kinds}" && pwd)"
BUILD="$WORK/build"
PAIRS=${PAIRS:-12}
CLIPS=${CLIPS:-4}
CLIP_SECONDS=${CLIP_SECONDS:-12}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

need=()
[ -x /usr/bin/time ] || need+=(time)
command -v photorec >/dev/null || need+=(testdisk)
command -v tsk_recover >/dev/null || need+=(sleuthkit)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
command -v heif-enc >/dev/null || need+=(libheif-examples)
command -v mkfs.exfat >/dev/null || need+=(exfatprogs)
command -v mount.exfat-fuse >/dev/null || need+=(exfat-fuse)
if [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

echo "== building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIMAR_BUILD_GUI=OFF \
  -DVELLIMAR_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" --target vellimar-cli vellimar-bench-kinds-files -j2 >/dev/null
CLI="$BUILD/cli/vellimar-cli"

FILES="$WORK/files"
CARD="$WORK/card.img"
MNT="$WORK/mnt"
OUT="$WORK/out"
LOOP=""
cleanup() {
  if mountpoint -q "$MNT" 2>/dev/null; then fusermount -u "$MNT" 2>/dev/null || $SUDO umount "$MNT" || true; fi
  [ -n "$LOOP" ] && $SUDO losetup -d "$LOOP" 2>/dev/null || true
  if [ "${KEEP_CARDS:-0}" != 1 ]; then rm -rf "$FILES" "$CARD" "$OUT"; fi
}
trap cleanup EXIT
if [ "${REUSE:-0}" = 1 ] && [ -f "$CARD" ] && [ -f "$WORK/deleted.txt" ]; then
  rm -rf "$OUT"
  mkdir -p "$OUT"
else
rm -rf "$FILES" "$OUT" "$MNT"
mkdir -p "$FILES" "$OUT" "$MNT"

echo "== making the files: $PAIRS RAW+JPEG pairs, HEIC pictures, $CLIPS clips of $CLIP_SECONDS s"
"$BUILD/bench/vellimar-bench-kinds-files" "$FILES" "$PAIRS" 7
n=0
for src in "$FILES"/heic-source-*.jpg; do
  n=$((n + 1))
  heif-enc -q 75 "$src" -o "$FILES/$(printf 'IMG_H%03d.HEIC' "$n")" >/dev/null
  rm "$src"
done
for k in $(seq 1 "$CLIPS"); do
  case $((k % 4)) in
    1) codec=(-c:v libx264 -preset ultrafast -b:v 16M -pix_fmt yuv420p); ext=MP4; flags=() ;;
    2) codec=(-c:v mjpeg -q:v 3 -pix_fmt yuvj420p); ext=MOV; flags=() ;;
    3) codec=(-c:v libx264 -preset ultrafast -b:v 16M -pix_fmt yuv420p); ext=MP4; flags=(-movflags +faststart) ;;
    0) codec=(-c:v mjpeg -q:v 3 -pix_fmt yuvj420p); ext=MOV; flags=(-movflags +faststart) ;;
  esac
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=$((200 + 50 * k))" \
    -ss "$k" -t "$CLIP_SECONDS" "${codec[@]}" -c:a aac -b:a 128k "${flags[@]}" "$FILES/$(printf 'MVI_%04d' "$k").$ext"
done

kind_of() {
  case "${1,,}" in
    *.jpg) echo jpeg ;; *.dng|*.nef) echo raw ;; *.heic) echo heic ;; *.mp4|*.mov) echo video ;; *) echo other ;;
  esac
}

# Card order: the pairs, with a picture or a clip after every few of them, as a day's shooting.
mapfile -t raws < <(cd "$FILES" && ls | grep -E '\.(DNG|NEF)$' | sort)
mapfile -t others < <(cd "$FILES" && ls | grep -E '\.(HEIC|MP4|MOV)$' | sort)
order=()
o=0
for r in "${raws[@]}"; do
  order+=("$r" "${r%.*}.JPG")
  if [ $o -lt ${#others[@]} ]; then order+=("${others[$o]}"); o=$((o + 1)); fi
done
while [ $o -lt ${#others[@]} ]; do order+=("${others[$o]}"); o=$((o + 1)); done

total=$(du -sb "$FILES" | awk '{ print $1 }')
size_mib=$(( (total * 2) / 1048576 + 64 ))
echo "== exFAT card of $size_mib MiB, 128 KiB clusters, $(( ${#order[@]} )) files"
rm -f "$CARD"
truncate -s "${size_mib}M" "$CARD"
mkfs.exfat -c 128K -L CAMERA "$CARD" >/dev/null
LOOP=$($SUDO losetup --find --show "$CARD")
$SUDO mount.exfat-fuse "$LOOP" "$MNT"
mkdir -p "$MNT/DCIM/100CAMERA"
for f in "${order[@]}"; do cp "$FILES/$f" "$MNT/DCIM/100CAMERA/$f"; done
sync
: > "$WORK/deleted.txt"
i=0
for f in "${order[@]}"; do
  if [ $((i % 2)) -eq 0 ]; then
    rm "$MNT/DCIM/100CAMERA/$f"
    echo "$(sha256sum < "$FILES/$f" | cut -c1-64) $(kind_of "$f") $f" >> "$WORK/deleted.txt"
  fi
  i=$((i + 1))
done
sync
fusermount -u "$MNT" 2>/dev/null || $SUDO umount "$MNT"
$SUDO losetup -d "$LOOP"
LOOP=""
fi

# Runs a tool under /usr/bin/time: wall seconds and peak resident set size (KiB).
measure() { # name, command...
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$WORK/$name.time" "$@" >"$WORK/$name.log" 2>&1 || true
}

# Deleted files of each kind that a tool's output folder holds byte for byte.
count() { # folder
  find "$1" -type f -exec sha256sum {} + 2>/dev/null | cut -c1-64 | sort -u >"$WORK/got.txt"
  for kind in jpeg raw heic video; do
    awk -v k="$kind" '$2 == k { print $1 }' "$WORK/deleted.txt" | sort -u >"$WORK/want.txt"
    printf '%s/%s ' "$(comm -12 "$WORK/want.txt" "$WORK/got.txt" | wc -l)" "$(wc -l <"$WORK/want.txt")"
  done
}

echo "== running the tools"
measure quick "$CLI" --mode quick "$CARD" "$OUT/quick"
measure deep "$CLI" --mode deep "$CARD" "$OUT/deep"
measure tsk tsk_recover "$CARD" "$OUT/tsk"
mkdir -p "$OUT/photorec"
measure photorec photorec /log /d "$OUT/photorec/recup" /cmd "$CARD" \
  partition_none,fileopt,everything,disable,jpg,enable,mov,enable,tif,enable,raf,enable,rw2,enable,wholespace,search

printf '\n%-22s %8s %8s %8s %8s %9s %9s %7s\n' tool jpeg raw heic video "wall s" "peak MiB" files
for name in quick deep tsk photorec; do
  read -r wall rss <"$WORK/$name.time"
  folder="$OUT/$name"
  mkdir -p "$folder"
  files=$(find "$folder" -type f ! -name report.xml 2>/dev/null | wc -l)
  read -r j r h v <<<"$(count "$folder")"
  case $name in
    quick) label="vellimar quick" ;; deep) label="vellimar deep" ;; tsk) label="tsk_recover" ;; *) label="photorec" ;;
  esac
  printf '%-22s %8s %8s %8s %8s %9s %9s %7s\n' "$label" "$j" "$r" "$h" "$v" "$wall" "$((rss / 1024))" "$files"
  echo "$name $wall $j $r $h $v" >>"$WORK/summary.txt.$$"
done
deep_wall=$(awk '$1 == "deep" { print $2 }' "$WORK/summary.txt.$$")
pr_wall=$(awk '$1 == "photorec" { print $2 }' "$WORK/summary.txt.$$")
echo
awk -v d="$deep_wall" -v p="$pr_wall" 'BEGIN { printf "deep / photorec wall time: %.2f (target at most 0.6)\n", d / p }'
awk '$1 == "deep" { for (i = 3; i <= 6; i++) { split($i, a, "/"); deep[i] = a[1] } }
     $1 == "photorec" { for (i = 3; i <= 6; i++) { split($i, a, "/"); pr[i] = a[1] } }
     $1 == "quick" { for (i = 3; i <= 6; i++) { split($i, a, "/"); if (a[1] != a[2]) qmiss = 1 } }
     END { split("jpeg raw heic video", k, " ");
           for (i = 3; i <= 6; i++) {
             verdict = "NOT met"
             if (deep[i] >= pr[i]) verdict = "met"
             printf "deep %s: %d, photorec %d: %s\n", k[i - 2], deep[i], pr[i], verdict
           }
           verdict = "met"
           if (qmiss) verdict = "NOT met"
           print "quick scan, every deleted file whose entry remains: " verdict }' "$WORK/summary.txt.$$"
rm -f "$WORK/summary.txt.$$"
