#!/usr/bin/env bash
# The room check on small trees of its own, each built with CMake and Ninja so
# that the check reads what the compiler read: a tree that keeps the order
# passes, and each way of climbing (plain, relative, angle brackets, a room
# climbed back into, a macro, through a header, a header read only from
# above), a circle on one floor, an unknown folder, a stray file and a let-go
# thread each fail with the place they are at.
# Usage: tests/rooms/check.sh
set -euo pipefail
check=$(cd "$(dirname "$0")/../../scripts" && pwd)/check-rooms
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "rooms check: $*" >&2; exit 1; }

# Every header the cases include, so each tree builds.
headers=(util/json.h sync/journal.h tools/path_guard.h voice/x.h remote/y.h)

# (files "path=text" joined by '@', then '|' and the lines the check must
# print, joined by '@'; nothing after '|': the tree passes)
cases=(
  "src/core/a.cpp=#include \"util/json.h\"@src/tools/a.cpp=#include \"sync/journal.h\"|"
  "src/core/a.cpp=// one line\n  #  include \"tools/path_guard.h\"|src/core/a.cpp:2: #  include \"tools/path_guard.h\" (reads src/tools/path_guard.h) climbs from core to tools"
  "src/core/a.cpp=#include \"../voice/x.h\"|src/core/a.cpp:1: #include \"../voice/x.h\" (reads src/voice/x.h) climbs from core to voice"
  "src/core/a.cpp=#include <voice/x.h>|src/core/a.cpp:1: #include <voice/x.h> (reads src/voice/x.h) climbs from core to voice"
  "src/core/a.cpp=#include \"core/../voice/x.h\"|src/core/a.cpp:1: #include \"core/../voice/x.h\" (reads src/voice/x.h) climbs from core to voice"
  "src/core/a.cpp=#define WHERE \"voice/x.h\"\n#include WHERE|src/core/a.cpp:2: #include WHERE (reads src/voice/x.h) climbs from core to voice"
  "src/core/b.h=#pragma once\n#include \"voice/x.h\"@src/core/a.cpp=#include \"core/b.h\"|src/core/b.h:2: #include \"voice/x.h\" (reads src/voice/x.h) climbs from core to voice"
  "src/core/c.h=#pragma once\n#include \"remote/y.h\"@src/commands/a.cpp=#include \"core/c.h\"|src/core/c.h:2: #include \"remote/y.h\" (reads src/remote/y.h) climbs from core to remote"
  "src/tools/a.h=#pragma once@src/tools/a.cpp=#include \"sync/journal.h\"@src/sync/b.cpp=#include \"tools/a.h\"|rooms sync -> tools -> sync: a circle between rooms of one floor@src/sync/b.cpp:1: #include \"tools/a.h\" (reads src/tools/a.h) is sync reading tools, in the circle@src/tools/a.cpp:1: #include \"sync/journal.h\" (reads src/sync/journal.h) is tools reading sync, in the circle"
  "src/widgets/a.cpp=#include \"util/json.h\"|src/widgets: a folder that is not in the order of the rooms"
  "src/a.cpp=#include \"util/json.h\"|src/a.cpp: a file outside every room"
  "src/util/a.cpp=#include <thread>\nvoid f() { std::thread t([] {});\n  t.detach(); }\nconst char* py = \"x = audio.detach().cpu()\";|src/util/a.cpp:3: t.detach(); } lets a thread go: join it instead"
)
number=0
for entry in "${cases[@]}"; do
  number=$((number + 1))
  tree="$work/$number"
  IFS='|' read -r files expected <<<"$entry"
  for header in "${headers[@]}"; do
    mkdir -p "$(dirname "$tree/src/$header")"
    printf '#pragma once\n' >"$tree/src/$header"
  done
  IFS='@' read -ra parts <<<"$files"
  for part in "${parts[@]}"; do
    mkdir -p "$(dirname "$tree/${part%%=*}")"
    printf '%b\n' "${part#*=}" >"$tree/${part%%=*}"
  done
  cat >"$tree/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(rooms CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
file(GLOB_RECURSE units src/*.cpp)
add_library(units OBJECT ${units})
target_include_directories(units PRIVATE src)
EOF
  cmake -S "$tree" -B "$tree/build" -G Ninja >/dev/null || fail "case $number: the tree does not configure"
  ninja -C "$tree/build" >/dev/null || fail "case $number: the tree does not build"
  set +e
  said=$("$check" "$tree" "$tree/build" 2>/dev/null)
  code=$?
  set -e
  if [[ -z "$expected" ]]; then
    [[ $code == 0 && -z "$said" ]] || fail "case $number should pass, got $code: $said"
  else
    [[ $code == 1 ]] || fail "case $number should fail, got $code: $said"
    IFS='@' read -ra lines <<<"$expected"
    for line in "${lines[@]}"; do
      grep -qxF -- "$line" <<<"$said" || fail "case $number: expected '$line', got '$said'"
    done
    [[ $(wc -l <<<"$said") == "${#lines[@]}" ]] || fail "case $number: expected only '$expected', got '$said'"
  fi
done
echo "rooms check: ok"
