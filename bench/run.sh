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
for tool in cmake ninja dd awk sha256sum photorec tsk_recover; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

free_kb=$(df -Pk "$WORK" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt $((9 * 1024 * 1024)) ]; then
  echo "bench: $WORK has less than 9 GB free" >&2
  exit 1
fi

echo "== building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIMAR_BUILD_GUI=OFF \
  -DVELLIMAR_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target vellimar-cli vellimar-bench-card vellimar-bench-codec -j2 >/dev/null
CLI="${CLI:-$BUILD/cli/vellimar-cli}" # CLI=FILE measures another build of the companion (a baseline)
CARDGEN="$BUILD/bench/vellimar-bench-card"
CODEC="$BUILD/bench/vellimar-bench-codec"

CARD="$WORK/card.img"
EMPTY="$WORK/empty.img"
PHOTOS="$WORK/photos"
cleanup() {
  if [ "${KEEP_CARDS:-0}" != 1 ]; then
    rm -f "$CARD" "$EMPTY" "$WORK/card.keys" "$WORK/empty.keys" "$WORK/count.key"
    rm -rf "$PHOTOS" "$WORK/out" "$WORK/codec-out" "$WORK/peer-out"
  fi
}
trap cleanup EXIT

now() { date +%s.%N; }
# key=value pairs printed by the generator -> shell variables with a prefix
load() { local prefix=$1 line=$2 kv; for kv in $line; do eval "${prefix}_${kv}"; done; }

# With KEEP_CARDS=1 the cards and what the generator said of them stay in WORKDIR; a later run with
# KEEP_CARDS=1 takes them again instead of making them anew (the same seeds make the same cards).
t0=$(now)
if [ "${KEEP_CARDS:-0}" = 1 ] && [ -s "$WORK/card.keys" ] && [ -s "$WORK/empty.keys" ] && [ -f "$CARD" ] &&
  [ -f "$EMPTY" ] && [ -d "$PHOTOS/deleted" ] && [ "$(cat "$WORK/count.key" 2>/dev/null)" = "${COUNT:-200}" ]; then
  echo "== the cards kept from an earlier run"
else
  echo "== making the cards"
  rm -rf "$PHOTOS" "$WORK/card.keys" "$WORK/empty.keys"
  "$CARDGEN" --out "$CARD" --photos "$PHOTOS" --count "${COUNT:-200}" --seed 1 >"$WORK/card.keys"
  "$CARDGEN" --out "$EMPTY" --no-photos --seed 2 >"$WORK/empty.keys"
  echo "${COUNT:-200}" >"$WORK/count.key"
fi
load card "$(cat "$WORK/card.keys")"
load empty "$(cat "$WORK/empty.keys")"
t1=$(now)
echo "   $card_photos photos ($card_deleted deleted, $card_deleted_around_live of those around live clips) in $(awk "BEGIN{printf \"%.1f\", $t1-$t0}") s"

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
    /usr/bin/time -v -o "$WORK/dd.time" dd if="$1" of=/dev/null bs=4M status=none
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
    out=$("$CODEC" "$@")
    codec_wall=$(min "$(sed -n 's/.*codec_seconds=\([0-9.e+-]*\).*/\1/p' <<<"$out")" "$codec_wall")
    codec_cpu=$(min "$(sed -n 's/.*codec_cpu_seconds=\([0-9.e+-]*\).*/\1/p' <<<"$out")" "$codec_cpu")
  done
  rm -rf "$WORK/codec-out"
}

# CACHED=0 skips the runs from the page cache (the card-speed runs alone).
if [ "${CACHED:-1}" = 1 ]; then
  echo "== limits (best of $RUNS)"
  read_time "$CARD"; read_card=$read_wall; read_card_cpu=$read_cpu
  read_time "$EMPTY"; read_empty=$read_wall; read_empty_cpu=$read_cpu
  mapfile -t deleted_files < <(find "$PHOTOS/deleted" -type f | sort)
  codec_time --scale 8 "${deleted_files[@]}"; decode_s=$codec_wall; decode_cpu=$codec_cpu
  echo "   read card ${read_card} s, read card without photos ${read_empty} s," \
    "decode of the deleted photos at 1/8 scale ${decode_s} s"
