#!/usr/bin/env bash
# Installs what the tests need, builds Vellimar with AddressSanitizer and UndefinedBehaviorSanitizer,
# builds the fuzz targets with clang and the Debian package, and runs every test (each fuzz target
# runs briefly; the package goes through lintian and the validators, is unpacked and its program
# started); then builds the Windows engine, settings store and companion with MinGW-w64 and runs
# their tests under Wine; then the window for Windows (against Qt for MinGW, built once per machine
# into its cache) and its installer, tried under Wine (scripts/windows-window.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
bash scripts/build-fuzzers.sh build-fuzz
package=$(bash scripts/package.sh | tail -n 1)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLIMAR_SANITIZE=ON \
  -DVELLIMAR_FUZZ_BIN_DIR="$PWD/build-fuzz" -DVELLIMAR_CHECK_PACKAGE="$PWD/$package" >/dev/null
cmake --build build-test
export QT_QPA_PLATFORM=offscreen
(cd build-test && ctest --output-on-failure --timeout 900 -j2)
bash scripts/test-windows.sh
bash scripts/windows-window.sh build-window
