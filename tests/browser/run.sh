#!/usr/bin/env bash
# Runs page_test.mjs inside a network namespace of its own: loopback for the
# coordinator, the members, the daemon and Chromium, with 203.0.113.2 added
# for the destination web server (an address the exits' policy allows,
# unlike 127.0.0.1). Needs root; skipped (status 77) otherwise.
#
# usage: run.sh BIN_DIR ARTEFACT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "$(id -u)" -ne 0 ]; then echo "page_test: skipped: needs root for a network namespace"; exit 77; fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "page_test: playwright-core is missing: run scripts/install-browser-test-deps" >&2
  exit 1
fi
exec unshare --net -- bash -c '
  set -e
  ip link set lo up
  ip addr add 203.0.113.2/32 dev lo
  exec node "$0/page_test.mjs" "$1" "$2"
' "$here" "$1" "$2"
