#!/usr/bin/env bash
# Photos in pieces on cards filled the way a camera fills them (bench/camera_card.py): FAT32 cards
# written by mtools and exFAT cards written by exfat-fuse, with 4, 16 and 32 KiB clusters and
# several seeds; a per-photo table of the intact deleted photos in pieces, what each scan brought
# back byte-identical and why it missed the others (the reason the engine logged).
#
#   bench/camera.sh [WORKDIR]     (default: /tmp/vellimar-bench-camera; about 3 GB free; root, for
#                                  the loop device and FUSE mount of the exFAT cards)
#   SEEDS=1,2 CLUSTERS=4,16,32 FS=fat32,exfat POOL=110 FILL_MIB=100 ROUNDS=6 bench/camera.sh
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK="$(mkdir -p "${1:-/tmp/vellimar-bench-camera}" && cd "${1:-/tmp/vellimar-bench-camera}" && pwd)"
BUILD="${BUILD:-$WORK/build}"

need=()
command -v cjpeg >/dev/null || need+=(libjpeg-turbo-progs)
command -v exiftool >/dev/null || need+=(libimage-exiftool-perl)
command -v convert >/dev/null || need+=(imagemagick)
command -v mcopy >/dev/null || need+=(mtools)
command -v mkfs.fat >/dev/null || need+=(dosfstools)
command -v mkfs.exfat >/dev/null || need+=(exfatprogs)
command -v mount.exfat-fuse >/dev/null || need+=(exfat-fuse)
if [ "${#need[@]}" -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

echo "== building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIMAR_BUILD_GUI=OFF \
  -DVELLIMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target vellimar-cli -j2 >/dev/null

echo "== cards (load $(cut -d' ' -f1-3 /proc/loadavg))"
python3 "$ROOT/bench/camera_card.py" --cli "$BUILD/cli/vellimar-cli" --work "$WORK" \
  --seeds "${SEEDS:-1,2}" --clusters "${CLUSTERS:-4,16,32}" --fs "${FS:-fat32,exfat}" --pool "${POOL:-110}" \
  --fill-mib "${FILL_MIB:-100}" --rounds "${ROUNDS:-6}" $([ "${KEEP_CARDS:-0}" = 1 ] && echo --keep)
echo "Load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
