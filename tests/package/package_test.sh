#!/usr/bin/env bash
# The Debian packages as a user meets them: built with CPack from the build
# tree, their file lists, the desktop entry and units checked with the
# desktop and systemd tools, installed with apt-get on this machine, and
# the installed launcher starting the installed daemon. Everything
# installed is removed again at the end.
#
# usage: package_test.sh BUILD_DIR
# Needs root (apt-get); skipped (status 77) otherwise, or when Emberlane is
# already installed here, so that a real installation is never touched.
set -euo pipefail

build="$(cd "$1" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
say() { echo "package_test: $*"; }

if [ "$(id -u)" -ne 0 ]; then say "skipped: needs root to install packages"; exit 77; fi
for p in emberlane emberlane-coordinator; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    say "skipped: $p is already installed on this machine"; exit 77
  fi
done

work="$(mktemp -d)"
user_existed=0
if getent passwd emberlane >/dev/null; then user_existed=1; fi
cleanup() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -qq \
    emberlane emberlane-coordinator >/dev/null 2>&1 || true
  if [ "$user_existed" -eq 0 ] && getent passwd emberlane >/dev/null; then userdel emberlane || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

say "building the packages"
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
node_deb="$(ls "$work"/out/emberlane_*.deb)"
coord_deb="$(ls "$work"/out/emberlane-coordinator_*.deb)"

# dpkg-deb -c lists every file each package installs.
expect_files() {
  local deb="$1"; shift
  local listing
  listing="$(dpkg-deb -c "$deb" | awk '{print $6}')"
  for f in "$@"; do
    grep -qx "$f" <<<"$listing" || fail "$(basename "$deb") lacks $f; it holds:"$'\n'"$listing"
  done
}
expect_files "$node_deb" ./usr/bin/emberlane ./usr/bin/emberlane-app \
  ./usr/share/applications/emberlane-app.desktop ./usr/share/icons/hicolor/scalable/apps/emberlane.svg \
  ./usr/lib/systemd/user/emberlane.service
expect_files "$coord_deb" ./usr/bin/emberlane-coordinator ./usr/lib/systemd/system/emberlane-coordinator.service

# The dependencies are the packages of the libraries linked against.
for lib in libc6 libssl3 libcurl4 libstdc++6; do
  dpkg-deb -f "$node_deb" Depends | grep -q "$lib" || fail "emberlane does not depend on $lib"
done
dpkg-deb -f "$coord_deb" Depends | grep -q libsqlite3-0 || fail "emberlane-coordinator does not depend on libsqlite3-0"

say "installing"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
  "$node_deb" "$coord_deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }

desktop-file-validate /usr/share/applications/emberlane-app.desktop || fail "desktop-file-validate"
grep -qx "Exec=emberlane-app" /usr/share/applications/emberlane-app.desktop || fail "the desktop entry does not start emberlane-app"
grep -qx "ExecStart=/usr/bin/emberlane daemon" /usr/lib/systemd/user/emberlane.service || fail "user unit ExecStart"
grep -q "^ExecStart=/usr/bin/emberlane-coordinator serve -db /var/lib/emberlane/coordinator.db" \
  /usr/lib/systemd/system/emberlane-coordinator.service || fail "system unit ExecStart"
getent passwd emberlane >/dev/null || fail "the coordinator's system user was not created"
systemd-analyze verify /usr/lib/systemd/system/emberlane-coordinator.service || fail "systemd-analyze verify (system unit)"
XDG_RUNTIME_DIR="$work" systemd-analyze --user verify /usr/lib/systemd/user/emberlane.service \
  || fail "systemd-analyze --user verify (user unit)"

say "starting the installed daemon with the installed launcher"
# A network namespace of its own keeps the fixed control address free of
# anything else on this machine; a stand-in xdg-open records the page URL.
mkdir -p "$work/home" "$work/path"
cat >"$work/path/xdg-open" <<OPENER
#!/bin/sh
printf '%s' "\$1" > "$work/opened"
OPENER
chmod +x "$work/path/xdg-open"
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
work="$1"
# The daemon outlives the launcher; end it with this namespace's shell.
listener() { ss -ltnpH 'sport = :8765' | grep -o 'pid=[0-9]*' | head -n1 | cut -d= -f2; }
trap 'p="$(listener)"; [ -z "$p" ] || kill -9 "$p"' EXIT
ip link set lo up
HOME="$work/home" PATH="$work/path:/usr/bin:/bin" XDG_CONFIG_HOME= emberlane-app >"$work/app.out" 2>&1 || {
  cat "$work/app.out"; echo "emberlane-app failed" >&2; exit 1; }
pid="$(listener)"
[ -n "$pid" ] || { echo "nothing listens on 127.0.0.1:8765" >&2; exit 1; }
[ "$(readlink "/proc/$pid/exe")" = /usr/bin/emberlane ] || { echo "the listener is not /usr/bin/emberlane" >&2; exit 1; }
tr '\0' ' ' <"/proc/$pid/cmdline" >"$work/daemon.cmdline"
for i in $(seq 1 100); do [ -s "$work/opened" ] && break; sleep 0.1; done
token="$(cat "$work/home/.config/emberlane/control-token")"
curl -sS --max-time 10 -H "Authorization: Bearer $token" http://127.0.0.1:8765/api/status >"$work/status.json"
curl -sS --max-time 10 http://127.0.0.1:8765/ >"$work/page.html"
INSIDE
unshare -n bash "$work/inside.sh" "$work" || fail "the launcher did not bring up the installed daemon"

[ "$(cat "$work/daemon.cmdline")" = "/usr/bin/emberlane daemon -control 127.0.0.1:8765 " ] \
  || fail "daemon started as: $(cat "$work/daemon.cmdline")"
token="$(cat "$work/home/.config/emberlane/control-token")"
[[ "$token" =~ ^[0-9a-f]{32}$ ]] || fail "control token: '$token'"
[ "$(cat "$work/opened")" = "http://127.0.0.1:8765/?token=$token" ] || fail "opened: '$(cat "$work/opened")'"
grep -q '"joined":false' "$work/status.json" || fail "status: $(cat "$work/status.json")"
grep -q '<title>Emberlane</title>' "$work/page.html" || fail "the daemon did not serve the control page"

say "ok"
