#!/usr/bin/env bash
# Holds the scans to the speed of the card and the codec, and sets them beside the peer tools.
#
#   bench/run.sh [WORKDIR]        (default: /tmp/vellimar-bench; needs about 9 GB free there)
#
# Builds Release in WORKDIR/build, makes two 2.5 GB FAT32 cards with 32 KB clusters (one with 200
# camera photos of 0.5 to 10 MB, about half of them deleted and some written around live clips; one
# whose free space holds no photo), then runs the companion's quick and deep scans on them and
# measures the limits a scan cannot beat: reading the card image sequentially (dd, from the page
# cache) and the codec alone on the same photos. On the photo card it also runs tsk_recover
# (sleuthkit; deleted files by name) beside the quick scan and photorec (testdisk; free space only,
# JPEG only, command mode) beside the deep scan, and counts for each the photos it brought back
# byte-identical (sha256 against the deleted photos the card was made from). Then the same four
# tools read the photo card at 40 and 90 MB/s through a throttled loop device (bench/throttle.sh),
# with the bytes the device served against those each scan must read. Prints the tables; the card
# images are removed at the end (KEEP_CARDS=1 keeps them).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WORK="$(mkdir -p "${1:-/tmp/vellimar-bench}" && cd "${1:-/tmp/vellimar-bench}" && pwd)"
BUILD="${BUILD:-$WORK/build}" # BUILD=DIR builds there instead
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

