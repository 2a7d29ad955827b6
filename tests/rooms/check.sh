#!/usr/bin/env bash
# The include check on small trees of its own: a tree whose includes keep to
# the order passes, and each kind of fault fails with the place it is at.
# Usage: tests/rooms/check.sh
set -euo pipefail
check=$(cd "$(dirname "$0")/../../scripts" && pwd)/check-rooms
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

fail() { echo "rooms check: $*" >&2; exit 1; }

# (file, its text, what the check must say; empty: the tree passes)
cases=(
  "src/core/a.cpp|#include \"util/json.h\"|"
  "src/tools/a.cpp|#include \"sync/journal.h\"|"
  "src/core/a.cpp|// one line\n  #  include \"tools/path_guard.h\"|src/core/a.cpp:2: #  include \"tools/path_guard.h\" climbs from core to tools"
  "src/platform/linux/a.cpp|#include \"agents/proc.h\"|src/platform/linux/a.cpp:1: #include \"agents/proc.h\" climbs from platform to agents"
  "src/widgets/a.cpp|#include \"util/json.h\"|src/widgets: a folder that is not in the order of the rooms"
  "src/a.cpp|#include \"util/json.h\"|src/a.cpp: a file outside every room"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file text expected <<<"$entry"
  rm -rf "$tree/src"
  mkdir -p "$tree/src/util" "$(dirname "$tree/$file")"
  printf '%b\n' "$text" >"$tree/$file"
  set +e
  said=$("$check" "$tree" 2>/dev/null)
  code=$?
  set -e
  if [[ -z "$expected" ]]; then
    [[ $code == 0 && -z "$said" ]] || fail "$file should pass, got $code: $said"
  else
    [[ $code == 1 ]] || fail "$file should fail, got $code"
    [[ "$said" == "$expected" ]] || fail "$file: expected '$expected', got '$said'"
  fi
done
echo "rooms check: ok"
