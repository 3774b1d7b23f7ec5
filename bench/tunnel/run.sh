#!/bin/bash
# Tunnel throughput on one three-namespace path
#   client --veth-- edge --veth-- far    (the edge forwards; tunnels have MTU 1280)
# for four set-ups, interleaved and repeated in one run, so that the load of a
# shared machine falls on all of them alike:
#   http3, http2   our engine (bench_tunnel_client) with the test edge
#                  (ostrel-edge, forwarding through its TUN device)
#   wg             wireguard-go at both ends
#   veth           the plain path, no tunnel
# Each round runs every set-up once, in an order that rotates from round to
# round: iperf3 TCP with 1 and 4 streams, and UDP with 1,280-byte IP datagrams
# at the highest rate whose DUR-second confirming run lost under 1 % (rounds
# in which no rate held are named, not counted). It prints medians,
# same-round ratios over wireguard-go, CPU seconds per Gbit of the client and
# of the edge process counted apart, their peak RSS, and the load of the
# machine at every test with the cores the run had.
#   bench/tunnel/run.sh [BUILD_DIR]    (as root; builds what it needs, from a
#                                       fresh clone too, into BUILD_DIR,
#                                       default build/bench, shared with the
#                                       other benchmarks: bench/common.sh)
# Env: SETUPS ("http3 http2 wg veth"), ROUNDS (5), DUR (5) seconds per test,
#      PROBE (2) seconds per UDP search probe, UDPMAX (10G) the search's
#      first rate, UDPTRIES (4) confirming runs at most, JOBS (4) build jobs,
#      PROFILE (http3 or http2: record the client and the edge with perf in
#      that set-up's first TCP 1-stream run), OUT (results folder).
set -u
cd "$(dirname "$0")/../.."
BUILD=${1:-build/bench}
ROUNDS=${ROUNDS:-5}; DUR=${DUR:-5}; PROBE=${PROBE:-2}; JOBS=${JOBS:-4}
UDPMAX=${UDPMAX:-10G}; UDPTRIES=${UDPTRIES:-4}
SETUPS=${SETUPS:-http3 http2 wg veth}
PROFILE=${PROFILE:-}
OUT=${OUT:-/tmp/ostrel-bench/results/tunnel-$$}
RUN=/tmp/ostrel-bench/run/tunnel-$$
NC=obt-client-$$ NE=obt-edge-$$ NF=obt-far-$$
FAR=198.18.2.2
UDPLEN=1252   # 1280-byte IP datagrams
[ "$(id -u)" = 0 ] || { echo "run as root (network namespaces, TUN devices)"; exit 1; }

. bench/common.sh
scripts/setup --bench >/dev/null || exit 1
bench_build "$BUILD" ostrel-edge bench_tunnel_client || exit 1
BIN=$(cd "$BUILD/bin" && pwd)

mkdir -p "$OUT" "$RUN"
RES=$OUT/results.tsv
: > "$RES"
PIDS=()

teardown() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  PIDS=()
  for ns in $NC $NE $NF; do
    for p in $(ip netns pids $ns 2>/dev/null); do kill "$p" 2>/dev/null; done
  done
  sleep 0.3
  for ns in $NC $NE $NF; do ip netns del $ns 2>/dev/null; done
  rm -f /var/run/wireguard/wgc-$$.sock /var/run/wireguard/wge-$$.sock
}
trap 'teardown; rm -rf "$RUN"' EXIT
trap 'exit 1' INT TERM

