#!/usr/bin/env bash
# A photographer's card: every kind of file side by side with the peer tools.
#
#   bench/kinds.sh [WORKDIR]      (default: /tmp/vellimar-bench-kinds; needs about 5 GB free there)
#
# Makes an exFAT card with 128 KiB clusters (mkfs.exfat, files copied through exfat-fuse) holding
# RAW+JPEG pairs as cameras lay them out (DNG and NEF with 24 MB of raw data and a preview), HEIC
# pictures with their thumbnails as phones write them (heif-enc -t), and clips of camera sizes
# (ffmpeg: 1080p x264 MP4 at 40 and 24 Mbit/s, 720p MJPEG MOV; the movie header after the media
# and, with faststart, before it; 20 to 250 MB, a few seconds encoded and then repeated by
# ffmpeg's muxer to the clip's length), and deletes every other file (three of the five clips).
# Then runs, one after the other on the same image: the companion's quick and deep scans,
# tsk_recover (sleuthkit; deleted files by name) and photorec (testdisk; its JPEG, MOV/MP4/HEIC,
# TIFF-RAW, RAF and RW2 families over the whole volume: photorec 7.1 searches no free space of an
# exFAT volume, it finds nothing there), each RUNS times (3), and prints for each tool the deleted
# files it brought back byte-identical (sha256) per kind, its median wall time with that run's CPU
# time (user + system), its peak memory and the load average when it ran. Then, kind by kind, the
# deep scan with `--kinds` that kind beside photorec with that kind's families alone.
# PAIRS (12) sizes the card; KEEP_CARDS=1 keeps the image and the files; REUSE=1 runs the tools
# again on a kept card; COLD=1 drops the image from the page cache before every run; CLI=FILE runs
# another build of the companion (a baseline).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK="$(mkdir -p "${1:-/tmp/vellimar-bench-kinds}" && cd "${1:-/tmp/vellimar-bench-kinds}" && pwd)"
BUILD="$WORK/build"
PAIRS=${PAIRS:-12}
RUNS=${RUNS:-3}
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
CLI="${CLI:-$BUILD/cli/vellimar-cli}" # CLI=FILE measures another build of the companion (a baseline)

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

echo "== making the files: $PAIRS RAW+JPEG pairs, HEIC pictures, 5 clips"
"$BUILD/bench/vellimar-bench-kinds-files" "$FILES" "$PAIRS" 7
n=0
for src in "$FILES"/heic-source-*.jpg; do
  n=$((n + 1))
  heif-enc -q 75 -t 320 "$src" -o "$FILES/$(printf 'IMG_H%03d.HEIC' "$n")" >/dev/null
  rm "$src"
done
# Clip k: codec, size, bitrate or quality, length in seconds, container, faststart. In card order
# the odd ones are deleted: a 240 MB MP4 with its movie header last, a 40 MB MOV, a 60 MB MP4 with
# faststart; the 20 MB and 30 MB clips between them stay.
clips=(
  "x264 1920x1080 40M 48 MP4 no"
  "mjpeg 1280x720 3 13 MOV yes"
  "mjpeg 1280x720 3 26 MOV no"
  "x264 1920x1080 24M 10 MP4 no"
  "x264 1920x1080 24M 20 MP4 yes"
)
k=0
for plan in "${clips[@]}"; do
  k=$((k + 1))
  read -r codec size rate seconds ext faststart <<<"$plan"
  case $codec in
    x264) vcodec=(-c:v libx264 -preset ultrafast -b:v "$rate" -maxrate "$rate" -bufsize "$rate" -pix_fmt yuv420p) ;;
    *) vcodec=(-c:v mjpeg -q:v "$rate" -pix_fmt yuvj420p) ;;
  esac
  flags=()
  [ "$faststart" = yes ] && flags=(-movflags +faststart)
  # Four seconds encoded, then repeated by the muxer to the clip's length, as a camera writes it.
  piece="$WORK/piece.$ext"
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" -f lavfi -i "sine=frequency=$((200 + 50 * k))" \
    -ss "$k" -t 4 "${vcodec[@]}" -c:a aac -b:a 128k "$piece"
  ffmpeg -v error -y -stream_loop -1 -i "$piece" -t "$seconds" -c copy "${flags[@]}" \
    "$FILES/$(printf 'MVI_%04d' "$k").$ext"
  rm -f "$piece"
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

# Runs a tool RUNS times into a fresh folder under /usr/bin/time, and keeps the run of median wall
# time: "wall cpu peak_kib load" in WORK/NAME.time (load: the one-minute load average before it).
measure() { # name, folder, command...
  local name=$1 folder=$2 runs=$RUNS
  shift 2
  : >"$WORK/$name.runs"
  for _ in $(seq 1 "$runs"); do
    rm -rf "$folder"
    local load
    # COLD=1: the image's pages dropped from the page cache first (its own pages only), so that
    # every tool reads the card from the disk.
    if [ "${COLD:-0}" = 1 ]; then sync; dd if="$CARD" iflag=nocache count=0 status=none; fi
    load=$(cut -d' ' -f1 /proc/loadavg)
    /usr/bin/time -f "%e %U %S %M" -o "$WORK/$name.one" "$@" >"$WORK/$name.log" 2>&1 || true
    awk -v l="$load" '{ printf "%s %.2f %s %s\n", $1, $2 + $3, $4, l }' "$WORK/$name.one" >>"$WORK/$name.runs"
  done
  sort -n "$WORK/$name.runs" | awk -v n="$runs" 'NR == int((n + 1) / 2)' >"$WORK/$name.time"
}