need=()
[ -x /usr/bin/time ] || need+=(time)
command -v photorec >/dev/null || need+=(testdisk)
command -v tsk_recover >/dev/null || need+=(sleuthkit)
if [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
for tool in cmake ninja dd awk sha256sum photorec tsk_recover taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

free_kb=$(df -Pk "$WORK" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt $((12 * 1024 * 1024)) ]; then
  echo "bench: $WORK has less than 12 GB free" >&2
  exit 1
fi

echo "== building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIMAR_BUILD_GUI=OFF \
  -DVELLIMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target vellimar-cli vellimar-bench-card vellimar-bench-codec -j2 >/dev/null
CLI="${CLI:-$BUILD/cli/vellimar-cli}" # CLI=FILE measures another build of the companion (a baseline)
CARDGEN="$BUILD/bench/vellimar-bench-card"
CODEC="$BUILD/bench/vellimar-bench-codec"

PHOTOS="$WORK/photos"
# The cards by name: the two photo cards (the same photos: the same seed and count) and the card
# whose free space holds no photo.
PHOTO_CARDS=(card card4k)
declare -A IMAGE=([card]="$WORK/card.img" [card4k]="$WORK/card4k.img" [empty]="$WORK/empty.img")
declare -A LABEL=([card]="32K" [card4k]="4K" [empty]="32K")
declare -A MAKE=([card]="--size-mib 2560 --photos $PHOTOS --count ${COUNT:-200} --seed 1"
  [card4k]="--size-mib 2048 --cluster-kib 4 --count ${COUNT:-200} --seed 1"
  [empty]="--size-mib 2560 --no-photos --seed 2")
cleanup() {
  if [ "${KEEP_CARDS:-0}" != 1 ]; then
    local c
    for c in card card4k empty; do rm -f "${IMAGE[$c]}" "$WORK/$c.keys"; done
    rm -f "$WORK/count.key"
    rm -rf "$PHOTOS" "$WORK/out" "$WORK/codec-out" "$WORK/peer-out"
  fi
}
trap cleanup EXIT

# CORES=2: every measured command runs on the first two cores.
PIN=()
if [ "${CORES:-}" = 2 ]; then PIN=(taskset -c 0,1); fi
cores_note() { if [ "${#PIN[@]}" -gt 0 ]; then echo "on 2 cores (taskset -c 0,1)"; else echo "on $(nproc) cores"; fi; }

now() { date +%s.%N; }
# key=value pairs printed by the generator -> shell variables with a prefix
load() { local prefix=$1 line=$2 kv; for kv in $line; do eval "${prefix}_${kv}"; done; }
key() { local v="$1_$2"; echo "${!v}"; } # key CARD FIELD: what the generator said of that card

# With KEEP_CARDS=1 the cards and what the generator said of them stay in WORKDIR; a later run with
# KEEP_CARDS=1 takes them again instead of making them anew (the same seeds make the same cards).
t0=$(now)
echo "== the cards"
[ "$(cat "$WORK/count.key" 2>/dev/null)" = "${COUNT:-200}" ] || rm -rf "$PHOTOS" "$WORK"/*.keys
for c in card card4k empty; do
  if [ "${KEEP_CARDS:-0}" = 1 ] && [ -s "$WORK/$c.keys" ] && [ -f "${IMAGE[$c]}" ] && [ -d "$PHOTOS/deleted" ]; then
    echo "   ${IMAGE[$c]} kept from an earlier run"
  else
    # shellcheck disable=SC2086 # the options are words
    "$CARDGEN" --out "${IMAGE[$c]}" ${MAKE[$c]} >"$WORK/$c.keys"
  fi
  load "$c" "$(cat "$WORK/$c.keys")"
done
echo "${COUNT:-200}" >"$WORK/count.key"
t1=$(now)
echo "   $card_photos photos ($card_deleted deleted, $card_deleted_around_live of those around live clips) on" \
  "each photo card, $(awk "BEGIN{printf \"%.1f\", $t1-$t0}") s; measured $(cores_note)"

summary=() # one line for each target of the issue: the figure, the target, ok or MISS
RUNS=${RUNS:-2} # every measurement is taken RUNS times and the fastest kept (the machine may be busy)
min() { awk -v a="$1" -v b="$2" 'BEGIN{ print (b == "" || a + 0 < b + 0) ? a : b }'; }
cpu_of() { awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { printf "%.3f", u + s }' "$1"; }

# Sequential read of a whole image from the page cache (warmed by a first read).
read_wall="" read_cpu=""
read_time() {
  cat "$1" >/dev/null
  read_wall="" read_cpu=""
  local a b k
  for ((k = 0; k < RUNS; k++)); do
    a=$(now)
    /usr/bin/time -v -o "$WORK/dd.time" "${PIN[@]}" dd if="$1" of=/dev/null bs=4M status=none
    b=$(now)
    read_wall=$(min "$(awk "BEGIN{printf \"%.3f\", $b-$a}")" "$read_wall")
    read_cpu=$(min "$(cpu_of "$WORK/dd.time")" "$read_cpu")
  done
}
codec_wall="" codec_cpu=""
codec_time() {
  codec_wall="" codec_cpu=""
  local k out
  for ((k = 0; k < RUNS; k++)); do
    rm -rf "$WORK/codec-out"
    out=$("${PIN[@]}" "$CODEC" "$@")
    codec_wall=$(min "$(sed -n 's/.*codec_seconds=\([0-9.e+-]*\).*/\1/p' <<<"$out")" "$codec_wall")
    codec_cpu=$(min "$(sed -n 's/.*codec_cpu_seconds=\([0-9.e+-]*\).*/\1/p' <<<"$out")" "$codec_cpu")
  done
  rm -rf "$WORK/codec-out"
}

