# Sourced by the Windows scripts: a Wine prefix whose removable drives are card images.
#   wine_with_cards CARDS_FOLDER LETTER:CARD...
# With WINEPREFIX set: starts a fresh Wine server for the prefix, links each CARDS_FOLDER/CARD.img as
# the raw device of drive LETTER: (a removable drive, as a card reader's is), and leaves the server
# running with the prefix booted. Every program is a Wine process: a running server and a booted
# prefix make each start quick, and detached standard streams keep them from waiting on an
# inherited pipe. Sets `wine` to the Wine loader.
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"

wine_with_cards() {
  local cards="$1" drive letter card
  shift
  wineserver -k >/dev/null 2>&1 || true
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
  for drive in "$@"; do
    letter="${drive%%:*}"
    card="${drive#*:}"
    mkdir -p "$cards/mount-$letter"
    ln -sfn "$cards/$card.img" "$WINEPREFIX/dosdevices/$letter::"
    ln -sfn "$cards/mount-$letter" "$WINEPREFIX/dosdevices/$letter:"
    # "floppy" makes the drive removable (GetDriveTypeW); it takes effect when the server starts again.
    "$wine" reg add 'HKLM\Software\Wine\Drives' /v "$letter:" /d floppy /f </dev/null >/dev/null 2>&1
  done
  "$wine" wineboot --shutdown </dev/null >/dev/null 2>&1 || true
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
}
