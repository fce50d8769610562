#!/usr/bin/env bash
# The layer-3 mesh end to end, in network namespaces this script makes and
# removes:
#
#                 hub: coordinator + relay (10.77.0.1), routes between members
#        10.77.1.0/24 |        10.77.2.0/24 |        10.77.3.0/24 |
#                   m1                    m2                    m3 (relay only)
#   192.168.77.0/24 |
#                  lan (192.168.77.2, reached through m1's advertised subnet)
#
# Each member runs `emberlane up -mesh` with its own emberlane0, given its
# virtual IP with 100.64.0.0/10 routed through it as the start-up line tells
# the operator. The hub refuses to forward between m3 and the other members,
# so m3 is reached only through the relay's circuits. Checks, in order:
#   - ping and a 50 MiB TCP transfer with matching checksum between every
#     pair by virtual IP (m3's through the relay);
#   - the LAN host behind m1 from m2 and m3;
#   - a member restarted: the others' broken streams are replaced at their
#     next packet;
#   - with m3's node stopped, a transfer between m1 and m2 goes through
#     while m1 keeps sending to m3;
#   - a node with a member's token but a key outside the network is refused;
#   - without the right to create a TUN device, `up -mesh` ends with the
#     fatal line.
#
# A member routes only the members it could connect at its start, so the
# members start one after the other and the first two start again once all
# are up (each with a fixed port, so that the others find it again).
#
# Usage: mesh_test.sh BUILD_DIR. Needs root and `ip netns`; exits 77
# (skipped) without them.
set -u

BUILD=${1:?usage: mesh_test.sh BUILD_DIR}
BIN=$BUILD/bin

if [ "$(id -u)" != 0 ]; then echo "SKIP: the mesh test needs root"; exit 77; fi
if ! ip netns list >/dev/null 2>&1; then echo "SKIP: ip netns is not available"; exit 77; fi
if [ ! -c /dev/net/tun ]; then echo "SKIP: no /dev/net/tun"; exit 77; fi
IPT=$(command -v iptables || command -v iptables-nft || true)
for tool in "$IPT" socat ping sha256sum setpriv python3; do
  [ -n "$tool" ] && command -v "$tool" >/dev/null || { echo "SKIP: missing ${tool:-iptables}"; exit 77; }
done

P=emb-mesh-$$
HUB=$P-hub LAN=$P-lan
WORK=$(mktemp -d)
declare -A PID
FAILS=0

