#!/usr/bin/env bash
# The Windows installer, built on Linux with wixl (Debian's msitools): an MSI of the folder that
# holds the window program, its DLLs and plugins, the companion, the language files, the help page
# and the artwork (scripts/windows-window.sh gathers it), with the version of debian/changelog.
#   scripts/windows-installer.sh BUNDLE_FOLDER OUTPUT.msi
set -euo pipefail
cd "$(dirname "$0")/.."
bundle="$(realpath "$1")"
msi="$(realpath -m "$2")"
[ -f "$bundle/vellimar.exe" ] || { echo "windows-installer.sh: no vellimar.exe in $bundle" >&2; exit 1; }

# An MSI version has three numbers: "2.5" is 2.5.0; an epoch and a Debian revision are left out.
version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
version="${version#*:}"
version="${version%%-*}"
IFS=. read -r major minor patch _ <<<"$version.0.0"
version="${major//[^0-9]/}.${minor//[^0-9]/}.${patch//[^0-9]/}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The icon of the shortcuts and of the entry in "Apps & features", from the program's artwork.
convert "$bundle/vellimar.png" -background none -define icon:auto-resize=256,48,32,16 "$work/vellimar.ico"
(cd "$bundle" && find . -type f | sort) |
  wixl-heat -p ./ --directory-ref INSTALLDIR --component-group ProgramFiles --var var.Bundle --win64 >"$work/files.wxs"
mkdir -p "$(dirname "$msi")"
# wixl takes the sources' files by paths relative to the sources: all of them sit in one folder.
cp packaging/windows/Vellimar.wxs "$work/"
ln -s "$bundle" "$work/bundle"
(cd "$work" && wixl -a x64 -D Version="$version" -D Bundle=bundle -D Icon=vellimar.ico -D Win64=yes \
   -o "$msi" Vellimar.wxs files.wxs)
echo "$msi"
