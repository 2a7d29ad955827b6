#!/usr/bin/env bash
# Runs the page tests in Debian's Chromium against the program's own page files.
# Usage: tests/e2e/run.sh PATH_TO_PAGE_SERVER
set -euo pipefail
server=${1:?usage: run.sh PATH_TO_PAGE_SERVER}
here="$(cd "$(dirname "$0")" && pwd)"
# Seconds the page server may take to print its port before the run fails.
readonly START_LIMIT=10

"$here/../../scripts/install-test-peers-e2e"

out=$(mktemp)
pid=
cleanup() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -f "$out"
}
trap cleanup EXIT

"$server" 0 >"$out" &
pid=$!
port=
for _ in $(seq 1 $((START_LIMIT * 20))); do
  port=$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$out")
  [[ -n "$port" ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n "$port" ]] || { echo "the page server did not start" >&2; exit 1; }

cd "$here"
PAGE_URL="http://127.0.0.1:$port" node --test --test-reporter=spec ./*.test.mjs
