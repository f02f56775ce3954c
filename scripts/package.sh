#!/usr/bin/env bash
# Builds the Debian package the Debian way (debian/, debhelper, dpkg-buildpackage -b -us -uc, with
# dpkg-buildflags' hardening) from a copy of the source tree in build-package/, so that the package
# and its build files land there: build-package/vellimar_<version>_amd64.deb. Install it with
#   sudo apt install ./build-package/vellimar_<version>_amd64.deb
# The last line printed is the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh package >&2
version=$(dpkg-parsechangelog -S Version)
out=build-package
src="$out/vellimar-$version"
rm -rf "$src" "$out"/vellimar_*
mkdir -p "$src"
# The files of the source tree (committed or not, less what git ignores).
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$src"
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$PWD/$out"
fi
(cd "$src" && dpkg-buildpackage -b -us -uc >../build.log 2>&1) || { tail -n 40 "$out/build.log" >&2; exit 1; }
ls "$out/vellimar_${version}_amd64.deb"
