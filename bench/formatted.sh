#!/usr/bin/env bash
# Formatted cards of camera folders, and the tools side by side (bench/formatted_card.py).
#
#   bench/formatted.sh [WORKDIR]   (default: /tmp/vellimar-formatted; about 2 GB free; root, for the
#                                   loop device and FUSE mount of the exFAT card)
#   COUNT=100 FS=fat32,exfat,fat16 TOOLS=vellimar,tsk,photorec bench/formatted.sh
#
# Writes about COUNT camera photos with names and dates into DCIM/100CANON, 101CANON, 102CANON
# (FAT32 and FAT16: mkfs.fat and mtools; exFAT: mkfs.exfat and exfat-fuse on a loop device), formats
# each card again the way cameras and computers do (the same geometry, another cluster size, the
# data start moved by half an old cluster), checks that the old folder entries survived, and runs
# vellimar-cli (quick, deep, quick-then-deep), tsk_recover -e, photorec (whole partition) and
# photorec's FAT unformat pass on each. See bench/README.md.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK="$(mkdir -p "${1:-/tmp/vellimar-formatted}" && cd "${1:-/tmp/vellimar-formatted}" && pwd)"
BUILD="${BUILD:-$WORK/build}"
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/formatted.sh needs root (a loop device and a FUSE mount for the exFAT card)" >&2
  exit 2
fi

need=()
command -v cjpeg >/dev/null || need+=(libjpeg-turbo-progs)
command -v exiftool >/dev/null || need+=(libimage-exiftool-perl)
command -v convert >/dev/null || need+=(imagemagick)
command -v mcopy >/dev/null || need+=(mtools)
command -v mkfs.fat >/dev/null || need+=(dosfstools)
command -v mkfs.exfat >/dev/null || need+=(exfatprogs)
command -v mount.exfat-fuse >/dev/null || need+=(exfat-fuse)
command -v photorec >/dev/null || need+=(testdisk)
command -v tsk_recover >/dev/null || need+=(sleuthkit)
if [ "${#need[@]}" -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

CLI="${CLI:-}"
if [ -z "$CLI" ]; then
  echo "== building (Release) in $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIMAR_BUILD_GUI=OFF \
    -DVELLIMAR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target vellimar-cli -j2 >/dev/null
  CLI="$BUILD/cli/vellimar-cli"
fi

echo "== cards (load $(cut -d' ' -f1-3 /proc/loadavg))"
python3 "$ROOT/bench/formatted_card.py" --cli "$CLI" --work "$WORK" --count "${COUNT:-100}" \
  --fs "${FS:-fat32,exfat,fat16}" --tools "${TOOLS:-}" $([ "${KEEP_CARDS:-0}" = 1 ] && echo --keep)
echo "Load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
