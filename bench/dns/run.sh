#!/bin/bash
# Our DNS proxy against dnsmasq as forwarders of the same local upstream, in
# one run (the set-up of the anchor figures):
#   upstream : dnsmasq 127.0.0.1:5400, a static answer for every name
#   dnsmasq  : 127.0.0.1:5300 --cache-size=0 -> upstream
#   ours     : 127.0.0.1:5310 (the daemon's proxy and handler) -> upstream
# dnsperf at full load on unique names; prints both rates and the ratio.
#   bench/dns/run.sh [build-dir]      (DUR, REPS, NQ, LOADOPTS as in the anchors)
set -u
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
BIN=$BUILD/bin/ostrel_dns_bench
scripts/setup --bench >/dev/null
[ -x "$BIN" ] || { echo "build $BIN first (ninja -C $BUILD ostrel_dns_bench)"; exit 1; }
DUR=${DUR:-20}; REPS=${REPS:-3}; NQ=${NQ:-6000000}
LOADOPTS=${LOADOPTS:-"-c 4 -T 2 -q 100"}
OUT=${OUT:-/tmp/ostrel-bench/results/dns-ours}; RUN=/tmp/ostrel-bench/run/dns-ours
PY=/usr/bin/python3
mkdir -p "$OUT" "$RUN"; RES=$OUT/results.tsv; rm -f "$RES"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; sleep 0.3; }
trap cleanup EXIT INT TERM
ulimit -n $(ulimit -Hn)

[ -s $RUN/queries.txt ] || $PY -c "
import sys
w=sys.stdout.write
for i in range($NQ): w('q%07d.bench.example A\n' % i)" > $RUN/queries.txt

dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --listen-address=127.0.0.1 --bind-interfaces \
  --port=5400 --address=/#/192.0.2.1 --cache-size=0 --pid-file= > $RUN/upstream.log 2>&1 & PIDS+=($!)
dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --listen-address=127.0.0.1 --bind-interfaces \
  --port=5300 --server=127.0.0.1#5400 --cache-size=0 --pid-file= > $RUN/dnsmasq-fwd.log 2>&1 & PIDS+=($!)
DMFWD=$!
$BIN 127.0.0.1:5310 127.0.0.1:5400 > $RUN/ours.log 2>&1 & PIDS+=($!)
OURS=$!
sleep 1
for p in 5400 5300 5310; do
  r=$(kdig +short +time=1 +retry=0 @127.0.0.1 -p $p check$p.bench.example A 2>/dev/null)
  [ "$r" = 192.0.2.1 ] || { echo "server on port $p not answering ($r)"; exit 1; }
done

pticks() { sed 's/.*) //' /proc/$1/stat | awk '{print $12+$13}'; }
HZ=$(getconf CLK_TCK)

# perf NAME PORT PID REP
perf() {
  local f=$OUT/$1_r$4.txt t0 t1
  t0=$(pticks $3)
  dnsperf -s 127.0.0.1 -p $2 -d $RUN/queries.txt -l $DUR $LOADOPTS > $f 2>&1
  t1=$(pticks $3)
  $PY - "$f" "$1" "$(awk -v a=$t0 -v b=$t1 -v hz=$HZ 'BEGIN{printf "%.2f",(b-a)/hz}')" <<'PYEOF' | tee -a $RES
import sys, re
t = open(sys.argv[1]).read()
g = lambda p: float(re.search(p, t).group(1))
qps = g(r'Queries per second:\s+([\d.]+)')
sent = g(r'Queries sent:\s+(\d+)'); lost = g(r'Queries lost:\s+(\d+)'); done = g(r'Queries completed:\s+(\d+)')
lat = g(r'Average Latency \(s\):\s+([\d.]+)')
cpu = float(sys.argv[3])
print("%s\tqps=%.0f\tlost_pct=%.3f\tavg_lat_ms=%.3f\tserver_cpu_us_per_q=%.2f" % (
  sys.argv[2], qps, 100.0 * lost / max(sent, 1), lat * 1e3, cpu / max(done, 1) * 1e6))
PYEOF
}

for r in $(seq 1 $REPS); do
  perf dnsmasq-fwd 5300 $DMFWD $r
  perf ostrel 5310 $OURS $r
done

$PY - "$RES" <<'PYEOF'
import sys, statistics
qps = {}
for line in open(sys.argv[1]):
    f = line.split('\t')
    qps.setdefault(f[0], []).append(float(f[1].split('=')[1]))
d, o = statistics.median(qps['dnsmasq-fwd']), statistics.median(qps['ostrel'])
print("dnsmasq forwarder: %.0f queries/s (median of %d)" % (d, len(qps['dnsmasq-fwd'])))
print("ostrel proxy:      %.0f queries/s (median of %d)" % (o, len(qps['ostrel'])))
print("ratio ostrel/dnsmasq: %.2f" % (o / d))
PYEOF
