#!/usr/bin/env bash
# Installs a build into a fresh prefix and checks the installed folder that
# an update swaps, the command beside it, the menu entry and the icon.
# Usage: tests/install/check.sh BUILD_FOLDER
set -euo pipefail
build=${1:?usage: check.sh BUILD_FOLDER}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

fail() { echo "install check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
[[ -x "$prefix/lib/quorvane/bin/quorvane" ]] || fail "no program in lib/quorvane/bin"
grep -q '"id":"com.orvel.quorvane"' "$prefix/lib/quorvane/app.json" || fail "app.json has no id"
grep -q '"version":"[0-9]*\.[0-9]*\.[0-9]*"' "$prefix/lib/quorvane/app.json" || fail "app.json has no version"
[[ -L "$prefix/bin/quorvane" ]] || fail "bin/quorvane is not a link"
[[ "$(readlink -f "$prefix/bin/quorvane")" == "$(readlink -f "$prefix/lib/quorvane/bin/quorvane")" ]] ||
  fail "bin/quorvane does not lead to the installed program"
entry="$prefix/share/applications/com.orvel.quorvane.desktop"
[[ -f "$entry" ]] || fail "no menu entry"
grep -qx "Exec=$prefix/bin/quorvane" "$entry" || fail "the menu entry does not start the installed program"
grep -qx "Icon=quorvane" "$entry" || fail "the menu entry names no icon"
[[ -f "$prefix/share/icons/hicolor/48x48/apps/quorvane.png" ]] || fail "no icon"
echo "install check: ok"
