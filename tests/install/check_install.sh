#!/bin/sh
# cmake --install into temporary places, once with --prefix and once with
# DESTDIR: the program, lib/ and the desktop's menu entry with its icon.
# Usage: check_install.sh <build dir>
set -eu
BUILD=$1
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# check <program root on disk> <share dir on disk> <program path the entry must run>
check() {
  root=$1 share=$2 program=$3
  for f in telvor_corvane_gui lib/corvane_service lib/vpnsim; do
    [ -f "$root/$f" ] && [ -x "$root/$f" ] || fail "$root/$f is not an installed program"
  done
  for f in lib/libcorvane.so lib/libvpn_api.so; do
    [ -f "$root/$f" ] || fail "$root/$f is not installed"
  done
  entry=$share/applications/telvorcorvane.desktop
  icon=$share/icons/hicolor/scalable/apps/telvorcorvane.svg
  [ -f "$entry" ] || fail "no desktop entry at $entry"
  grep -q '<svg' "$icon" || fail "no SVG icon at $icon"
  report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
  [ -z "$report" ] || fail "desktop-file-validate: $report"
  grep -qx "Exec=$program" "$entry" || fail "$entry does not run $program: $(grep ^Exec= "$entry")"
  grep -qx "Icon=telvorcorvane" "$entry" || fail "$entry names another icon"
  # The installed service runs from its place.
  version=$("$root/lib/corvane_service" --version) || fail "installed corvane_service --version failed"
  [ -n "$version" ] || fail "installed corvane_service printed no version"
}

# A chosen install root: the data beside it, two levels up.
cmake --install "$BUILD" --prefix "$TMP/p/usr/lib/telvorcorvane" >"$TMP/prefix.log" || { cat "$TMP/prefix.log"; fail "install --prefix"; }
check "$TMP/p/usr/lib/telvorcorvane" "$TMP/p/usr/share" "$TMP/p/usr/lib/telvorcorvane/telvor_corvane_gui"

# A package's staging directory: the entry names the final place.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
DESTDIR="$TMP/stage" cmake --install "$BUILD" >"$TMP/destdir.log" || { cat "$TMP/destdir.log"; fail "install DESTDIR"; }
share=$(cd "$TMP/stage$prefix/../../share" && pwd)
check "$TMP/stage$prefix" "$share" "$prefix/telvor_corvane_gui"
echo "install layout and desktop entry: ok"
