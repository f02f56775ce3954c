# Reads at a card's own speed: a read-only loop device over a card image whose reads the block I/O
# controller limits, for the process (and its children) that a run starts. Sourced by run.sh.
#
#   throttle_setup IMAGE        -> 0 and THROTTLE_DEV (/dev/loopN), or 1 and THROTTLE_WHY
#   throttle_run BPS LOG CMD... -> runs CMD limited to BPS bytes a second, the device's cache
#                                  dropped first; sets THROTTLE_WALL (s), THROTTLE_CPU (user + system
#                                  s, from /usr/bin/time) and THROTTLE_SERVED (bytes)
#   throttle_teardown
#
# cgroup v1: a child of the blkio hierarchy, blkio.throttle.read_bps_device "MAJ:MIN BPS", bytes
# from blkio.throttle.io_service_bytes. cgroup v2: a child with io.max "MAJ:MIN rbps=BPS", bytes from
# the rbytes of io.stat. The loop device reads its image with direct I/O where the image's file
# system allows it, so only the loop device's own cache is in play; the image's cache is dropped
# as well.

THROTTLE_DEV="" THROTTLE_WHY="" THROTTLE_KIND="" THROTTLE_GROUP="" THROTTLE_MM="" THROTTLE_IMAGE=""

throttle_setup() {
  local image=$1 v2root=""
  THROTTLE_IMAGE=$image
  if [ "$(id -u)" -ne 0 ]; then
    THROTTLE_WHY="not root (loop devices and control groups need root)"
    return 1
  fi
  if [ -w /sys/fs/cgroup/blkio/cgroup.procs ] && [ -e /sys/fs/cgroup/blkio/blkio.throttle.read_bps_device ]; then
    THROTTLE_KIND=v1
    THROTTLE_GROUP=/sys/fs/cgroup/blkio/vellimar-bench-$$
  else
    for v2root in /sys/fs/cgroup /sys/fs/cgroup/unified; do
      if [ -r "$v2root/cgroup.controllers" ] && grep -qw io "$v2root/cgroup.controllers"; then
        THROTTLE_KIND=v2
        THROTTLE_GROUP=$v2root/vellimar-bench-$$
        grep -qw io "$v2root/cgroup.subtree_control" 2>/dev/null ||
          echo +io >"$v2root/cgroup.subtree_control" 2>/dev/null || true
        break
      fi
    done
  fi
  if [ -z "$THROTTLE_KIND" ]; then
    THROTTLE_WHY="no block I/O controller (neither cgroup v1 blkio nor cgroup v2 io)"
    return 1
  fi
  if ! command -v losetup >/dev/null || [ ! -e /dev/loop-control ]; then
    THROTTLE_WHY="no loop devices"
    return 1
  fi
  THROTTLE_DEV=$(losetup --find --show --read-only --direct-io=on "$image" 2>/dev/null) ||
    THROTTLE_DEV=$(losetup --find --show --read-only "$image" 2>/dev/null) || {
    THROTTLE_WHY="losetup could not attach $image"
    THROTTLE_DEV=""
    return 1
  }
  THROTTLE_MM=$(lsblk -dno MAJ:MIN "$THROTTLE_DEV" | tr -d ' ')
  if ! mkdir -p "$THROTTLE_GROUP" 2>/dev/null; then
    THROTTLE_WHY="cannot make the control group $THROTTLE_GROUP"
    throttle_teardown
    return 1
  fi
  # The controller of v2 takes a child only when the parent hands io down to it.
  if [ "$THROTTLE_KIND" = v2 ] && [ ! -e "$THROTTLE_GROUP/io.max" ]; then
    THROTTLE_WHY="the io controller is not enabled for $THROTTLE_GROUP"
    throttle_teardown
    return 1
  fi
  return 0
}

throttle_served_now() {
  if [ "$THROTTLE_KIND" = v1 ]; then
    awk -v d="$THROTTLE_MM" '$1 == d && $2 == "Read" { n = $3 } END { printf "%.0f\n", n }' \
      "$THROTTLE_GROUP/blkio.throttle.io_service_bytes"
  else
    awk -v d="$THROTTLE_MM" '$1 == d { for (i = 2; i <= NF; i++) if ($i ~ /^rbytes=/) { sub(/^rbytes=/, "", $i); n = $i } }
      END { printf "%.0f\n", n }' "$THROTTLE_GROUP/io.stat"
  fi
}

# Nothing of the card may be served from memory: the loop device's buffers and the image's pages go.
throttle_drop_cache() {
  sync
  blockdev --flushbufs "$THROTTLE_DEV"
  dd if="$THROTTLE_IMAGE" iflag=nocache count=0 status=none 2>/dev/null || true
  dd if="$THROTTLE_DEV" iflag=nocache count=0 status=none 2>/dev/null || true
}

throttle_run() {
  local bps=$1 log=$2 before after a b
  shift 2
  if [ "$THROTTLE_KIND" = v1 ]; then
    echo "$THROTTLE_MM $bps" >"$THROTTLE_GROUP/blkio.throttle.read_bps_device"
  else
    echo "$THROTTLE_MM rbps=$bps" >"$THROTTLE_GROUP/io.max"
  fi
  throttle_drop_cache
  before=$(throttle_served_now)
  a=$(date +%s.%N)
  # The shell moves itself into the group and then becomes the command: every read it and its
  # children make is limited and counted.
  sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec /usr/bin/time -f "%U %S" -o "$0" "$@"' "$log.cpu" \
    "$THROTTLE_GROUP" "$@" >"$log" 2>&1 || {
    local rc=$?
    # vellimar-cli ends with 1 when the scan found nothing or some photos only partly.
    [ "$rc" -eq 1 ] || { echo "bench: $* failed ($rc); see $log" >&2; return 1; }
  }
  b=$(date +%s.%N)
  after=$(throttle_served_now)
  THROTTLE_WALL=$(awk "BEGIN{printf \"%.2f\", $b-$a}")
  THROTTLE_CPU=$(awk '/^[0-9.]+ [0-9.]+$/ { c = $1 + $2 } END { printf "%.2f", c }' "$log.cpu")
  THROTTLE_SERVED=$((after - before))
}

throttle_teardown() {
  if [ -n "$THROTTLE_GROUP" ] && [ -d "$THROTTLE_GROUP" ]; then
    rmdir "$THROTTLE_GROUP" 2>/dev/null || true
  fi
  if [ -n "$THROTTLE_DEV" ]; then
    losetup -d "$THROTTLE_DEV" 2>/dev/null || true
    THROTTLE_DEV=""
  fi
}
