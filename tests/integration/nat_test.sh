#!/usr/bin/env bash
# Hole punching through two Linux NATs, in network namespaces this script
# makes and removes:
#
#   lan-a 10.0.1.2 -- 10.0.1.1 nat-a 11.0.1.2 -- 11.0.1.1 public 11.0.2.1 -- 11.0.2.2 nat-b 10.0.2.1 -- 10.0.2.2 lan-b
#                                                  (relay)
#
# Each NAT box masquerades its LAN and drops unsolicited inbound connections,
# as a home router does. The outside uses 11.0.0.0/8 rather than a private
# range because go-libp2p takes part in hole punching only with public
# addresses; nothing leaves the namespaces. A host in lan-b reserves a slot
# on the relay, a host in lan-a dials its circuit address, and DCUtR must
# turn the relayed connection into a direct one (ROUTE relay, then ROUTE
# direct, then a ping over it). The listener in lan-b starts the hole punch,
# so go-peer runs once on each side: once starting it, once answering.
#
# go-libp2p serves DCUtR only after it believes it has a public address,
# which it learns from several peers observing it; here the relay is its
# only contact, so go-peer is told its NAT's outside address (-announce).
# The NAT keeps source ports, so that is 11.0.N.2 with the listen port.
#
# Usage: nat_test.sh BUILD_DIR [GO_PEER]. Needs root and `ip netns`; exits
# 77 (skipped) without them.
set -u

BUILD=${1:?usage: nat_test.sh BUILD_DIR [GO_PEER]}
CPP=$BUILD/tests/cpp-peer
GO=${2:-$(dirname "$0")/../interop/bin/go-peer}

if [ "$(id -u)" != 0 ]; then echo "SKIP: the NAT test needs root"; exit 77; fi
if ! ip netns list >/dev/null 2>&1; then echo "SKIP: ip netns is not available"; exit 77; fi
IPT=$(command -v iptables || command -v iptables-nft || true)
if [ -z "$IPT" ]; then echo "SKIP: no iptables"; exit 77; fi
[ -x "$CPP" ] || { echo "FAIL: $CPP not built"; exit 1; }
[ -x "$GO" ] || { echo "FAIL: $GO not built (scripts/install-interop-deps)"; exit 1; }

P=emb-nat-$$
NS_PUB=$P-pub NS_NA=$P-nat-a NS_LA=$P-lan-a NS_NB=$P-nat-b NS_LB=$P-lan-b
WORK=$(mktemp -d)
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for ns in $NS_LA $NS_LB $NS_NA $NS_NB $NS_PUB; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

setup() {
  for ns in $NS_PUB $NS_NA $NS_LA $NS_NB $NS_LB; do
    ip netns add "$ns" || return 1
    in_ns "$ns" ip link set lo up
  done
  for side in a b; do
    local n=1 nat=$NS_NA lan=$NS_LA
    [ $side = b ] && n=2 nat=$NS_NB lan=$NS_LB
    ip -n "$nat" link add wan type veth peer name to-$side netns "$NS_PUB" || return 1
    ip -n "$nat" link add lan type veth peer name eth0 netns "$lan" || return 1
    ip -n "$NS_PUB" addr add 11.0.$n.1/24 dev to-$side
    ip -n "$NS_PUB" link set to-$side up
    ip -n "$nat" addr add 11.0.$n.2/24 dev wan
    ip -n "$nat" addr add 10.0.$n.1/24 dev lan
    ip -n "$nat" link set wan up
    ip -n "$nat" link set lan up
    ip -n "$nat" route add default via 11.0.$n.1
    ip -n "$lan" addr add 10.0.$n.2/24 dev eth0
    ip -n "$lan" link set eth0 up
    ip -n "$lan" route add default via 10.0.$n.1
    in_ns "$nat" sysctl -qw net.ipv4.ip_forward=1
    # Masquerade (keeps the source port when it is free) and let in only
    # what answers a connection from inside.
    in_ns "$nat" "$IPT" -t nat -A POSTROUTING -o wan -j MASQUERADE || return 1
    in_ns "$nat" "$IPT" -A INPUT -i wan -m conntrack --ctstate NEW,INVALID -j DROP
    in_ns "$nat" "$IPT" -A FORWARD -i wan -m conntrack --ctstate NEW,INVALID -j DROP
  done
  in_ns "$NS_PUB" sysctl -qw net.ipv4.ip_forward=1
}

