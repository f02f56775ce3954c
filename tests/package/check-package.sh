#!/usr/bin/env bash
# Checks a built package as a user and a Debian packager would meet it: lintian with no error and
# no warning (pedantic, with the package's own overrides); its name, version and worked-out
# dependencies, which apt can satisfy here; unpacked into a temporary root with dpkg -x, every part
# in place (programs, manual pages, copyright, changelog, data, desktop entry named after the
# component ID, software centre description with screenshots and releases, icons in every size);
# the programs built with the hardening flags; the desktop entry and the description clean under
# their validators; and the unpacked program starting, finding its data there and telling the
# package's version.
#   check-package.sh PACKAGE.deb VERSION
set -euo pipefail
deb=$(realpath "$1")
version=$2
app=example.qarnwell.Vellimar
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

# lintian: errors (E:) and warnings (W:) fail; information (I:), pedantic (P:) and the rest are
# printed.
out=$(lintian -EvIL +pedantic --color never "$deb" 2>&1 | grep -v '^running with root privileges' || true)
echo "lintian: ${out:-(nothing to say)}"
! grep -qE '^[EW]: ' <<<"$out" || fail "lintian: $out"
# apt can install it here (its dependencies are all to be had).
apt-get install -s "$deb" 2>&1 | grep -q '^Inst vellimar ' || fail "apt-get cannot install $deb: $(apt-get install -s "$deb" 2>&1 | tail -n 5)"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
for file in usr/bin/vellimar usr/bin/vellimar-cli \
            usr/share/vellimar/Vellimar.html usr/share/vellimar/Find.gif usr/share/vellimar/vellimar.png \
            usr/share/vellimar/Languages/English.lng usr/share/vellimar/skin/main.png \
            usr/share/man/man1/vellimar.1.gz usr/share/man/man1/vellimar-cli.1.gz \
            usr/share/doc/vellimar/copyright usr/share/doc/vellimar/changelog.gz \
            usr/share/applications/$app.desktop usr/share/metainfo/$app.metainfo.xml; do
  [ -s "$root/$file" ] || fail "$file missing from the package"
done
for size in 16 22 24 32 48 64 128 256; do
  icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/vellimar.png"
  file -b "$icon" | grep -q "PNG image data, $size x $size," || fail "icon ${size}x${size}: $(file -b "$icon" 2>&1)"
done

# The programs: position-independent, full relro with immediate binding, stack protector and
# fortified calls (what dpkg-buildflags' hardening=+all gives).
for program in vellimar vellimar-cli; do
  bin="$root/usr/bin/$program"
  kind=$(file -b "$bin")
  headers=$(readelf -lW "$bin")
  dynamic=$(readelf -dW "$bin")
  symbols=$(readelf -sW --dyn-syms "$bin")
  grep -q 'pie executable' <<<"$kind" || fail "$program is not position-independent: $kind"
  grep -q GNU_RELRO <<<"$headers" || fail "$program has no relro"
  grep -qE 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$program is not bound immediately"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
  grep -q '_chk@' <<<"$symbols" || fail "$program calls no fortified functions"
done
# The manual pages: the programs' own options.
grep -q -- 'drive' <<<"$(zcat "$root/usr/share/man/man1/vellimar.1.gz")" || fail "vellimar.1 lacks --drive"
grep -q -- 'quick\\-then\\-deep' <<<"$(zcat "$root/usr/share/man/man1/vellimar-cli.1.gz")" ||
  fail "vellimar-cli.1 lacks the modes"
# Each has examples; each option of the companion is an entry of its own, its text apart from it.
for page in vellimar vellimar-cli; do
  grep -qx '\.SH EXAMPLES' <<<"$(zcat "$root/usr/share/man/man1/$page.1.gz")" || fail "$page.1 has no examples"
done
grep -A1 -x '\.TP' <<<"$(zcat "$root/usr/share/man/man1/vellimar-cli.1.gz")" |
  grep -qx '\\fB\\-\\-photo\\-log\\fR FILE' || fail "vellimar-cli.1: --photo-log runs into its text"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/vellimar/copyright" || fail "copyright is not machine-readable"

# Clean under the validators: no error, warning or hint. desktop-file-validate before 0.27 (Debian
# 12 has 0.26) predates version 1.5 of the desktop entry format and its SingleMainWindow key: those
# two messages, and only those, are let through there.
desktop="$root/usr/share/applications/$app.desktop"
out=$(desktop-file-validate "$desktop" 2>&1) || true
if dpkg --compare-versions "$(dpkg-query -W -f='${Version}' desktop-file-utils)" lt 0.27; then
  out=$(grep -v -e 'value "1.5" for key "Version" in group "Desktop Entry" is not a known version' \
                -e 'file contains key "SingleMainWindow" in group "Desktop Entry", but keys extending the format should start with "X-"' \
                <<<"$out" || true)
fi
echo "desktop-file-validate: ${out:-(nothing to say)}"
[ -z "$out" ] || fail "desktop entry: $out"
for key in SingleMainWindow=true StartupNotify=true; do
  grep -qx "$key" "$desktop" || fail "desktop entry lacks $key"
done
for lang in de fr it ru zh_CN; do
  grep -q "^Name\[$lang\]=" "$desktop" && grep -q "^Comment\[$lang\]=" "$desktop" || fail "desktop entry lacks [$lang]"
done
metainfo="$root/usr/share/metainfo/$app.metainfo.xml"
out=$(appstreamcli validate --pedantic --no-net "$metainfo" 2>&1) || fail "metainfo: $out"
echo "appstreamcli validate: $out"
! grep -qE '^(E|W):' <<<"$out" || fail "metainfo: $out"
# The newest release is the package's changelog's newest entry.
zcat "$root/usr/share/doc/vellimar/changelog.gz" >"$root/changelog"
released=$(date -u -d "$(dpkg-parsechangelog -l "$root/changelog" -S Date)" +%F)
grep -q "<release version=\"$version\" date=\"$released\">" "$metainfo" ||
  fail "metainfo's newest release is not $version of $released"
grep -q "<launchable type=\"desktop-id\">$app.desktop</launchable>" "$metainfo" || fail "metainfo launchable"
[ "$(grep -c '<screenshot' "$metainfo")" -ge 2 ] || fail "metainfo has no screenshots"
for type in homepage bugtracker help; do
  grep -q "<url type=\"$type\">https://" "$metainfo" || fail "metainfo lacks the $type address"
done

# The desktop entry starts the packaged program.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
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
