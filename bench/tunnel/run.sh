#!/bin/bash
# Tunnel throughput: our engine (bench_tunnel_client) with the test edge
# (ostrel-edge in TUN mode) against wireguard-go, on one three-namespace path
#   client --veth-- edge --veth-- far    (edge forwards; MTU 1280 tunnels)
# in one run. iperf3 TCP with 1 and 4 streams, and UDP with 1,280-byte IP
# datagrams at the highest rate under 1 % loss; CPU seconds of the tunnel
# processes per Gbit. The set-up follows the team's tunnel anchor script.
#   bench/tunnel/run.sh [BUILD_DIR]      (as root; scripts/setup --bench first)
# Env: SETUPS ("http3 http2 wg"), REPS (3) TCP runs, UREPS (2) UDP searches,
#      DUR (10) seconds, PROBE (4) seconds per UDP search probe, UDPBUF (4M), OUT.
set -u
BUILD=$(cd "${1:-build}" && pwd) || exit 1
REPS=${REPS:-3}; UREPS=${UREPS:-2}; DUR=${DUR:-10}; PROBE=${PROBE:-4}
SETUPS=${SETUPS:-http3 http2 wg}
UDPBUF=${UDPBUF-4M}
OUT=${OUT:-/tmp/ostrel-bench/results/tunnel-$$}
RUN=/tmp/ostrel-bench/run/tunnel-$$
NC=obt-client-$$ NE=obt-edge-$$ NF=obt-far-$$
FAR=198.18.2.2
UDPLEN=1252   # 1280-byte IP datagrams
mkdir -p "$OUT" "$RUN"
RES=$OUT/results.tsv
: > "$RES"
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for ns in $NC $NE $NF; do
    for p in $(ip netns pids $ns 2>/dev/null); do kill "$p" 2>/dev/null; done
  done
  sleep 0.5
  for ns in $NC $NE $NF; do ip netns del $ns 2>/dev/null; done
  rm -f /var/run/wireguard/wgc.sock /var/run/wireguard/wge.sock
  rm -rf "$RUN"
}
trap cleanup EXIT INT TERM

inc() { ip netns exec $NC "$@"; }
ine() { ip netns exec $NE "$@"; }
inf() { ip netns exec $NF "$@"; }
pticks() { sed 's/.*) //' /proc/$1/stat | awk '{print $12+$13}'; }
HZ=$(getconf CLK_TCK)
jget() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))" "$@"; }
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
  sleep 0.5
  inc ping -c 2 -W 1 $FAR >/dev/null || { echo "plain path broken"; exit 1; }
}

# tcp_runs SETUP PIDS...: throughput and CPU seconds of the tunnel processes
tcp_runs() {
  local setup=$1; shift
  local P r f t0 t1 gbps gbit cpu
  for P in 1 4; do
    for r in $(seq 1 $REPS); do
      f=$OUT/${setup}_tcp_P${P}_r$r.json
      t0=0; for p in "$@"; do t0=$((t0 + $(pticks $p))); done
      inc iperf3 -c $FAR -t $DUR -P $P -J > "$f"
      t1=0; for p in "$@"; do t1=$((t1 + $(pticks $p))); done
      gbps=$(jget "$f" "round(d['end']['sum_received']['bits_per_second']/1e9,3)")
      gbit=$(jget "$f" "round(d['end']['sum_received']['bytes']*8/1e9,3)")
      cpu=$(awk -v a=$t0 -v b=$t1 -v hz=$HZ 'BEGIN{printf "%.2f",(b-a)/hz}')
      printf "%s\ttcp_P%s\t%s\tgbps=%s\tcpu_s=%s\tcpu_s_per_gbit=%s\n" "$setup" "$P" "$r" "$gbps" "$cpu" \
        "$(awk -v c=$cpu -v g=$gbit 'BEGIN{printf "%.3f", c/g}')" | tee -a "$RES"
    done
  done
}

udp_probe() {  # RATE SECONDS FILE -> "recv_mbps loss_pct sent_mbps"
  inc iperf3 -c $FAR -u -l $UDPLEN -b $1 -t $2 ${UDPBUF:+-w $UDPBUF} -J > "$3" 2>/dev/null
  jget "$3" "'%.1f %.3f %.1f' % (d['end']['sum']['bits_per_second']/1e6*(1-d['end']['sum']['lost_percent']/100), d['end']['sum']['lost_percent'], d['end']['sum']['bits_per_second']/1e6)"
}

# Bisects the rate for < 1 % loss, then confirms it for DUR seconds.
udp_runs() {
  local setup=$1 r lo hi mid i out
  for r in $(seq 1 $UREPS); do
    out=$(udp_probe 0 $PROBE $OUT/${setup}_udp_r${r}_max.json); set -- $out
    if awk -v l=$2 'BEGIN{exit !(l<1)}'; then lo=0; hi=0
    else lo=0; hi=$(awk -v s=$3 -v r=$1 'BEGIN{h=1.5*r; if (h>s) h=s; printf "%.0f", h*1e6}'); fi
    for i in 1 2 3 4 5 6 7; do
      [ "$lo" = "$hi" ] && break
      mid=$(( (lo + hi) / 2 ))
      out=$(udp_probe $mid $PROBE $OUT/${setup}_udp_r${r}_p$i.json); set -- $out
      if awk -v l=$2 'BEGIN{exit !(l<1)}'; then lo=$mid; else hi=$mid; fi
    done
    out=$(udp_probe $lo $DUR $OUT/${setup}_udp_r${r}_final.json); set -- $out
    printf "%s\tudp1280\t%s\trecv_gbps=%s\tloss_pct=%s\n" "$setup" "$r" \
      "$(awk -v m=$1 'BEGIN{printf "%.3f", m/1000}')" "$2" | tee -a "$RES"
  done
}

