#!/usr/bin/env bash
# scripts/install-deps.sh as a user meets it, with apt-get, sudo, dpkg-query and id replaced by
# recorders: nothing is asked for when nothing is missing; what is missing is installed through
# `sudo env DEBIAN_FRONTEND=noninteractive apt-get ...` by a user, directly by root; without sudo
# the apt-get command is printed and the script stops; the run set holds no test or Windows tools;
# only the Windows set touches the apt sources.
#   install-deps-test.sh SCRIPTS_FOLDER
set -euo pipefail
script="$1/install-deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Stand-ins. INSTALLED lists the packages dpkg-query reports installed; UID_IS is the user id.
bin="$work/bin"
mkdir -p "$bin"
for tool in bash env grep sort awk sed cat printf tee mv; do ln -s "$(command -v $tool)" "$bin/$tool"; done
cat >"$bin/dpkg-query" <<'STUB'
#!/bin/bash
p="${@: -1}"
grep -qx -- "$p" "$INSTALLED" && printf 'install ok installed' && exit 0
exit 1
STUB
cat >"$bin/id" <<'STUB'
#!/bin/bash
echo "$UID_IS"
STUB
cat >"$bin/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get $* [DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}]" >>"$LOG"
STUB
cat >"$bin/sudo" <<'STUB'
#!/bin/bash
echo "sudo $*" >>"$LOG"
exec "$@"
STUB
chmod +x "$bin"/dpkg-query "$bin"/id "$bin"/apt-get "$bin"/sudo
export INSTALLED="$work/installed" LOG="$work/log"

# run SET... with the given uid and PATH; prints the log; sets status.
run() {
  : >"$LOG"
  status=0
  env -i PATH="$path" INSTALLED="$INSTALLED" LOG="$LOG" UID_IS="$uid" bash "$script" "$@" >"$work/out" 2>&1 || status=$?
}
path="$bin"

# The run set's packages, as the script lists them when all are missing (from the apt-get line).
: >"$INSTALLED"
uid=0
run run
[ "$status" -eq 0 ] || fail "run set as root: status $status: $(cat "$work/out")"
install_line=$(grep '^apt-get install' "$LOG") || fail "root: no apt-get install: $(cat "$LOG")"
grep -q 'DEBIAN_FRONTEND=noninteractive' <<<"$install_line" || fail "root: not noninteractive: $install_line"
! grep -q '^sudo' "$LOG" || fail "root used sudo"
for p in qt6-base-dev cmake libjpeg62-turbo-dev; do grep -qw -- "$p" <<<"$install_line" || fail "run set lacks $p"; done
for p in wine64 g++-mingw-w64-x86-64-posix clang googletest xvfb fonts-noto-cjk lintian; do
  ! grep -qw -- "$p" <<<"$install_line" || fail "run set holds $p"
done
grep -q 'deb-src\|sources' "$work/out" && fail "run set speaks of apt sources: $(cat "$work/out")"

# Everything installed: no apt-get, no sudo, nothing printed.
sed -n 's/^apt-get install -y -qq --no-install-recommends //p' "$LOG" | sed 's/ \[.*//' | tr ' ' '\n' >"$INSTALLED"
uid=1000
run run
[ "$status" -eq 0 ] && [ ! -s "$LOG" ] && [ ! -s "$work/out" ] || fail "nothing missing, yet: $(cat "$LOG" "$work/out")"

# One missing, as a user with sudo: only that one, through sudo env DEBIAN_FRONTEND=noninteractive.
grep -vx cmake "$INSTALLED" >"$work/i2" && mv "$work/i2" "$INSTALLED"
run run
[ "$status" -eq 0 ] || fail "user with sudo: status $status"
grep -qx 'sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends cmake' "$LOG" ||
  fail "user with sudo: $(cat "$LOG")"

# No sudo: the command is printed, nothing is run, status 1.
rm "$bin/sudo"
run run
[ "$status" -eq 1 ] || fail "no sudo: status $status"
[ ! -s "$LOG" ] || fail "no sudo, yet ran: $(cat "$LOG")"
grep -q 'apt-get update && apt-get install --no-install-recommends cmake' "$work/out" || fail "no sudo: $(cat "$work/out")"

# The test set holds the package tools and udisks2; the package set no Wine.
uid=0
: >"$INSTALLED"
run test
grep -q '^apt-get install.* udisks2' "$LOG" && grep -q '^apt-get install.* lintian' "$LOG" || fail "test set: $(cat "$LOG")"
run package
! grep -q 'wine' "$LOG" || fail "package set holds wine"
echo "install-deps.sh: sets, privilege and the printed command as expected"
