#!/usr/bin/env bash
# Failing cards in a card reader, and the tools a person would try side by side.
#
#   bench/failing.sh [WORKDIR]        (default: /tmp/vellimar-failing; root; about 2 GB free there)
#
# Makes a FAT32 card (mkfs.fat, mtools; 4 KiB clusters) and an exFAT card (mkfs.exfat, exfat-fuse on
# a loop device) holding the same 30 deleted camera photos (vellimar-bench-card's), and serves each
# through the failing card of the tests (vellimar-faultfs: FUSE, one request at a time, MBPS MB/s,
# DELAY_MS per failing request) under a read-only loop device (tests/fixtures/faultcard.sh), one
# fresh card reader per run. Cases:
#   fat      one bad sector in the FAT (FAT #1 on FAT32), where the photos' entries lie
#   photos   6 bad sectors, in the middle of 6 deleted photos
#   scatter  200 bad sectors scattered over the data area (seeded)
#   weak     6 weak sectors in the middle of 6 photos, each reading on its 3rd request
#   gone     no bad sector, but the card gives out after GONE_MB MB at every insertion: three
#            insertions, each tool run three times into one folder
# Tools: vellimar-cli --mode deep; vellimar-cli --mode quick-then-deep; ddrescue -d to an image with
# its map (three times with one map in "gone"), then vellimar-cli --mode quick-then-deep on the
# image; photorec on the device (the whole device, JPEG only, no questions).
# Columns: photos back byte-identical (sha256) against the ceiling (photos none of whose own bytes
# lie on a bad sector, from where each photo lies on the card), photos saved more than once, the
# requests each bad (or weak) sector got (max and mean, from the card's log), the card's failed
# requests, wall time, and the wall time at 2 s per failure (wall + failed x (2 s - DELAY_MS)).
# MBPS (default 40), DELAY_MS (default 2000), GONE_MB (default 40), RUN_TIMEOUT (seconds a run may
# take before it is stopped with SIGINT, default 3600), CASES and FS (subsets, e.g. CASES="fat
# photos" FS=fat32), TOOLS (default "deep qdeep ddrescue photorec"); KEEP_CARDS=1 keeps the cards.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK="$(mkdir -p "${1:-/tmp/vellimar-failing}" && cd "${1:-/tmp/vellimar-failing}" && pwd)"
BUILD="${BUILD:-$WORK/build}"
MBPS=${MBPS:-40}
DELAY_MS=${DELAY_MS:-2000}
GONE_MB=${GONE_MB:-40}
RUN_TIMEOUT=${RUN_TIMEOUT:-3600}
CASES=${CASES:-fat photos scatter weak gone}
FS=${FS:-fat32 exfat}
TOOLS=${TOOLS:-deep qdeep ddrescue photorec}
COUNT=64 # vellimar-bench-card's photos, seed 3: 30 of them deleted
if [ "$(id -u)" -ne 0 ]; then
  echo "failing: needs root (loop devices, FUSE)" >&2
  exit 1
fi