# Deleted files of each kind that a tool's output folder holds byte for byte.
count() { # folder
  find "$1" -type f -exec sha256sum {} + 2>/dev/null | cut -c1-64 | sort -u >"$WORK/got.txt"
  for kind in jpeg raw heic video; do
    awk -v k="$kind" '$2 == k { print $1 }' "$WORK/deleted.txt" | sort -u >"$WORK/want.txt"
    printf '%s/%s ' "$(comm -12 "$WORK/want.txt" "$WORK/got.txt" | wc -l)" "$(wc -l <"$WORK/want.txt")"
  done
}

PHOTOREC_ALL=jpg,enable,mov,enable,tif,enable,raf,enable,rw2,enable
# photorec into FOLDER with its file families FAMILIES, as a command line /usr/bin/time can run.
PHOTOREC=(/bin/sh -c 'mkdir -p "$1" && cd "$1" && exec photorec /log /d "$1/recup" /cmd "$2" "partition_none,fileopt,everything,disable,$3,wholespace,search"' sh)

if [ "${COLD:-0}" = 1 ]; then cache="the image read from the disk"; else cache="the image in the page cache"; fi
echo "== running the tools ($RUNS runs each, the median kept; $cache); $(uptime)"
[ "${COLD:-0}" = 1 ] || cat "$CARD" >/dev/null
measure quick "$OUT/quick" "$CLI" --mode quick "$CARD" "$OUT/quick"
measure deep "$OUT/deep" "$CLI" --mode deep "$CARD" "$OUT/deep"
measure tsk "$OUT/tsk" tsk_recover "$CARD" "$OUT/tsk"
measure photorec "$OUT/photorec" "${PHOTOREC[@]}" "$OUT/photorec" "$CARD" "$PHOTOREC_ALL"

printf '\n%-16s %6s %6s %6s %6s %8s %7s %9s %6s %6s\n' tool jpeg raw heic video "wall s" "cpu s" "peak MiB" files load
for name in quick deep tsk photorec; do
  read -r wall cpu rss load <"$WORK/$name.time"
  folder="$OUT/$name"
  mkdir -p "$folder"
  files=$(find "$folder" -type f ! -name 'report.*' ! -name photorec.log 2>/dev/null | wc -l)
  read -r j r h v <<<"$(count "$folder")"
  case $name in
    quick) label="vellimar quick" ;; deep) label="vellimar deep" ;; tsk) label="tsk_recover" ;; *) label="photorec" ;;
  esac
  printf '%-16s %6s %6s %6s %6s %8s %7s %9s %6s %6s\n' "$label" "$j" "$r" "$h" "$v" "$wall" "$cpu" "$((rss / 1024))" "$files" "$load"
  echo "$name $wall $j $r $h $v $cpu" >>"$WORK/summary.txt.$$"
done
echo
awk '$1 == "deep" { d = $2; dc = $7 } $1 == "photorec" { p = $2; pc = $7 }
     END { printf "deep / photorec: wall %.2f, cpu %.2f (target at most 0.6): %s\n", d / p, dc / pc,
                   d / p <= 0.6 ? "met" : "NOT met" }' "$WORK/summary.txt.$$"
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

# Kind by kind: the deep scan choosing one kind beside photorec with that kind's families alone
# (its MOV family is both HEIC's and video's), RUNS times each, the median kept.
echo
echo "== kind by kind ($RUNS runs each, the median kept); $(uptime)"
printf '%-6s %14s %8s %9s %14s %8s %9s %6s %8s\n' kind "deep identical" "wall s" "peak MiB" "photorec ident" "wall s" "peak MiB" ratio target
for kind in jpeg raw heic video; do
  case $kind in
    jpeg) families=jpg,enable ;; raw) families=tif,enable,raf,enable,rw2,enable ;; *) families=mov,enable ;;
  esac
  measure "deep-$kind" "$OUT/deep-$kind" "$CLI" --mode deep --kinds "$kind" "$CARD" "$OUT/deep-$kind"
  if [ "$kind" != video ]; then
    measure "photorec-$kind" "$OUT/photorec-$kind" "${PHOTOREC[@]}" "$OUT/photorec-$kind" "$CARD" "$families"
  else
    cp "$WORK/photorec-heic.time" "$WORK/photorec-video.time"
    rm -rf "$OUT/photorec-video"
    cp -r "$OUT/photorec-heic" "$OUT/photorec-video"
  fi
  index=$(case $kind in jpeg) echo 1 ;; raw) echo 2 ;; heic) echo 3 ;; *) echo 4 ;; esac)
  dc=$(count "$OUT/deep-$kind" | cut -d' ' -f"$index")
  pc=$(count "$OUT/photorec-$kind" | cut -d' ' -f"$index")
  read -r dw _ drss _ <"$WORK/deep-$kind.time"
  read -r pw _ prss _ <"$WORK/photorec-$kind.time"
  awk -v k="$kind" -v dc="$dc" -v dw="$dw" -v dr="$((drss / 1024))" -v pc="$pc" -v pw="$pw" -v pr="$((prss / 1024))" \
    'BEGIN { split(dc, a, "/"); split(pc, b, "/"); ratio = dw / pw
             verdict = (a[1] >= b[1] && ratio <= 0.6) ? "met" : "NOT met"
             printf "%-6s %14s %8s %9s %14s %8s %9s %6.2f %8s\n", k, dc, dw, dr, pc, pw, pr, ratio, verdict }'
done
echo "targets: at least photorec's byte-identical count in at most 0.6x its wall time; $(uptime)"