fi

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
    /usr/bin/time -v -o "$log.time" "$CLI" --mode "$mode" "$image" "$WORK/out" >"$log" 2>&1 || {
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

# Photos of the card's deleted ones found byte for byte (sha256) among the files under a folder.
(cd "$PHOTOS/deleted" && sha256sum -- *) | awk '{ print $1 }' | sort -u >"$WORK/deleted.sha256"
identical() {
  find "$1" -type f -print0 | xargs -0 -r sha256sum | awk '{ print $1 }' | sort -u |
    comm -12 - "$WORK/deleted.sha256" | wc -l
}

# A peer tool, RUNS times: fastest wall time and byte-identical photos. Its command line is given
# with OUT standing for a fresh output folder.
peer() {
  local name=$1 k a b cmd
  shift
  peer_wall=""
  for ((k = 0; k < RUNS; k++)); do
    rm -rf "$WORK/peer-out"
    mkdir -p "$WORK/peer-out"
    cmd=("${@//OUT/$WORK/peer-out}")
    a=$(now)
    (cd "$WORK/peer-out" && "${cmd[@]}") >"$WORK/$name.log" 2>&1 || {
      echo "bench: $name failed; see $WORK/$name.log" >&2
      exit 1
    }
    b=$(now)
    peer_wall=$(min "$(awk "BEGIN{printf \"%.3f\", $b-$a}")" "$peer_wall")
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

# CACHED=0 skips the runs from the page cache (the card-speed runs alone).
if [ "${CACHED:-1}" = 1 ]; then
  echo "== scans (best of $RUNS)"
  scan quick "$CARD"
  quick_wall=$scan_wall quick_identical=$scan_identical quick_found=$scan_found quick_cpu=$scan_cpu
  row "quick, photo card" "$scan_wall" "$(awk "BEGIN{print $read_card+$decode_s}")" \
    "$scan_cpu" "$(awk "BEGIN{print $read_card_cpu+$decode_cpu}")" "$card_image_bytes" \
    "$scan_found" "$card_deleted" "$scan_rss_kb" "$(budget_mb "$card_fat_bytes" "$card_max_pixels")" 1.5
  scan deep "$CARD"
  deep_wall=$scan_wall deep_identical=$scan_identical deep_found=$scan_found
  row "deep, photo card" "$scan_wall" "$(awk "BEGIN{print $read_card+$decode_s}")" \
    "$scan_cpu" "$(awk "BEGIN{print $read_card_cpu+$decode_cpu}")" "$card_image_bytes" \
    "$scan_found" "$card_deleted" "$scan_rss_kb" "$(budget_mb "$card_fat_bytes" "$card_max_pixels")" 1.5
  scan deep "$EMPTY"
  row "deep, no photos" "$scan_wall" "$read_empty" "$scan_cpu" "$read_empty_cpu" "$empty_image_bytes" \
    "$scan_found" 0 "$scan_rss_kb" "$(budget_mb "$empty_fat_bytes" "$empty_max_pixels")" 2.0

  echo "== peers on the photo card (best of $RUNS)"
  cat "$CARD" >/dev/null
  peer tsk_recover tsk_recover "$CARD" OUT
  tsk_wall=$peer_wall tsk_identical=$peer_identical tsk_found=$peer_found
  # photorec: no partition table, FAT's free space only, every file type off but JPEG, no questions.
  peer photorec photorec /log /d OUT/recup /cmd "$CARD" \
    partition_none,fileopt,everything,disable,jpg,enable,freespace,search
  photorec_wall=$peer_wall photorec_identical=$peer_identical photorec_found=$peer_found

  echo
  printf "%-21s %7s %7s %7s %-4s %7s %7s %7s %8s %10s %7s %6s\n" "run" "wall s" "limit" "ratio" "" \
    "cpu s" "limit" "ratio" "card MB/s" "found/exp" "peak MB" "budget"
  printf "%s\n" "${rows[@]}"
  echo
  echo "limit: quick and deep = read card + decode the deleted photos at 1/8 scale (what judging a photo"
  echo "needs); deep over the card without photos = read card. Targets on wall time: 1.5x, 1.5x, 2x."
  echo "cpu s: user + system time of the same runs (what a busy machine does not distort)."
  echo
  side() { # ours_name ours_wall ours_identical ours_files peer_name peer_wall peer_identical peer_files target
    awk -v n="$1" -v w="$2" -v i="$3" -v f="$4" -v pn="$5" -v pw="$6" -v pi="$7" -v pf="$8" -v t="$9" -v d="$card_deleted" 'BEGIN{
      r = w / pw;
      printf "%-12s %7.2f %5d/%-4d %6d   %-12s %7.2f %5d/%-4d %6d   %6.2fx <= %.1fx %-4s %s\n", n, w, i, d, f, pn, pw, pi, d, pf, r, t,
        (r <= t ? "ok" : "MISS"), (i >= pi ? "identical ok" : "identical MISS") }'
  }
  printf "%-12s %7s %10s %6s   %-12s %7s %10s %6s   %s\n" "ours" "wall s" "identical" "files" "peer" "wall s" \
    "identical" "files" "time ratio (target), byte-identical at least the peer's"
  side "quick" "$quick_wall" "$quick_identical" "$quick_found" "tsk_recover" "$tsk_wall" "$tsk_identical" "$tsk_found" 2.0
  side "deep" "$deep_wall" "$deep_identical" "$deep_found" "photorec" "$photorec_wall" "$photorec_identical" "$photorec_found" 0.5
  summary+=("$(awk -v a="$quick_wall" -v b="$tsk_wall" 'BEGIN{ r = a / b; printf "cached     quick / tsk_recover wall        %6.2fx <= 2.00x  %s", r, (r <= 2.0 ? "ok" : "MISS") }')")
  summary+=("$(awk -v a="$deep_wall" -v b="$photorec_wall" 'BEGIN{ r = a / b; printf "cached     deep / photorec wall            %6.2fx <= 0.50x  %s", r, (r <= 0.5 ? "ok" : "MISS") }')")
  summary+=("$(awk -v a="$quick_cpu" -v b="$decode_cpu" 'BEGIN{ printf "cached     quick cpu / codec alone cpu     %6.2fx (%.2f s / %.2f s)", a / b, a, b }')")
  echo
  echo "identical: photos of the $card_deleted deleted ones found byte for byte (sha256) among the tool's files."
  echo "budget: FAT + two decoded photos of the largest size + 64 MB. Load while measuring: $(cut -d' ' -f1-3 /proc/loadavg)."
fi
echo "Logs: $WORK/*.log"

# At the card's own speed: the photo card behind a loop device whose reads the block I/O controller
# limits to what a USB2 reader and a UHS-I slot deliver, the device's cache dropped before each run.
# Each run is taken once (CARD_SPEEDS="40 90", in MB/s of 10^6 bytes; CARD_SPEEDS= skips them).
if [ -n "${CARD_SPEEDS-40 90}" ]; then
  echo
  # shellcheck source=bench/throttle.sh
  . "$ROOT/bench/throttle.sh"
  if ! throttle_setup "$CARD"; then
    echo "card-speed runs skipped: $THROTTLE_WHY."
  else
    trap 'throttle_teardown; cleanup' EXIT
    # What each scan must read: the FAT and the folders, then the deleted photos' clusters (quick)
    # or every free cluster (deep, and photorec over the free space). tsk_recover has no such figure.
    need_quick=$((card_reserved_bytes + card_fat_bytes + card_dir_bytes + card_deleted_cluster_bytes))
    need_deep=$((card_reserved_bytes + card_fat_bytes + card_dir_bytes + card_free_clusters * card_cluster_bytes))
    need_photorec=$((card_free_clusters * card_cluster_bytes))
    speed_rows=()
    speed_row() { # limit_mbs name wall served need target_served target_wall found (cpu: THROTTLE_CPU)
      speed_rows+=("$(awk -v l="$1" -v n="$2" -v w="$3" -v s="$4" -v d="$5" -v ts="$6" -v tw="$7" -v f="$8" -v c="$THROTTLE_CPU" \
        -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN{
        if (d > 0) { t = d / (l * 1e6); rs = s / d; rw = w / t;
          printf "%4d MB/s  %-12s %7.2f %6.2f %9.1f %9.1f %8.2f %6.2fx %-4s %6.2fx %-4s %9s %5s\n", l, n, w, c, s / 1e6, d / 1e6, t,
            rs, (ts == "" ? "" : (rs <= ts ? "ok" : "MISS")), rw, (tw == "" ? "" : (rw <= tw ? "ok" : "MISS")), f, load }
        else
          printf "%4d MB/s  %-12s %7.2f %6.2f %9.1f %9s %8s %7s %-4s %7s %-4s %9s %5s\n", l, n, w, c, s / 1e6, "-", "-", "-", "", "-", "", f, load }')")
    }
    echo "== card-speed runs: $CARD behind $THROTTLE_DEV (cgroup $THROTTLE_KIND), once each"
    cd "$WORK" # photorec writes its log where it runs
    for mbs in ${CARD_SPEEDS-40 90}; do
      bps=$((mbs * 1000000))
      for run in quick deep; do
        rm -rf "$WORK/out"; mkdir -p "$WORK/out"
        throttle_run "$bps" "$WORK/card-$run-$mbs.log" "$CLI" --mode "$run" "$THROTTLE_DEV" "$WORK/out"
        need=need_$run
        if [ "$run" = quick ]; then targets=(1.1 1.2); else targets=("" 1.05); fi
        speed_row "$mbs" "$run" "$THROTTLE_WALL" "$THROTTLE_SERVED" "${!need}" "${targets[0]}" "${targets[1]}" \
          "$(identical "$WORK/out")/$card_deleted"
        summary+=("$(awk -v m="$mbs" -v n="$run" -v w="$THROTTLE_WALL" -v s="$THROTTLE_SERVED" -v d="${!need}" \
          -v tw="${targets[1]}" -v c="$THROTTLE_CPU" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN{
          r = w / (d / (m * 1e6));
          printf "%3d MB/s  %-5s wall / need at the limit  %6.2fx <= %.2fx  %-4s (cpu %.1f s, load %s)", m, n, r, tw,
            (r <= tw ? "ok" : "MISS"), c, load }')")
        if [ "$run" = quick ]; then
          summary+=("$(awk -v m="$mbs" -v s="$THROTTLE_SERVED" -v d="${!need}" 'BEGIN{ r = s / d;
            printf "%3d MB/s  quick served / need              %6.2fx <= 1.10x  %s", m, r, (r <= 1.1 ? "ok" : "MISS") }')")
        fi
      done
      rm -rf "$WORK/peer-out"; mkdir -p "$WORK/peer-out"
      throttle_run "$bps" "$WORK/card-tsk_recover-$mbs.log" tsk_recover "$THROTTLE_DEV" "$WORK/peer-out"
      speed_row "$mbs" "tsk_recover" "$THROTTLE_WALL" "$THROTTLE_SERVED" 0 "" "" \
        "$(identical "$WORK/peer-out")/$card_deleted"
      rm -rf "$WORK/peer-out"; mkdir -p "$WORK/peer-out"
      throttle_run "$bps" "$WORK/card-photorec-$mbs.log" photorec /log /d "$WORK/peer-out/recup" /cmd "$THROTTLE_DEV" \
        partition_none,fileopt,everything,disable,jpg,enable,freespace,search
      speed_row "$mbs" "photorec" "$THROTTLE_WALL" "$THROTTLE_SERVED" "$need_photorec" "" "" \
        "$(identical "$WORK/peer-out")/$card_deleted"
    done
    throttle_teardown
    echo
    printf "%-10s %-12s %7s %6s %9s %9s %8s %12s %12s %9s %5s\n" "limit" "run" "wall s" "cpu s" "served MB" "need MB" \
      "need s" "served/need" "wall/need s" "identical" "load"
    printf "%s\n" "${speed_rows[@]}"
    echo
    echo "served: bytes the device delivered (the controller's count); need: what the scan must read (the FAT,"
    echo "the folders, and the deleted photos' clusters for quick, every free cluster for deep and photorec);"
    echo "need s: need at the limit. Targets: quick serves at most 1.1x its need and ends within 1.2x need s;"
    echo "deep ends within 1.05x need s. cpu s: user + system time of the run (on a busy machine a scan can"
    echo "wait for a core longer than for the card). load: the 1-minute load average when the run ended."
  fi
fi

if [ "${#summary[@]}" -gt 0 ]; then
  echo
  echo "== the targets ($(uptime | sed 's/.*load/load/'))"
  printf "%s\n" "${summary[@]}"
fi

# Photos in pieces, beside the same photos unfragmented: bench/fragments.sh (FRAGMENTS=1 runs it here).
if [ "${FRAGMENTS:-0}" = 1 ]; then
  BUILD="$BUILD" RUNS="$RUNS" "$ROOT/bench/fragments.sh" "$WORK/fragments"
fi