inc() { ip netns exec $NC "$@"; }
ine() { ip netns exec $NE "$@"; }
inf() { ip netns exec $NF "$@"; }
ticks() { [ -z "$1" ] && { echo 0; return; }; sed 's/.*) //' /proc/$1/stat | awk '{print $12+$13}'; }
hwm() { [ -z "$1" ] && { echo 0; return; }; awk '/VmHWM/ {print $2}' /proc/$1/status; }
HZ=$(getconf CLK_TCK)
load1() { cut -d' ' -f1 /proc/loadavg; }
# A value from iperf3's JSON; FALLBACK where the test failed (its error is in the file).
jget() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))" "$1" "$2" 2>/dev/null || echo "$3"; }
# iperf3 in the client namespace, bounded: a tunnel that dies must not stop the run.
client_iperf() { timeout $((DUR + 20)) ip netns exec $NC iperf3 "$@"; }
wait_for() {  # FILE TEXT: up to 10 s
  for _ in $(seq 100); do grep -qs "$2" "$1" && return 0; sleep 0.1; done
  echo "no '$2' in $1:"; cat "$1"; return 1
}

setup_path() {
  for ns in $NC $NE $NF; do ip netns add $ns; ip netns exec $ns ip link set lo up; done
  ip link add ce-c netns $NC type veth peer name ce-e netns $NE
  ip link add ef-e netns $NE type veth peer name ef-f netns $NF
  inc ip addr add 198.18.1.1/24 dev ce-c; inc ip link set ce-c up
  ine ip addr add 198.18.1.2/24 dev ce-e; ine ip link set ce-e up
  ine ip addr add 198.18.2.1/24 dev ef-e; ine ip link set ef-e up
  inf ip addr add 198.18.2.2/24 dev ef-f; inf ip link set ef-f up
  ine sysctl -qw net.ipv4.ip_forward=1
  inc ip route add 198.18.2.0/24 via 198.18.1.2
  inf ip route add default via 198.18.2.1
  inf iperf3 -s -B $FAR -D --pidfile $RUN/iperf3.pid
  sleep 0.3
  inc ping -c 2 -W 1 $FAR >/dev/null || { echo "plain path broken"; return 1; }
}

# One test line: SETUP TEST ROUND key=value...
record() { local s=$1 t=$2 r=$3; shift 3; printf "%s\t%s\t%s" "$s" "$t" "$r" >> "$RES"; printf "\t%s" "$@" >> "$RES"; echo >> "$RES"; tail -1 "$RES"; }

# tcp_run SETUP ROUND STREAMS: throughput and CPU seconds per Gbit of $CLIENT and $EDGE
tcp_run() {
  local setup=$1 r=$2 P=$3 f c0 e0 c1 e1 gbps gbit load perfpid=
  f=$OUT/${setup}_tcp_P${P}_r$r.json
  load=$(load1)
  if [ -n "$PROFILE" ] && [ "$setup" = "ostrel-$PROFILE" ] && [ "$r" = 1 ] && [ "$P" = 1 ] && [ -n "$CLIENT" ]; then
    perf record --no-buildid-cache -e cpu-clock -F 999 -g -p "$CLIENT" -o "$OUT/client-$setup.perf" -- sleep "$DUR" >/dev/null 2>&1 &
    perfpid="$!"
    perf record --no-buildid-cache -e cpu-clock -F 999 -g -p "$EDGE" -o "$OUT/edge-$setup.perf" -- sleep "$DUR" >/dev/null 2>&1 &
    perfpid="$perfpid $!"
  fi
  c0=$(ticks "$CLIENT"); e0=$(ticks "$EDGE")
  client_iperf -c $FAR -t $DUR -P $P -J > "$f"
  c1=$(ticks "$CLIENT"); e1=$(ticks "$EDGE")
  [ -n "$perfpid" ] && wait $perfpid
  gbps=$(jget "$f" "round(d['end']['sum_received']['bits_per_second']/1e9,3)" 0)
  gbit=$(jget "$f" "d['end']['sum_received']['bytes']*8/1e9" 0)
  record "$setup" "tcp_P$P" "$r" "gbps=$gbps" \
    "client_s_per_gbit=$(awk -v a=$c0 -v b=$c1 -v hz=$HZ -v g=$gbit 'BEGIN{printf "%.3f",(g>0)?(b-a)/hz/g:0}')" \
    "edge_s_per_gbit=$(awk -v a=$e0 -v b=$e1 -v hz=$HZ -v g=$gbit 'BEGIN{printf "%.3f",(g>0)?(b-a)/hz/g:0}')" "load=$load"
}