need=()
command -v photorec >/dev/null || need+=(testdisk)
command -v ddrescue >/dev/null || need+=(gddrescue)
command -v mcopy >/dev/null || need+=(mtools)
command -v mkfs.fat >/dev/null || need+=(dosfstools)
command -v mkfs.exfat >/dev/null || need+=(exfatprogs)
command -v mount.exfat-fuse >/dev/null || need+=(exfat-fuse)
command -v fusermount3 >/dev/null || need+=(fuse3)
pkg-config --exists fuse3 2>/dev/null || need+=(libfuse3-dev)
command -v python3 >/dev/null || need+=(python3)
command -v pkg-config >/dev/null || need+=(pkg-config)
if [ "${#need[@]}" -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
[ -c /dev/fuse ] || { echo "failing: /dev/fuse is missing" >&2; exit 1; }

echo "== building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIMAR_BUILD_GUI=OFF \
  -DVELLIMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target vellimar-cli vellimar-bench-card vellimar-faultfs -j2 >/dev/null
CLI="${CLI:-$BUILD/cli/vellimar-cli}"
export FAULTFS="$BUILD/tests/fixtures/vellimar-faultfs"
READER="$ROOT/tests/fixtures/faultcard.sh"
CARDS="$WORK/cards" PHOTOS="$WORK/photos" LOGS="$WORK/logs" R="$WORK/reader"
LOOP="" MNT="$WORK/mnt"
cleanup() {
  bash "$READER" down "$R" 2>/dev/null || true
  if [ -n "$LOOP" ]; then
    fusermount -u "$MNT" 2>/dev/null || umount "$MNT" 2>/dev/null || true
    losetup -d "$LOOP" 2>/dev/null || true
  fi
  [ "${KEEP_CARDS:-0}" = 1 ] || rm -rf "$CARDS" "$PHOTOS" "$WORK/out" "$WORK/rescued.img" "$WORK/rescued.map"
}
trap cleanup EXIT
mkdir -p "$CARDS" "$LOGS"

echo "== making the cards"
rm -rf "$PHOTOS"
"$BUILD/bench/vellimar-bench-card" --out "$CARDS/gen.img" --photos "$PHOTOS" --size-mib 2100 --count "$COUNT" \
  --seed 3 >/dev/null
rm -f "$CARDS/gen.img"
photos_mib=$(du -sm "$PHOTOS/deleted" | awk '{ print $1 }')
card_mib=$((photos_mib * 2 + 64))
[ "$card_mib" -ge 320 ] || card_mib=320
if [[ " $FS " == *" fat32 "* ]]; then
  rm -f "$CARDS/fat32.img"
  mkfs.fat -C "$CARDS/fat32.img" $((card_mib * 1024)) -F 32 -s 8 >/dev/null
  mmd -i "$CARDS/fat32.img" ::DCIM
  mmd -i "$CARDS/fat32.img" ::DCIM/100PHOTO
  mcopy -i "$CARDS/fat32.img" "$PHOTOS"/deleted/* ::DCIM/100PHOTO/
  mdel -i "$CARDS/fat32.img" '::DCIM/100PHOTO/*'
fi
if [[ " $FS " == *" exfat "* ]]; then
  rm -f "$CARDS/exfat.img"
  truncate -s "${card_mib}M" "$CARDS/exfat.img"
  mkfs.exfat "$CARDS/exfat.img" >/dev/null
  mkdir -p "$MNT"
  LOOP=$(losetup --find --show "$CARDS/exfat.img")
  mount.exfat-fuse "$LOOP" "$MNT"
  mkdir -p "$MNT/DCIM/100PHOTO"
  cp "$PHOTOS"/deleted/* "$MNT/DCIM/100PHOTO/"
  sync
  rm "$MNT"/DCIM/100PHOTO/*
  sync
  fusermount -u "$MNT" 2>/dev/null || umount "$MNT"
  losetup -d "$LOOP"
  LOOP=""
fi
(cd "$PHOTOS/deleted" && sha256sum -- *) | awk '{ print $1 }' | sort -u >"$WORK/deleted.sha256"
deleted=$(wc -l <"$WORK/deleted.sha256")

# Where each photo lies (its own bytes, in sectors), the sectors of the card's tables, and the bad
# sectors of each case. Every photo must be found whole in one piece, or the ceiling is not known.
layout() { # FS IMAGE -> WORK/FS.layout ("name first last"), WORK/FS.CASE.faults (faultfs options)
  python3 - "$1" "$2" "$PHOTOS/deleted" "$WORK" <<'EOF'
import os, random, struct, sys
fs, image, folder, work = sys.argv[1:5]
card = open(image, "rb").read()
sectors = len(card) // 512
if fs == "fat32":
    reserved, = struct.unpack_from("<H", card, 14)
    fat_sectors, = struct.unpack_from("<I", card, 36)
    spc = card[13]
    fat_start, data_start = reserved, reserved + card[16] * fat_sectors
    cluster_sectors = spc
else:
    fat_start, fat_sectors, data_start = struct.unpack_from("<III", card, 80)
    cluster_sectors = 1 << card[109]
rows = []
for name in sorted(os.listdir(folder)):
    photo = open(os.path.join(folder, name), "rb").read()
    at = card.find(photo[:65536])
    while at >= 0 and card[at:at + len(photo)] != photo:
        at = card.find(photo[:65536], at + 1)
    if at < 0 or at % 512:
        sys.exit(f"failing: {name} does not lie in one piece on the {fs} card")
    rows.append((at // 512, (at + len(photo) - 1) // 512, name))
rows.sort()
with open(f"{work}/{fs}.layout", "w") as out:
    for first, last, name in rows:
        out.write(f"{name} {first} {last}\n")
def write(case, args):
    with open(f"{work}/{fs}.{case}.faults", "w") as out:
        out.write(" ".join(args) + "\n")
# The FAT sector that holds the entry of the first photo's first cluster.
first_cluster = (rows[0][0] - data_start) // cluster_sectors + 2
write("fat", ["--fail", str(fat_start + first_cluster * 4 // 512)])
middle = lambda r: (r[0] + r[1]) // 2
write("photos", [a for r in rows[4::5][:6] for a in ("--fail", str(middle(r)))])
rng = random.Random(35)
scatter = sorted(rng.sample(range(data_start, sectors), 200))
with open(f"{work}/{fs}.scatter.list", "w") as out:
    out.write("".join(f"{s}\n" for s in scatter))
write("scatter", ["--fail-list", f"{work}/{fs}.scatter.list"])
write("weak", [a for r in rows[2::5][:6] for a in ("--weak", f"{middle(r)}:3")])
write("gone", [])
EOF
}

# The photos none of whose own bytes lie on a failing sector of CASE (weak sectors read in the end).
ceiling() { # FS CASE
  local fs=$1 case=$2
  python3 - "$WORK/$fs.layout" "$WORK/$fs.$case.faults" <<'EOF'
import sys
rows = [l.split() for l in open(sys.argv[1])]
args = open(sys.argv[2]).read().split()
bad = []
for option, value in zip(args[::2], args[1::2]):
    if option == "--fail":
        bad.append(int(value))
    elif option == "--fail-list":
        bad += [int(l) for l in open(value) if l.strip()]
print(sum(1 for _, first, last in rows if not any(int(first) <= b <= int(last) for b in bad)))
EOF
}

# The photos in a folder: byte-identical ones, and those found more than once.
identical() { find "$1" -type f -print0 | xargs -0 -r sha256sum | awk '{ print $1 }' | sort | uniq | comm -12 - "$WORK/deleted.sha256" | wc -l; }
twice() { find "$1" -type f -print0 | xargs -0 -r sha256sum | awk '{ print $1 }' | sort | uniq -d | comm -12 - "$WORK/deleted.sha256" | wc -l; }

now() { date +%s.%N; }
# A run of COMMAND... with the card in a fresh reader (DEV in the command stands for its device);
# adds the card's log to the run's totals: failed requests and each bad sector's requests.
FAILED=0 GONE=0 WALL=0 STOPPED=""
declare -A BAD_REQUESTS
insert() { # FS CASE NAME COMMAND...
  local fs=$1 case=$2 name=$3 dev a b status=0
  shift 3
  # shellcheck disable=SC2046
  dev=$(bash "$READER" up "$R" "$CARDS/$fs.img" --mbps "$MBPS" --delay-ms "$DELAY_MS" \
    $([ "$case" != gone ] || echo --gone-after $((GONE_MB * 1000000))) $(cat "$WORK/$fs.$case.faults"))
  local cmd=("${@//DEV/$dev}")
  a=$(now)
  # In the output folder: photorec leaves its session file where it runs.
  (cd "$WORK/out" && timeout --signal=INT --kill-after=60 "$RUN_TIMEOUT" "${cmd[@]}") >>"$LOGS/$fs-$case-$name.log" 2>&1 ||
    status=$?
  b=$(now)
  [ "$status" != 124 ] || STOPPED=" (stopped)"
  bash "$READER" down "$R"
  cp "$R/requests.log" "$LOGS/$fs-$case-$name.requests"
  WALL=$(awk "BEGIN { print $WALL + $b - $a }")
  # A card that gives out fails at once, from the request it gave out at; only the others take
  # their delay.
  FAILED=$((FAILED + $(awk '$1 == "failed" { f = $2 } $1 == "while_gone" { w = $2 } $1 == "gone" { g = $2 }
    END { print f - w - g }' "$R/requests.log")))
  GONE=$((GONE + $(awk '$1 == "while_gone" { w = $2 } $1 == "gone" { g = $2 } END { print w + g }' "$R/requests.log")))
  local s n
  while read -r s n; do BAD_REQUESTS[$s]=$(( ${BAD_REQUESTS[$s]:-0} + n )); done \
    < <(awk '$1 == "bad" { print $2, $3 }' "$R/requests.log")
}
fresh() { FAILED=0 GONE=0 WALL=0 STOPPED=""; BAD_REQUESTS=(); rm -rf "$WORK/out"; mkdir -p "$WORK/out"; }
row() { # FS CASE TOOL
  local most=- mean=- s total=0 n=0 est
  for s in "${!BAD_REQUESTS[@]}"; do
    n=$((n + 1)); total=$((total + BAD_REQUESTS[$s]))
    [ "$most" != - ] && [ "$most" -ge "${BAD_REQUESTS[$s]}" ] || most=${BAD_REQUESTS[$s]}
  done
  [ "$n" = 0 ] || mean=$(awk "BEGIN { printf \"%.1f\", $total / $n }")
  est=$(awk "BEGIN { printf \"%.0f\", $WALL + $FAILED * (2000 - $DELAY_MS) / 1000 }")
  printf '| %s | %s | %s | %s/%s | %s | %s | %s | %s | %s | %.0f s%s | %s s |\n' "$1" "$2" "$3" \
    "$(identical "$WORK/out")" "$CEILING" "$(twice "$WORK/out")" "$most" "$mean" "$FAILED" "$GONE" "$WALL" "$STOPPED" \
    "$est" |
    tee -a "$WORK/table.md"
}

runs() { [ "$1" = gone ] && echo 3 || echo 1; }
for fs in $FS; do
  layout "$fs" "$CARDS/$fs.img"
done
{
  echo
  echo "$deleted deleted photos on each card; ${MBPS} MB/s, ${DELAY_MS} ms per failing request, gone after ${GONE_MB} MB"
  echo
  echo "| card | case | tool | photos back / ceiling | saved twice | requests per bad sector, max | mean | failed requests | failed after it gave out | wall | wall at 2 s per failure |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
} | tee "$WORK/table.md"
for fs in $FS; do
  for case in $CASES; do
    CEILING=$(ceiling "$fs" "$case")
    for tool in $TOOLS; do
      rm -f "$LOGS/$fs-$case-$tool".*
      fresh
      for i in $(seq "$(runs "$case")"); do
        case $tool in
          deep) insert "$fs" "$case" deep "$CLI" --quiet --mode deep DEV "$WORK/out/restored" ;;
          qdeep) insert "$fs" "$case" qdeep "$CLI" --quiet --mode quick-then-deep DEV "$WORK/out/restored" ;;
          ddrescue)
            [ "$i" != 1 ] || rm -f "$WORK/rescued.img" "$WORK/rescued.map"
            # A card that gives out: ddrescue stops at its second failed read, as its user stops it
            # when the reader goes dark (left running, it scrapes the rest of the card sector by
            # sector, marks it all bad and reads nothing at the next insertion).
            # shellcheck disable=SC2046
            insert "$fs" "$case" ddrescue ddrescue -d -q $([ "$case" != gone ] || echo -X1) DEV "$WORK/rescued.img" \
              "$WORK/rescued.map" ;;
          photorec)
            insert "$fs" "$case" photorec photorec /log /d "$WORK/out/recup" /cmd DEV \
              partition_none,fileopt,everything,disable,jpg,enable,search ;;
        esac
      done
      if [ "$tool" = ddrescue ]; then
        a=$(now)
        "$CLI" --quiet --mode quick-then-deep "$WORK/rescued.img" "$WORK/out/restored" \
          >>"$LOGS/$fs-$case-ddrescue.log" 2>&1 || true
        b=$(now)
        WALL=$(awk "BEGIN { print $WALL + $b - $a }")
      fi
      row "$fs" "$case" "$(case $tool in deep) echo "vellimar-cli deep" ;; qdeep) echo "vellimar-cli quick-then-deep" ;;
        ddrescue) echo "ddrescue + vellimar-cli" ;; photorec) echo photorec ;; esac)"
    done
  done
done
echo "== the table is in $WORK/table.md, each run's output and the card's log in $LOGS"