# Waits up to $3 seconds for a line matching $2 in file $1.
wait_line() {
  local f=$1 re=$2 t=$3
  for _ in $(seq $((t * 10))); do
    grep -qE "$re" "$f" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# announce BIN ADDR: the -announce flag go-peer needs for the public address
# ADDR; our own peer learns it from what the relay observed.
announce() {
  [ "$1" = "$GO" ] && echo "-announce $2"
}

# run_case NAME RELAY_BIN LISTENER_BIN DIALER_BIN: the relay in public, the
# listener in lan-b reserving on it, the dialer in lan-a dialing through it.
run_case() {
  local name=$1 relay_bin=$2 listener_bin=$3 dialer_bin=$4
  local d=$WORK/$name
  mkdir -p "$d"
  ip netns exec "$NS_PUB" "$relay_bin" -mode serve -relay-server -relay-unlimited -listen /ip4/0.0.0.0/tcp/4001 \
    >"$d/relay.out" 2>"$d/relay.err" &
  PIDS+=($!)
  local relay_pid=$!
  if ! wait_line "$d/relay.out" '^READY ' 10; then
    echo "FAIL $name: relay did not start"; cat "$d/relay.err"; kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null; return 1
  fi
  local relay_id relay_addr
  relay_id=$(awk '/^READY /{print $2; exit}' "$d/relay.out")
  relay_addr=/ip4/11.0.2.1/tcp/4001/p2p/$relay_id

  # shellcheck disable=SC2046 # announce prints nothing or one flag and value
  ip netns exec "$NS_LB" "$listener_bin" -mode serve -holepunch -listen /ip4/0.0.0.0/tcp/4002 \
    $(announce "$listener_bin" /ip4/11.0.2.2/tcp/4002) -reserve "$relay_addr" \
    >"$d/listener.out" 2>"$d/listener.err" &
  PIDS+=($!)
  local listener_pid=$!
  if ! wait_line "$d/listener.out" '^RESERVED ' 15; then
    echo "FAIL $name: no reservation"; tail -n 20 "$d/listener.out" "$d/listener.err" "$d/relay.err"
    kill "$listener_pid" "$relay_pid" 2>/dev/null; wait "$listener_pid" "$relay_pid" 2>/dev/null; return 1
  fi
  local listener_id
  listener_id=$(awk '/^READY /{print $2; exit}' "$d/listener.out")
  local circuit=/ip4/11.0.1.1/tcp/4001/p2p/$relay_id/p2p-circuit/p2p/$listener_id

  # shellcheck disable=SC2046
  in_ns "$NS_LA" "$dialer_bin" -mode ping-client -holepunch -listen /ip4/0.0.0.0/tcp/4001 \
    $(announce "$dialer_bin" /ip4/11.0.1.2/tcp/4001) -timeout 45s -connect "$circuit" \
    >"$d/dialer.out" 2>"$d/dialer.err"
  local rc=$?
  kill "$listener_pid" "$relay_pid" 2>/dev/null
  wait "$listener_pid" "$relay_pid" 2>/dev/null
  local routes
  routes=$(awk -v p="$listener_id" '$1=="ROUTE" && $3==p {print $2}' "$d/dialer.out" | tr '\n' ' ')
  if [ $rc -ne 0 ] || [ "$routes" != "relay direct " ]; then
    echo "FAIL $name: exit $rc, routes to the listener: '$routes'"
    echo "--- dialer"; cat "$d/dialer.out"; tail -20 "$d/dialer.err"
    echo "--- listener"; cat "$d/listener.out"; tail -20 "$d/listener.err"
    return 1
  fi
  echo "PASS $name: $(grep -c '^PING OK' "$d/dialer.out") pings, routes: $routes"
}

setup || { echo "FAIL: could not build the namespaces"; exit 1; }

# Conntrack of a NAT box keeps each mapping's source port, which the
# simultaneous open relies on: check it on a plain connection through nat-a.
in_ns "$NS_PUB" timeout 5 bash -c 'exec 3<>/dev/null; python3 -c "
import socket;s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind((\"0.0.0.0\",5000));s.listen(1)
c,a=s.accept();print(a[0],a[1])"' >"$WORK/portcheck" 2>/dev/null &
sleep 0.3
in_ns "$NS_LA" python3 -c "
import socket;s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind(('0.0.0.0',4555));s.connect(('11.0.1.1',5000))" 2>/dev/null
wait
if [ "$(cat "$WORK/portcheck")" != "11.0.1.2 4555" ]; then
  echo "FAIL: the NAT did not keep the source port (saw '$(cat "$WORK/portcheck")')"
  exit 1
fi

fails=0
run_case cpp-via-go-relay "$GO" "$CPP" "$CPP" || fails=$((fails + 1))
run_case cpp-via-cpp-relay "$CPP" "$CPP" "$CPP" || fails=$((fails + 1))
# go-peer in lan-b starts the hole punch and ours answers; then the reverse.
run_case go-listener "$GO" "$GO" "$CPP" || fails=$((fails + 1))
run_case go-dialer "$GO" "$CPP" "$GO" || fails=$((fails + 1))
[ $fails -eq 0 ] || { echo "$fails case(s) failed"; exit 1; }
echo "all cases passed"