udp_probe() {  # RATE SECONDS FILE -> "recv_mbps loss_pct sent_mbps"
  [ "$1" != 0 ] || { echo "0 100 0"; return; }   # iperf3 takes -b 0 for no limit at all
  client_iperf -c $FAR -u -l $UDPLEN -b $1 -t $2 -w 4M -J > "$3" 2>/dev/null
  jget "$3" "'%.1f %.3f %.1f' % (d['end']['sum']['bits_per_second']/1e6*(1-d['end']['sum']['lost_percent']/100), d['end']['sum']['lost_percent'], d['end']['sum']['bits_per_second']/1e6)" "0 100 0"
}

# udp_search SETUP ROUND -> the highest rate (bit/s) a PROBE-second probe
# carried with < 1 % loss, bisected below what a sender at UDPMAX gets
# through; 0 when no probe held the bound.
udp_search() {
  local setup=$1 r=$2 lo hi mid i out
  out=$(udp_probe $UDPMAX $PROBE $OUT/${setup}_udp_r${r}_max.json); set -- $out
  if below_1pct $2; then lo=$(awk -v s=$3 'BEGIN{printf "%.0f", s*1e6}'); hi=$lo
  else lo=0; hi=$(awk -v s=$3 -v r=$1 'BEGIN{h=1.5*r; if (h>s) h=s; printf "%.0f", h*1e6}'); fi
  for i in 1 2 3 4 5 6; do
    [ "$lo" = "$hi" ] && break
    mid=$(( (lo + hi) / 2 ))
    out=$(udp_probe $mid $PROBE $OUT/${setup}_udp_r${r}_p$i.json); set -- $out
    if below_1pct $2; then lo=$mid; else hi=$mid; fi
  done
  echo "$lo"
}
below_1pct() { awk -v l=$1 'BEGIN{exit !(l<1)}'; }

# The searched rate confirmed for DUR seconds. A confirming run that loses
# 1 % or more is not the figure: the next goes out below both 80 % of its
# rate and what it got through, up to UDPTRIES runs. A round in which none
# held records held=0 and says so.
udp_run() {
  local setup=$1 r=$2 rate try=0 out load c0 e0 c1 e1 gbit
  load=$(load1)
  rate=$(udp_search "$setup" "$r")
  while [ "$try" -lt "$UDPTRIES" ] && [ "$rate" -gt 0 ]; do
    try=$((try + 1))
    c0=$(ticks "$CLIENT"); e0=$(ticks "$EDGE")
    out=$(udp_probe $rate $DUR $OUT/${setup}_udp_r${r}_final$try.json); set -- $out
    c1=$(ticks "$CLIENT"); e1=$(ticks "$EDGE")
    if below_1pct $2; then
      gbit=$(awk -v m=$1 -v d=$DUR 'BEGIN{print m*d/1000}')
      record "$setup" udp1280 "$r" "gbps=$(awk -v m=$1 'BEGIN{printf "%.3f", m/1000}')" \
        "client_s_per_gbit=$(awk -v a=$c0 -v b=$c1 -v hz=$HZ -v g=$gbit 'BEGIN{printf "%.3f",(g>0)?(b-a)/hz/g:0}')" \
        "edge_s_per_gbit=$(awk -v a=$e0 -v b=$e1 -v hz=$HZ -v g=$gbit 'BEGIN{printf "%.3f",(g>0)?(b-a)/hz/g:0}')" \
        "loss_pct=$2" "rate_mbps=$(awk -v b=$rate 'BEGIN{printf "%.1f", b/1e6}')" "tries=$try" "held=1" "load=$load"
      return
    fi
    echo "$setup round $r: $(awk -v b=$rate 'BEGIN{printf "%.1f", b/1e6}') Mbit/s lost $2 % in the confirming run"
    rate=$(awk -v b=$rate -v m=$1 'BEGIN{n=0.8*b; if (m*1e6<n) n=m*1e6; printf "%.0f", n}')
  done
  echo "$setup round $r: no UDP rate held the < 1 % loss bound"
  record "$setup" udp1280 "$r" "tries=$try" "held=0" "load=$load"
}

