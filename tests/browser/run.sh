#!/usr/bin/env bash
# Runs page_test.mjs inside a network namespace of its own: loopback for the
# coordinator, the members, the daemon and Chromium, and a veth pair to a
# second namespace that holds the destination web server on 203.0.113.2 (an
# address the exits' policy allows, unlike 127.0.0.1 or an address of the
# exit's own interfaces). Needs root; skipped (status 77) otherwise.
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
  dest="emb-page-$$"
  ip netns add "$dest"
  trap "ip netns pids $dest 2>/dev/null | xargs -r kill -9; ip netns del $dest 2>/dev/null || true" EXIT
  ip link add pgd0 type veth peer name pgd1
  ip link set pgd1 netns "$dest"
  ip addr add 203.0.113.1/24 dev pgd0
  ip link set pgd0 up
  ip netns exec "$dest" ip link set lo up
  ip netns exec "$dest" ip addr add 203.0.113.2/24 dev pgd1
  ip netns exec "$dest" ip link set pgd1 up
  DEST_NETNS="$dest" node "$0/page_test.mjs" "$1" "$2"
' "$here" "$1" "$2"
