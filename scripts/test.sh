#!/usr/bin/env bash
# Installs the dependencies, builds Vellimar with AddressSanitizer and UndefinedBehaviorSanitizer,
# builds the fuzz targets with clang, and runs every test (each fuzz target runs briefly).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build-fuzzers.sh build-fuzz
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLIMAR_SANITIZE=ON \
  -DVELLIMAR_FUZZ_BIN_DIR="$PWD/build-fuzz" >/dev/null
cmake --build build-test
export QT_QPA_PLATFORM=offscreen
cd build-test
ctest --output-on-failure --timeout 900 -j2