tests() {  # SETUP ROUND
  tcp_run "$1" "$2" 1
  tcp_run "$1" "$2" 4
  udp_run "$1" "$2"
  record "$1" rss "$2" "client_mb=$(awk -v k=$(hwm "$CLIENT") 'BEGIN{printf "%.1f", k/1024}')" \
    "edge_mb=$(awk -v k=$(hwm "$EDGE") 'BEGIN{printf "%.1f", k/1024}')"
}

run_ostrel() {  # TRANSPORT ROUND
  local transport=$1
  setup_path || return 1
  "$BIN/bench_tunnel_client" keys $RUN 198.18.1.2 || return 1
  # Started without the helper functions, so that $! is the program itself.
  ip netns exec $NE "$BIN/ostrel-edge" -listen 198.18.1.2:8443 -key $RUN/edge-key.pem -tun oedge0 > $RUN/edge.log 2>&1 &
  EDGE=$!; PIDS+=($EDGE)
  wait_for $RUN/edge.log "listening on" || return 1
  ine ip link set oedge0 up; ine ip route add 172.16.0.2/32 dev oedge0
  ip netns exec $NC "$BIN/bench_tunnel_client" run $RUN/config.json 8443 $transport > $RUN/client.log 2>&1 &
  CLIENT=$!; PIDS+=($CLIENT)
  wait_for $RUN/client.log "^connected" || return 1
  inc ip route replace 198.18.2.0/24 dev utun0
  inc ping -c 3 -W 2 $FAR >/dev/null || { echo "tunnel path broken"; cat $RUN/*.log; return 1; }
  tests ostrel-$transport "$2"
}

run_wg() {  # ROUND
  local c=wgc-$$ e=wge-$$
  setup_path || return 1
  (umask 077; wg genkey > $RUN/c.key; wg genkey > $RUN/e.key)
  wg pubkey < $RUN/c.key > $RUN/c.pub; wg pubkey < $RUN/e.key > $RUN/e.pub
  ip netns exec $NE wireguard-go -f $e > $RUN/wg-edge.log 2>&1 & EDGE=$!; PIDS+=($EDGE)
  ip netns exec $NC wireguard-go -f $c > $RUN/wg-client.log 2>&1 & CLIENT=$!; PIDS+=($CLIENT)
  for _ in $(seq 50); do [ -S /var/run/wireguard/$e.sock ] && [ -S /var/run/wireguard/$c.sock ] && break; sleep 0.1; done
  ine wg set $e listen-port 51820 private-key $RUN/e.key peer "$(cat $RUN/c.pub)" allowed-ips 198.18.100.2/32
  ine ip addr add 198.18.100.1/24 dev $e; ine ip link set $e mtu 1280 up
  inc wg set $c listen-port 51821 private-key $RUN/c.key peer "$(cat $RUN/e.pub)" \
      endpoint 198.18.1.2:51820 allowed-ips 198.18.100.0/24,198.18.2.0/24
  inc ip addr add 198.18.100.2/24 dev $c; inc ip link set $c mtu 1280 up
  inc ip route replace 198.18.2.0/24 dev $c
  inc ping -c 3 -W 2 $FAR >/dev/null || { echo "wg path broken"; cat $RUN/wg-*.log; return 1; }
  tests wg "$1"
}

run_veth() {  # ROUND
  setup_path || return 1
  CLIENT= EDGE=
  tcp_run veth "$1" 1
  tcp_run veth "$1" 4
  udp_run veth "$1"
}

read -ra order <<< "$SETUPS"
{ echo "# $(date -u +%FT%TZ) at start: $(machine_state); setups=$SETUPS rounds=$ROUNDS dur=${DUR}s"
  echo "# $(uname -r); $(iperf3 --version | head -1); wireguard-go $(wireguard-go --version 2>&1 | head -1)"
  echo "# commit $(git rev-parse --short HEAD 2>/dev/null)$(git diff --quiet 2>/dev/null || echo +changes)"; } > "$OUT/env.txt"
for r in $(seq 1 $ROUNDS); do
  for s in "${order[@]}"; do
    mkdir -p "$RUN"
    case $s in
      wg) run_wg $r ;;
      veth) run_veth $r ;;
      *) run_ostrel $s $r ;;
    esac || echo "$s round $r failed"
    teardown
    for f in "$RUN"/*.log; do [ -f "$f" ] && mv "$f" "$OUT/$s-r$r-$(basename "$f")"; done
  done
  order=("${order[@]:1}" "${order[0]}")   # the next round starts with the next set-up
done
echo "# at end: $(machine_state)" >> "$OUT/env.txt"
cat "$OUT/env.txt"

python3 - "$RES" "$(nproc)" <<'PYEOF'
import sys, statistics, collections
rows = collections.defaultdict(dict)   # (setup, test, key) -> {round: value}
for line in open(sys.argv[1]):
    f = line.rstrip('\n').split('\t')
    for kv in f[3:]:
        k, v = kv.split('=')
        rows[(f[0], f[1], k)][f[2]] = float(v)
loads = [v for (s, t, k), d in rows.items() if k == 'load' for v in d.values()]
# A UDP round whose confirming runs all lost 1 % or more has no figure.
held = {s: d for (s, t, k), d in rows.items() if t == 'udp1280' and k == 'held'}
for (s, t, k), d in rows.items():
    if t == 'udp1280' and k != 'held':
        for r in [r for r in d if held[s].get(r) == 0]:
            del d[r]
med = lambda d: statistics.median(d.values()) if d else float('nan')
setups = sorted({s for s, _, _ in rows}, key=lambda s: ['ostrel-http3', 'ostrel-http2', 'wg', 'veth'].index(s)
                if s in ['ostrel-http3', 'ostrel-http2', 'wg', 'veth'] else 9)
print("\nmedians over rounds; ratio = median of same-round ratios over wireguard-go")
print("%-13s %-8s %-18s %9s %9s %7s %6s" % ("setup", "test", "metric", "median", "wg-go", "ratio", "rounds"))
for s in setups:
    for (s2, t, k) in sorted(rows):
        if s2 != s or k in ('load', 'held', 'tries'): continue
        ours = rows[(s, t, k)]
        if not ours: continue
        peer = rows.get(('wg', t, k), {})
        ratios = [ours[r] / peer[r] for r in ours if r in peer and peer[r]]
        # a loss figure over another's says nothing: both sit under the same bound
        ratio = statistics.median(ratios) if ratios and s != 'wg' and k != 'loss_pct' else float('nan')
        print("%-13s %-8s %-18s %9.3f %9.3f %7.2f %6d" % (s, t, k, med(ours), med(peer), ratio, len(ours)))
if held:
    print("udp1280 figures come only from confirming runs that lost under 1 %")
for s in setups:
    if s in held:
        n = sum(held[s].values())
        if n == 0:
            print("%s udp1280: no rate held the < 1 %% loss bound in any of %d rounds" % (s, len(held[s])))
        elif n < len(held[s]):
            print("%s udp1280: a rate held the < 1 %% loss bound in %d of %d rounds; the others are left out" % (s, n, len(held[s])))
if loads:
    print("load (1-minute average) during the tests: min %.1f median %.1f max %.1f, on %s cores" % (
        min(loads), statistics.median(loads), max(loads), sys.argv[2]))
PYEOF
[ -f "$OUT/client-ostrel-$PROFILE.perf" ] && echo "profiles: perf report --no-children -i $OUT/client-ostrel-$PROFILE.perf (and edge-...)"
echo "results: $RES"
