#!/usr/bin/env bash
# Builds the Debian package, build-package/vellimar_<version>_amd64.deb (Release, installed under
# /usr, its dependencies worked out by dpkg-shlibdeps). Install it with
#   sudo apt install ./build-package/vellimar_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVELLIMAR_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build build-package >&2
rm -f build-package/vellimar_*.deb
(cd build-package && cpack -G DEB >/dev/null)
ls build-package/vellimar_*.deb