# One scan through the companion, RUNS times: fastest wall time, its CPU time, the largest peak
# memory, and the files in the save folder.
scan() {
  local mode=$1 image=$2 log="$WORK/$1-$(basename "$2" .img).log" k a b
  cat "$image" >/dev/null
  scan_wall="" scan_cpu="" scan_rss_kb=0
  for ((k = 0; k < RUNS; k++)); do
    rm -rf "$WORK/out"
    mkdir -p "$WORK/out"
    a=$(now)
    /usr/bin/time -v -o "$log.time" "${PIN[@]}" "$CLI" --mode "$mode" "$image" "$WORK/out" >"$log" 2>&1 || {
      [ $? -eq 1 ] || { echo "bench: vellimar-cli --mode $mode $image failed; see $log" >&2; exit 1; }
    }
    b=$(now)
    scan_wall=$(min "$(awk "BEGIN{printf \"%.3f\", $b-$a}")" "$scan_wall")
    scan_cpu=$(min "$(cpu_of "$log.time")" "$scan_cpu")
    local rss
    rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$log.time")
    [ "$rss" -gt "$scan_rss_kb" ] && scan_rss_kb=$rss
    scan_found=$(find "$WORK/out" -type f | wc -l)
  done
  scan_identical=$(identical "$WORK/out")
}

# Photos of the cards' deleted ones found byte for byte (sha256) among the files under a folder.
(cd "$PHOTOS/deleted" && sha256sum -- *) | awk '{ print $1 }' | sort -u >"$WORK/deleted.sha256"
identical() {
  find "$1" -type f -print0 | xargs -0 -r sha256sum | awk '{ print $1 }' | sort -u |
    comm -12 - "$WORK/deleted.sha256" | wc -l
}

# A peer tool, RUNS times: fastest wall time, its CPU time and byte-identical photos. Its command
# line is given with OUT standing for a fresh output folder.
peer() {
  local name=$1 k a b cmd
  shift
  peer_wall="" peer_cpu=""
  for ((k = 0; k < RUNS; k++)); do
    rm -rf "$WORK/peer-out"
    mkdir -p "$WORK/peer-out"
    cmd=("${@//OUT/$WORK/peer-out}")
    a=$(now)
    (cd "$WORK/peer-out" && /usr/bin/time -v -o "$WORK/$name.time" "${PIN[@]}" "${cmd[@]}") >"$WORK/$name.log" 2>&1 || {
      echo "bench: $name failed; see $WORK/$name.log" >&2
      exit 1
    }
    b=$(now)
    peer_wall=$(min "$(awk "BEGIN{printf \"%.3f\", $b-$a}")" "$peer_wall")
    peer_cpu=$(min "$(cpu_of "$WORK/$name.time")" "$peer_cpu")
  done
  peer_found=$(find "$WORK/peer-out" -type f -iname '*.jp*g' | wc -l)
  peer_identical=$(identical "$WORK/peer-out")
}

budget_mb() { awk "BEGIN{printf \"%.0f\", ($1 + 2 * $2 * 3) / 1048576 + 64}"; }
rows=()
row() { # name wall limit cpu cpu_limit image_bytes found expected rss_kb budget_mb target
  rows+=("$(awk -v n="$1" -v w="$2" -v l="$3" -v c="$4" -v cl="$5" -v b="$6" -v f="$7" -v e="$8" -v r="$9" -v m="${10}" -v t="${11}" 'BEGIN{
    ratio = w / l; rss = r / 1024;
    printf "%-21s %7.2f %7.2f %6.2fx %-4s %7.2f %7.2f %6.2fx %8.0f %5d/%-4d %7.0f %6d %s\n", n, w, l, ratio,
      (ratio <= t ? "ok" : "MISS"), c, cl, c / cl, b / 1048576 / w, f, e, rss, m, (rss <= m ? "ok" : "MISS") }')")
}
sides=()
side() { # ours_name ours_wall ours_cpu ours_identical ours_files peer_name peer_wall peer_cpu peer_identical peer_files target
  sides+=("$(awk -v n="$1" -v w="$2" -v c="$3" -v i="$4" -v f="$5" -v pn="$6" -v pw="$7" -v pc="$8" -v pi="$9" -v pf="${10}" \
    -v t="${11}" -v d="$card_deleted" 'BEGIN{
    r = w / pw;
    printf "%-13s %7.2f %6.2f %5d/%-4d %6d   %-12s %7.2f %6.2f %5d/%-4d %6d   %6.2fx <= %.1fx %-4s %s\n", n, w, c, i, d, f,
      pn, pw, pc, pi, d, pf, r, t, (r <= t ? "ok" : "MISS"), (i >= pi ? "identical ok" : "identical MISS") }')")
}
ratio_line() { # label a b target -> "label  a/b <= target ok|MISS (a s / b s)"
  awk -v n="$1" -v a="$2" -v b="$3" -v t="$4" 'BEGIN{ r = a / b;
    printf "%-42s %6.2fx <= %.2fx  %-4s (%.2f s / %.2f s)", n, r, t, (r <= t ? "ok" : "MISS"), a, b }'
}

# CACHED=0 skips the runs from the page cache (the card-speed runs alone).
if [ "${CACHED:-1}" = 1 ]; then
  echo "== limits (best of $RUNS)"
  mapfile -t deleted_files < <(find "$PHOTOS/deleted" -type f | sort)
  codec_time --scale 8 "${deleted_files[@]}"; decode_s=$codec_wall; decode_cpu=$codec_cpu
  declare -A read_s read_c
  for c in card card4k empty; do
    read_time "${IMAGE[$c]}"; read_s[$c]=$read_wall; read_c[$c]=$read_cpu
  done
  echo "   read 32K card ${read_s[card]} s, 4K card ${read_s[card4k]} s, card without photos ${read_s[empty]} s," \
    "decode of the deleted photos at 1/8 scale ${decode_s} s (cpu $decode_cpu s)"

  echo "== scans and peers (best of $RUNS)"
  for c in "${PHOTO_CARDS[@]}"; do
    l="${LABEL[$c]}" img="${IMAGE[$c]}"
    budget=$(budget_mb "$(key "$c" fat_bytes)" "$(key "$c" max_pixels)")
    scan quick "$img"
    q_wall=$scan_wall q_cpu=$scan_cpu q_identical=$scan_identical q_found=$scan_found
    row "quick, $l photo card" "$scan_wall" "$(awk "BEGIN{print ${read_s[$c]}+$decode_s}")" \
      "$scan_cpu" "$(awk "BEGIN{print ${read_c[$c]}+$decode_cpu}")" "$(key "$c" image_bytes)" \
      "$scan_found" "$card_deleted" "$scan_rss_kb" "$budget" 1.5
    scan deep "$img"
    d_wall=$scan_wall d_cpu=$scan_cpu d_identical=$scan_identical d_found=$scan_found
    row "deep, $l photo card" "$scan_wall" "$(awk "BEGIN{print ${read_s[$c]}+$decode_s}")" \
      "$scan_cpu" "$(awk "BEGIN{print ${read_c[$c]}+$decode_cpu}")" "$(key "$c" image_bytes)" \
      "$scan_found" "$card_deleted" "$scan_rss_kb" "$budget" 1.5
    cat "$img" >/dev/null
    peer tsk_recover tsk_recover "$img" OUT
    side "quick, $l" "$q_wall" "$q_cpu" "$q_identical" "$q_found" tsk_recover "$peer_wall" "$peer_cpu" \
      "$peer_identical" "$peer_found" 2.0
    summary+=("$(ratio_line "$(printf "cached %-4s quick / tsk_recover wall" "$l")" "$q_wall" "$peer_wall" 2.0) cpu $q_cpu s / $peer_cpu s")
    # photorec: no partition table, FAT's free space only, every file type off but JPEG, no questions.
    peer photorec photorec /log /d OUT/recup /cmd "$img" \
      partition_none,fileopt,everything,disable,jpg,enable,freespace,search
    side "deep, $l" "$d_wall" "$d_cpu" "$d_identical" "$d_found" photorec "$peer_wall" "$peer_cpu" \
      "$peer_identical" "$peer_found" 0.5
    summary+=("$(ratio_line "$(printf "cached %-4s deep / photorec wall" "$l")" "$d_wall" "$peer_wall" 0.5) cpu $d_cpu s / $peer_cpu s")
    [ "$c" = card ] && summary+=("$(awk -v a="$q_cpu" -v b="$decode_cpu" 'BEGIN{
      printf "%-42s %6.2fx (%.2f s / %.2f s)", "cached 32K  quick cpu / codec alone cpu", a / b, a, b }')")
  done
  scan deep "${IMAGE[empty]}"
  row "deep, no photos" "$scan_wall" "${read_s[empty]}" "$scan_cpu" "${read_c[empty]}" "$empty_image_bytes" \
    "$scan_found" 0 "$scan_rss_kb" "$(budget_mb "$empty_fat_bytes" "$empty_max_pixels")" 2.0

  echo
  printf "%-21s %7s %7s %7s %-4s %7s %7s %7s %8s %10s %7s %6s\n" "run" "wall s" "limit" "ratio" "" \
    "cpu s" "limit" "ratio" "card MB/s" "found/exp" "peak MB" "budget"
  printf "%s\n" "${rows[@]}"
  echo
  echo "limit: quick and deep = read card + decode the deleted photos at 1/8 scale (what judging a photo"
  echo "needs); deep over the card without photos = read card. Targets on wall time: 1.5x, 1.5x, 2x."
  echo "cpu s: user + system time of the same runs (what a busy machine does not distort)."
  echo
  printf "%-13s %7s %6s %10s %6s   %-12s %7s %6s %10s %6s   %s\n" "ours" "wall s" "cpu s" "identical" "files" \
    "peer" "wall s" "cpu s" "identical" "files" "wall ratio (target), byte-identical at least the peer's"
  printf "%s\n" "${sides[@]}"
  echo
  echo "identical: photos of the $card_deleted deleted ones found byte for byte (sha256) among the tool's files."
  echo "budget: FAT + two decoded photos of the largest size + 64 MB. Load while measuring: $(cut -d' ' -f1-3 /proc/loadavg)."
fi
echo "Logs: $WORK/*.log"

# At the card's own speed: each photo card behind a loop device whose reads the block I/O controller
# limits to what a USB2 reader, a UHS-I slot, a UHS-II slot or USB 3 reader and a CFexpress reader
# deliver, the device's cache dropped before each run. Each run is taken once (CARD_SPEEDS="40 90
# 300 1000", in MB/s of 10^6 bytes; CARD_SPEEDS= skips them).
SPEEDS="${CARD_SPEEDS-40 90 300 1000}"
# Targets at a speed: quick served/need and wall/need (none past 300 MB/s), deep wall/need.
quick_targets() { if [ "$1" -le 300 ]; then echo "1.1 1.2"; else echo "- -"; fi; }
deep_target() { if [ "$1" -le 300 ]; then echo 1.05; else echo 1.15; fi; }
speed_rows=()
speed_row() { # card limit_mbs name wall served need target_served target_wall found (cpu: THROTTLE_CPU)
  speed_rows+=("$(awk -v k="$1" -v l="$2" -v n="$3" -v w="$4" -v s="$5" -v d="$6" -v ts="$7" -v tw="$8" -v f="$9" \
    -v c="$THROTTLE_CPU" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN{
    if (d > 0) { t = d / (l * 1e6); rs = s / d; rw = w / t;
      printf "%-4s %4d MB/s  %-12s %7.2f %6.2f %9.1f %9.1f %8.2f %6.2fx %-4s %6.2fx %-4s %9s %5s\n", k, l, n, w, c, s / 1e6,
        d / 1e6, t, rs, (ts == "" || ts == "-" ? "" : (rs <= ts ? "ok" : "MISS")), rw,
        (tw == "" || tw == "-" ? "" : (rw <= tw ? "ok" : "MISS")), f, load }
    else
      printf "%-4s %4d MB/s  %-12s %7.2f %6.2f %9.1f %9s %8s %7s %-4s %7s %-4s %9s %5s\n", k, l, n, w, c, s / 1e6, "-", "-",
        "-", "", "-", "", f, load }')")
}
speed_card() { # CARD: every speed on that card
  local c=$1 l="${LABEL[$1]}" mbs bps run need targets
  # What each scan must read: the FAT and the folders, then the deleted photos' clusters (quick)
  # or every free cluster (deep, and photorec over the free space). tsk_recover has no such figure.
  local base=$(($(key "$c" reserved_bytes) + $(key "$c" fat_bytes) + $(key "$c" dir_bytes)))
  local free=$(($(key "$c" free_clusters) * $(key "$c" cluster_bytes)))
  local need_quick=$((base + $(key "$c" deleted_cluster_bytes))) need_deep=$((base + free)) need_photorec=$free
  echo "== card-speed runs: ${IMAGE[$c]} behind $THROTTLE_DEV (cgroup $THROTTLE_KIND), once each"
  for mbs in $SPEEDS; do
    bps=$((mbs * 1000000))
    for run in quick deep; do
      rm -rf "$WORK/out"; mkdir -p "$WORK/out"
      throttle_run "$bps" "$WORK/$c-$run-$mbs.log" "${PIN[@]}" "$CLI" --mode "$run" "$THROTTLE_DEV" "$WORK/out"
      need=need_$run
      if [ "$run" = quick ]; then read -r -a targets <<<"$(quick_targets "$mbs")"; else targets=("" "$(deep_target "$mbs")"); fi
      speed_row "$l" "$mbs" "$run" "$THROTTLE_WALL" "$THROTTLE_SERVED" "${!need}" "${targets[0]}" "${targets[1]}" \
        "$(identical "$WORK/out")/$card_deleted"
      if [ "${targets[1]}" != - ]; then
        summary+=("$(ratio_line "$(printf '%4d MB/s %-3s %-5s wall / need at the limit' "$mbs" "$l" "$run")" "$THROTTLE_WALL" \
          "$(awk -v d="${!need}" -v m="$mbs" 'BEGIN{ print d / (m * 1e6) }')" "${targets[1]}") cpu $THROTTLE_CPU s, load $(cut -d' ' -f1 /proc/loadavg)")
      fi
      if [ "$run" = quick ] && [ "${targets[0]}" != - ]; then
        summary+=("$(awk -v n="$(printf '%4d MB/s %-3s quick served / need' "$mbs" "$l")" -v s="$THROTTLE_SERVED" \
          -v d="$need_quick" -v t="${targets[0]}" 'BEGIN{ r = s / d;
          printf "%-42s %6.2fx <= %.2fx  %-4s (%.1f MB / %.1f MB)", n, r, t, (r <= t ? "ok" : "MISS"), s / 1e6, d / 1e6 }')")
      fi
    done
    rm -rf "$WORK/peer-out"; mkdir -p "$WORK/peer-out"
    throttle_run "$bps" "$WORK/$c-tsk_recover-$mbs.log" "${PIN[@]}" tsk_recover "$THROTTLE_DEV" "$WORK/peer-out"
    speed_row "$l" "$mbs" "tsk_recover" "$THROTTLE_WALL" "$THROTTLE_SERVED" 0 "" "" \
      "$(identical "$WORK/peer-out")/$card_deleted"
    rm -rf "$WORK/peer-out"; mkdir -p "$WORK/peer-out"
    throttle_run "$bps" "$WORK/$c-photorec-$mbs.log" "${PIN[@]}" photorec /log /d "$WORK/peer-out/recup" /cmd \
      "$THROTTLE_DEV" partition_none,fileopt,everything,disable,jpg,enable,freespace,search
    speed_row "$l" "$mbs" "photorec" "$THROTTLE_WALL" "$THROTTLE_SERVED" "$need_photorec" "" "" \
      "$(identical "$WORK/peer-out")/$card_deleted"
  done
}
if [ -n "$SPEEDS" ]; then
  echo
  # shellcheck source=bench/throttle.sh
  . "$ROOT/bench/throttle.sh"
  trap 'throttle_teardown; cleanup' EXIT
  cd "$WORK" # photorec writes its log where it runs
  skipped=""
  for c in "${PHOTO_CARDS[@]}"; do
    if ! throttle_setup "${IMAGE[$c]}"; then skipped=$THROTTLE_WHY; break; fi
    speed_card "$c"
    throttle_teardown
  done
  if [ -n "$skipped" ]; then
    echo "card-speed runs skipped: $skipped."
  else
    echo
    printf "%-4s %-10s %-12s %7s %6s %9s %9s %8s %12s %12s %9s %5s\n" "card" "limit" "run" "wall s" "cpu s" "served MB" \
      "need MB" "need s" "served/need" "wall/need s" "identical" "load"
    printf "%s\n" "${speed_rows[@]}"
    echo
    echo "served: bytes the device delivered (the controller's count); need: what the scan must read (the FAT,"
    echo "the folders, and the deleted photos' clusters for quick, every free cluster for deep and photorec);"
    echo "need s: need at the limit. Targets: up to 300 MB/s quick serves at most 1.1x its need and ends within"
    echo "1.2x need s, deep ends within 1.05x need s; past 300 MB/s deep ends within 1.15x need s. cpu s: user +"
    echo "system time of the run (on a busy machine a scan can wait for a core longer than for the card)."
    echo "load: the 1-minute load average when the run ended. Measured $(cores_note)."
  fi
fi

if [ "${#summary[@]}" -gt 0 ]; then
  echo
  echo "== the targets ($(uptime | sed 's/.*load/load/'); $(cores_note))"
  printf "%s\n" "${summary[@]}"
fi

# Photos in pieces, beside the same photos unfragmented: bench/fragments.sh (FRAGMENTS=1 runs it here).
if [ "${FRAGMENTS:-0}" = 1 ]; then
  BUILD="$BUILD" RUNS="$RUNS" "$ROOT/bench/fragments.sh" "$WORK/fragments"
fi

