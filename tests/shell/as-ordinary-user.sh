#!/usr/bin/env bash
# Runs a test program as an ordinary user, one in no disk group whom file modes bind: the calling
# user when that is not root; as root, the user nobody where nobody can reach the program, else
# root without the capabilities that let it read past file modes. A fresh home for its settings.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
chmod 755 "$home"
export HOME="$home" XDG_CONFIG_HOME="$home/config"
if [ "$(id -u)" -ne 0 ]; then
  "$@"
elif setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$1" 2>/dev/null; then
  echo "-- running as nobody"
  chown 65534:65534 "$home"
  setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
else
  echo "-- nobody cannot reach $1: running as root without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH"
  setpriv --bounding-set=-dac_override,-dac_read_search --inh-caps=-dac_override,-dac_read_search "$@"
fi