cleanup() {
  # Killed outright: a graceful stop (the coordinator's) is not what is
  # tested here, and nothing may outlive the script.
  for p in "${PID[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  for ns in $HUB $LAN $P-m1 $P-m2 $P-m3; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
die() { echo "FAIL: $*"; for m in m1 m2 m3; do echo "--- $m"; tail -n 15 "$WORK/$m.log" 2>/dev/null; done; exit 1; }

# Waits up to $3 seconds for a line matching $2 in file $1.
wait_line() {
  local f=$1 re=$2 t=$3
  for _ in $(seq $((t * 10))); do
    grep -qE "$re" "$f" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

setup() {
  ip netns add "$HUB" || return 1
  in_ns "$HUB" ip link set lo up
  in_ns "$HUB" ip addr add 10.77.0.1/32 dev lo
  in_ns "$HUB" sysctl -qw net.ipv4.ip_forward=1
  for n in 1 2 3; do
    local ns=$P-m$n
    ip netns add "$ns" || return 1
    in_ns "$ns" ip link set lo up
    ip -n "$HUB" link add m$n type veth peer name eth0 netns "$ns" || return 1
    ip -n "$HUB" addr add 10.77.$n.1/24 dev m$n
    ip -n "$HUB" link set m$n up
    ip -n "$ns" addr add 10.77.$n.2/24 dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via 10.77.$n.1
  done
  # m3 reaches the hub (coordinator, relay) but no member directly; refused
  # at once, so that direct dials fail fast and the relay is used.
  in_ns "$HUB" "$IPT" -A FORWARD -i m3 -p tcp -j REJECT --reject-with tcp-reset || return 1
  in_ns "$HUB" "$IPT" -A FORWARD -o m3 -p tcp -j REJECT --reject-with tcp-reset
  in_ns "$HUB" "$IPT" -A FORWARD -i m3 -j REJECT
  in_ns "$HUB" "$IPT" -A FORWARD -o m3 -j REJECT
  # The LAN behind m1.
  ip netns add "$LAN" || return 1
  in_ns "$LAN" ip link set lo up
  ip -n "$P-m1" link add lan0 type veth peer name eth0 netns "$LAN" || return 1
  ip -n "$P-m1" addr add 192.168.77.1/24 dev lan0
  ip -n "$P-m1" link set lan0 up
  ip -n "$LAN" addr add 192.168.77.2/24 dev eth0
  ip -n "$LAN" link set eth0 up
  ip -n "$LAN" route add default via 192.168.77.1
  in_ns "$P-m1" sysctl -qw net.ipv4.ip_forward=1
}

# Each member has a HOME of its own. (Processes left running are started
# with exec all the way down, so that $! is the process itself.)
home_of() { echo "$WORK/home-$1"; }
run_as() { local m=$1; shift; env -u XDG_CONFIG_HOME HOME="$(home_of "$m")" "$@"; }
vip_of() { python3 -c 'import json,sys;print(json.load(open(sys.argv[1]))["virtual_ip"])' "$(home_of "$1")/.config/emberlane/state.json"; }

join() {
  local m=$1 link coord invite
  mkdir -p "$(home_of "$m")"
  link=$(in_ns "$HUB" "$BIN/emberlane-coordinator" invite -db "$WORK/coord.db" -uses 1 | head -n 1)
  read -r coord invite < <(python3 -c 'import sys,urllib.parse as u;q=u.parse_qs(u.urlparse(sys.argv[1]).query);print(q["coord"][0],q["invite"][0])' "$link")
  run_as "$m" ip netns exec "$HUB" "$BIN/emberlane" join -coord "$coord" -invite "$invite" >/dev/null 2>"$WORK/$m.join" || return 1
}

# start MEMBER [ARGS...]: `up -mesh` in the member's namespace; waits for the
# start-up line, then gives emberlane0 the virtual IP and the routes.
start() {
  local m=$1 n=${1#m}; shift
  local log=$WORK/$m.log
  : >"$log"
  env -u XDG_CONFIG_HOME HOME="$(home_of "$m")" ip netns exec "$P-$m" "$BIN/emberlane" up -mesh -port $((4100 + n)) "$@" 2>"$log" &
  PID[$m]=$!
  wait_line "$log" 'mesh up on ' 60 || die "$m: no start-up line"
  local vip
  vip=$(vip_of "$m")
  grep -q "mesh up on $vip — assign it to the TUN iface and route 100.64.0.0/10" "$log" || die "$m: start-up line: $(tail -n 1 "$log")"
  ip -n "$P-$m" addr add "$vip/32" dev emberlane0
  ip -n "$P-$m" link set emberlane0 up
  ip -n "$P-$m" route add 100.64.0.0/10 dev emberlane0
  [ "$m" = m1 ] || ip -n "$P-$m" route add 192.168.77.0/24 dev emberlane0
}

stop() { kill -CONT "${PID[$1]}" 2>/dev/null; kill "${PID[$1]}" 2>/dev/null; wait "${PID[$1]}" 2>/dev/null; unset "PID[$1]"; }

# ping_ok FROM_NS ADDR: a reply within a bounded number of tries (the first
# packets may wait for a stream to open).
ping_ok() { in_ns "$1" ping -q -c 1 -w 20 "$2" >/dev/null 2>&1; }

# transfer FROM TO: 50 MiB from member FROM to member TO's virtual IP; the
# receiver's checksum must match the file's. Prints the seconds it took.
transfer() {
  local from=$1 to=$2 port=$((5000 + RANDOM % 1000)) vip
  vip=$(vip_of "$to")
  in_ns "$P-$to" timeout 120 socat -u "TCP-LISTEN:$port,bind=$vip,reuseaddr" - | sha256sum | cut -d' ' -f1 >"$WORK/recv.sum" &
  local rpid=$!
  sleep 0.3
  local t0 t1
  t0=$(date +%s.%N)
  in_ns "$P-$from" timeout 120 socat -u "OPEN:$WORK/blob" "TCP:$vip:$port,retry=20,interval=0.2" || fail "$from -> $to: send failed"
  wait $rpid
  t1=$(date +%s.%N)
  if [ "$(cat "$WORK/recv.sum")" != "$BLOB_SUM" ]; then
    fail "$from -> $to: checksum differs"
  fi
  python3 -c "import sys;t=float(sys.argv[2])-float(sys.argv[1]);print(f'{t:.2f}s ({50*8/t:.0f} Mbit/s)')" "$t0" "$t1"
}

setup || die "could not build the namespaces"
head -c $((50 << 20)) /dev/urandom >"$WORK/blob"
BLOB_SUM=$(sha256sum "$WORK/blob" | cut -d' ' -f1)

ip netns exec "$HUB" "$BIN/emberlane-coordinator" serve -listen 0.0.0.0:8080 -public-url http://10.77.0.1:8080 \
  -db "$WORK/coord.db" -relay-port 4001 2>"$WORK/coord.log" &
PID[coord]=$!
wait_line "$WORK/coord.log" 'listening on' 10 || die "coordinator did not start: $(cat "$WORK/coord.log")"

for m in m1 m2 m3; do join "$m" || die "$m could not join: $(cat "$WORK/$m.join")"; done

start m1 -subnet 192.168.77.0/24
start m2
start m3
stop m1
start m1 -subnet 192.168.77.0/24
stop m2
start m2
for m in m1 m2 m3; do
  grep -q 'mesh: connect' "$WORK/$m.log" && die "$m: $(grep 'mesh: connect' "$WORK/$m.log" | tail -n 1)"
done
V1=$(vip_of m1) V2=$(vip_of m2) V3=$(vip_of m3)
echo "members: m1 $V1, m2 $V2, m3 $V3 (relay only)"

# Every pair, both ways for ping; m3's streams to m1 and m2 were opened to
# their first processes and are replaced at the first packet.
for pair in "m1 $V2" "m1 $V3" "m2 $V1" "m2 $V3" "m3 $V1" "m3 $V2"; do
  set -- $pair
  ping_ok "$P-$1" "$2" || fail "ping $1 -> $2"
done
echo "ping: every pair"
echo "transfer m1 -> m2: $(transfer m1 m2)"
echo "transfer m2 -> m3: $(transfer m2 m3)"
echo "transfer m3 -> m1: $(transfer m3 m1)"

for m in m2 m3; do ping_ok "$P-$m" 192.168.77.2 || fail "ping LAN host from $m"; done
echo "LAN host 192.168.77.2 behind m1: reached from m2 and m3"

# A broken stream: m2 restarts; m1's stream to it breaks and the next
# packets travel on a new one.
stop m2
start m2
ping_ok "$P-m1" "$V2" || fail "ping m1 -> m2 after m2 restarted"
echo "stream replaced after a restart"

# m3's node stopped: m1 keeps sending to it while a transfer to m2 runs.
kill -STOP "${PID[m3]}"
in_ns "$P-m1" ping -q -i 0.05 -w 60 "$V3" >/dev/null 2>&1 &
flood=$!
echo "transfer m1 -> m2 while m3 is stopped: $(transfer m1 m2)"
kill $flood 2>/dev/null; wait $flood 2>/dev/null
kill -CONT "${PID[m3]}"

# The outsider holds m2's membership but a key of its own (as with a stolen
# token): it routes to the members from the directory, but the directory
# never lists its peer ID, so its streams are closed unread.
mkdir -p "$(home_of outsider)/.config/emberlane"
cp "$(home_of m2)/.config/emberlane/state.json" "$(home_of outsider)/.config/emberlane/state.json"
ip netns add "$P-out" 2>/dev/null
ip -n "$HUB" link add out type veth peer name eth0 netns "$P-out"
ip -n "$HUB" addr add 10.77.9.1/24 dev out && ip -n "$HUB" link set out up
ip -n "$P-out" addr add 10.77.9.2/24 dev eth0 && ip -n "$P-out" link set eth0 up && ip -n "$P-out" link set lo up
ip -n "$P-out" route add default via 10.77.9.1
env -u XDG_CONFIG_HOME HOME="$(home_of outsider)" ip netns exec "$P-out" "$BIN/emberlane" up -mesh 2>"$WORK/outsider.log" &
PID[outsider]=$!
wait_line "$WORK/outsider.log" 'mesh up on ' 60 || die "outsider: no start-up line: $(tail -n 5 "$WORK/outsider.log")"
ip -n "$P-out" addr add 100.64.99.99/32 dev emberlane0
ip -n "$P-out" link set emberlane0 up
ip -n "$P-out" route add 100.64.0.0/10 dev emberlane0
if in_ns "$P-out" ping -q -c 3 -w 5 "$V1" >/dev/null 2>&1; then fail "the outsider reached m1"; fi
ping_ok "$P-m2" "$V1" || fail "ping m2 -> m1 after the outsider"
echo "outsider refused"
stop outsider
ip netns del "$P-out"

# Without CAP_NET_ADMIN there is no TUN device.
join noroot || die "noroot could not join: $(cat "$WORK/noroot.join")"
out=$(run_as noroot ip netns exec "$HUB" setpriv --bounding-set -net_admin --inh-caps -net_admin \
  "$BIN/emberlane" up -mesh 2>&1 >/dev/null)
rc=$?
if [ $rc -ne 1 ] || ! grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} mesh: create kernel tun: .* \(need root for the TUN device\?\)$' <<<"$out"; then
  fail "up -mesh without the right to create a TUN device: status $rc, $(tail -n 1 <<<"$out")"
fi
echo "no TUN right: fatal line"

[ $FAILS -eq 0 ] || { for m in m1 m2 m3; do echo "--- $m"; tail -n 10 "$WORK/$m.log"; done; echo "$FAILS check(s) failed"; exit 1; }
echo "all checks passed"
