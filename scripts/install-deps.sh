#!/usr/bin/env bash
# Installs what building, running and testing Vellimar needs on Debian 12.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  build-essential cmake pkg-config ninja-build
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libjpeg62-turbo-dev libblkid-dev libudev-dev
  libgtest-dev googletest
  dosfstools mtools exfatprogs exfat-fuse fuse3
  dbus-daemon
  dpkg-dev file desktop-file-utils appstream
  xvfb xauth xdg-utils
  fonts-noto-cjk fonts-dejavu-core
  clang libclang-rt-14-dev
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