run_ostrel() {  # TRANSPORT
  local transport=$1
  setup_path
  "$BUILD/bin/bench_tunnel_client" keys $RUN 198.18.1.2 || exit 1
  # Started without the helper functions, so that $! is the program itself.
  ip netns exec $NE "$BUILD/bin/ostrel-edge" -listen 198.18.1.2:8443 -key $RUN/edge-key.pem -tun oedge0 > $RUN/edge.log 2>&1 &
  EDGE=$!; PIDS+=($EDGE)
  wait_for $RUN/edge.log "listening on" || exit 1
  ine ip link set oedge0 up; ine ip route add 172.16.0.2/32 dev oedge0
  ip netns exec $NC "$BUILD/bin/bench_tunnel_client" run $RUN/config.json 8443 $transport > $RUN/client.log 2>&1 &
  CLIENT=$!; PIDS+=($CLIENT)
  wait_for $RUN/client.log "^connected" || exit 1
  inc ip route replace 198.18.2.0/24 dev utun0
  inc ping -c 3 -W 2 $FAR >/dev/null || { echo "tunnel path broken"; cat $RUN/*.log; exit 1; }
  tcp_runs ostrel-$transport $CLIENT $EDGE
  udp_runs ostrel-$transport
  kill $CLIENT $EDGE; wait $CLIENT $EDGE 2>/dev/null
  cleanup
}

run_wg() {
  setup_path
  umask 077
  wg genkey > $RUN/c.key; wg pubkey < $RUN/c.key > $RUN/c.pub
  wg genkey > $RUN/e.key; wg pubkey < $RUN/e.key > $RUN/e.pub
  ip netns exec $NE wireguard-go -f wge > $RUN/wg-edge.log 2>&1 & WGE=$!; PIDS+=($WGE)
  ip netns exec $NC wireguard-go -f wgc > $RUN/wg-client.log 2>&1 & WGC=$!; PIDS+=($WGC)
  for _ in $(seq 50); do [ -S /var/run/wireguard/wge.sock ] && [ -S /var/run/wireguard/wgc.sock ] && break; sleep 0.1; done
  ine wg set wge listen-port 51820 private-key $RUN/e.key peer "$(cat $RUN/c.pub)" allowed-ips 198.18.100.2/32
  ine ip addr add 198.18.100.1/24 dev wge; ine ip link set wge mtu 1280 up
  inc wg set wgc listen-port 51821 private-key $RUN/c.key peer "$(cat $RUN/e.pub)" \
      endpoint 198.18.1.2:51820 allowed-ips 198.18.100.0/24,198.18.2.0/24
  inc ip addr add 198.18.100.2/24 dev wgc; inc ip link set wgc mtu 1280 up
  inc ip route replace 198.18.2.0/24 dev wgc
  inc ping -c 3 -W 2 $FAR >/dev/null || { echo "wg path broken"; cat $RUN/wg-*.log; exit 1; }
  tcp_runs wg $WGC $WGE
  udp_runs wg
  kill $WGC $WGE; wait $WGC $WGE 2>/dev/null
  cleanup
}

for s in $SETUPS; do
  mkdir -p "$RUN"
  case $s in
    wg) run_wg ;;
    *) run_ostrel $s ;;
  esac
done
trap - EXIT

{ echo "# $(date -u +%FT%TZ) nproc=$(nproc) load=$(cut -d' ' -f1-3 /proc/loadavg) setups=$SETUPS"
  echo "# $(iperf3 --version | head -1); $(wireguard-go --version | head -1)"; } > "$OUT/env.txt"
cat "$OUT/env.txt"

# Medians per setup and test, and our figure over wireguard-go's.
python3 - "$RES" <<'PYEOF'
import sys, statistics, collections
g = collections.defaultdict(list)
for line in open(sys.argv[1]):
    f = line.rstrip('\n').split('\t')
    for kv in f[3:]:
        k, v = kv.split('=')
        g[(f[0], f[1], k)].append(float(v))
print("%-12s %-8s %-16s %10s %10s %8s" % ("setup", "test", "metric", "ours", "wg-go", "ratio"))
for (s, t, k) in sorted(g):
    if s == "wg": continue
    ours = statistics.median(g[(s, t, k)])
    peer = statistics.median(g.get(("wg", t, k), [float("nan")]))
    print("%-12s %-8s %-16s %10.3f %10.3f %8.2f" % (s, t, k, ours, peer, ours / peer if peer else float("nan")))
PYEOF
echo "results: $RES"
