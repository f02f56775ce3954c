#!/usr/bin/env bash
# Checks a built package as a user would meet it: its name, version and worked-out dependencies;
# unpacked into a temporary root with dpkg -x, every part in place (programs, data, desktop entry,
# software centre description, icons in every size); the desktop entry and the description clean
# under their validators; and the unpacked program starting, finding its data there and telling
# the package's version.
#   check-package.sh PACKAGE.deb VERSION
set -euo pipefail
deb=$1
version=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(basename "$deb")" = "vellimar_${version}_amd64.deb" ] || fail "package file is named $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = vellimar ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libqt6widgets6 libqt6dbus6 libjpeg62-turbo libblkid1 libudev1 libc6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
for file in usr/bin/vellimar usr/bin/vellimar-cli \
            usr/share/vellimar/Vellimar.html usr/share/vellimar/Find.gif usr/share/vellimar/vellimar.png \
            usr/share/vellimar/Languages/English.lng usr/share/vellimar/skin/main.png \
            usr/share/applications/vellimar.desktop usr/share/metainfo/example.qarnwell.Vellimar.metainfo.xml; do
  [ -s "$root/$file" ] || fail "$file missing from the package"
done
for size in 16 22 24 32 48 64 128 256; do
  icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/vellimar.png"
  file -b "$icon" | grep -q "PNG image data, $size x $size," || fail "icon ${size}x${size}: $(file -b "$icon" 2>&1)"
done

# Clean under the validators: no error, warning or hint.
out=$(desktop-file-validate "$root/usr/share/applications/vellimar.desktop" 2>&1) || fail "desktop entry: $out"
[ -z "$out" ] || fail "desktop entry: $out"
out=$(appstreamcli validate --no-net "$root/usr/share/metainfo/example.qarnwell.Vellimar.metainfo.xml" 2>&1) ||
  fail "metainfo: $out"
! grep -qE '^(E|W):' <<<"$out" || fail "metainfo: $out"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/example.qarnwell.Vellimar.metainfo.xml" ||
  fail "metainfo release is not $version"

# The desktop entry starts the packaged program.
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/vellimar.desktop")
[ -x "$root/usr/bin/${exec_line%% *}" ] || fail "Exec=$exec_line is not a packaged program"

# The unpacked program: its version, its data found beside it, and the window starting.
export HOME="$root/home" XDG_CONFIG_HOME="$root/home/config" XDG_RUNTIME_DIR="$root/run" QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
[ "$("$root/usr/bin/vellimar" --version)" = "Vellimar $version" ] || fail "vellimar --version: $("$root/usr/bin/vellimar" --version)"
[ "$("$root/usr/bin/vellimar" --data-folder)" = "$root/usr/share/vellimar/" ] ||
  fail "vellimar --data-folder: $("$root/usr/bin/vellimar" --data-folder 2>&1)"
"$root/usr/bin/vellimar-cli" --help >/dev/null || fail "vellimar-cli --help"
status=0
timeout 5 "$root/usr/bin/vellimar" >"$root/window.log" 2>&1 || status=$?
[ "$status" -eq 124 ] || fail "the window program ended at once (status $status): $(cat "$root/window.log")"
echo "package $(basename "$deb") is complete"
