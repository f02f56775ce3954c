#!/usr/bin/env bash
# Installs what building and running needs (and nothing for the tests or packaging), builds
# Vellimar and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLIMAR_BUILD_TESTS=OFF >/dev/null
cmake --build build
if [ -x build/shell/vellimar ]; then
  exec build/shell/vellimar "$@"
else
  exec build/cli/vellimar-cli "${@:---help}"
fi
