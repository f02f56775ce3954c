#!/usr/bin/env bash
# build-fuzzers.sh BUILD_DIR: the card parsers and scans as libFuzzer targets (clang, sanitizers on).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELLIMAR_FUZZ=ON -DVELLIMAR_BUILD_GUI=OFF >/dev/null
cmake --build "$dir" --target fuzz_targets
