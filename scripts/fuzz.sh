#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and runs each
# for a set time: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default 600 s, every target)
# Crashes, leaks and timeouts land in build-fuzz/corpus/<target>.artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
bash scripts/install-deps.sh test
bash scripts/build-fuzzers.sh build-fuzz
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in build-fuzz/tests/fuzz/fuzz_*; do [ -x "$f" ] && targets+=("$(basename "$f")"); done
fi
status=0
for t in "${targets[@]}"; do
  echo "== $t: $seconds s"
  tests/fuzz/run_fuzzer.sh "build-fuzz/tests/fuzz/$t" "$seconds" "tests/fuzz/seeds/$t" \
    "tests/fuzz/regressions/$t" "build-fuzz/corpus/$t" 2>&1 | tee "build-fuzz/$t.log" | grep -E '^(stat::|==|SUMMARY|Done)' || status=1
  grep -q -E 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error' "build-fuzz/$t.log" && status=1
done
exit $status
