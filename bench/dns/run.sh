#!/bin/bash
# Our DNS proxy side by side with dnsmasq and unbound as forwarders of one
# local upstream, on one query file, in a network namespace of its own:
#   upstream : dnsmasq 127.0.0.1:5400, a static answer for every name
#   dnsmasq  : 127.0.0.1:5300 --cache-size=0 -> upstream
#   unbound1 : 127.0.0.1:5301, 1 thread, caching off -> upstream
#   unbound4 : 127.0.0.1:5302, 4 threads, caching off -> upstream
#   ostrel   : 127.0.0.1:5310, the daemon's proxy with its request handler -> upstream
# Each round runs every server in turn under dnsperf at full load
# (LOADOPTS, -c 4 -T 2 -q 100 by default) for DUR seconds; REPS rounds. Then
# each server at a fixed LAT_QPS (5k/s) for its latency percentiles, REPS
# rounds. Last, a flood against an upstream that never answers, with our
# proxy's memory before, at its peak and after. Prints medians, same-round
# ratios and the machine's load through the run, with the cores it had.
#
#   bench/dns/run.sh [BUILD_DIR]    (as root; default build/bench)
# It installs the peers (scripts/setup --bench), builds ostrel_dns_bench in
# BUILD_DIR (JOBS=4 jobs; configured as the other benchmarks want it:
# bench/common.sh), then runs inside `unshare --net`. Results stay in OUT (default: a new folder under
# /tmp, printed at the end); the run's own files go with it.
set -u
cd "$(dirname "$0")/../.."
BUILD=${1:-build/bench}
. bench/common.sh
if [ -z "${OSTREL_DNS_BENCH_NS:-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "run as root (it needs a network namespace)"; exit 1; }
  scripts/setup --bench >/dev/null || exit 1
  bench_build "$BUILD" ostrel_dns_bench || exit 1
  exec unshare --net -- env OSTREL_DNS_BENCH_NS=1 bash "$0" "$@"
fi
ip link set lo up
BIN=$BUILD/bin/ostrel_dns_bench
DUR=${DUR:-20}; REPS=${REPS:-3}; NQ=${NQ:-6000000}; LAT_QPS=${LAT_QPS:-5000}; LAT_DUR=${LAT_DUR:-10}
LOADOPTS=${LOADOPTS:-"-c 4 -T 2 -q 100"}
FLOOD_DUR=${FLOOD_DUR:-10}; FLOODOPTS=${FLOODOPTS:-"-c 8 -T 2 -q 20000 -Q 40000"}
RUN=$(mktemp -d /tmp/ostrel-dns-bench.XXXXXX); OUT=${OUT:-$RUN/results}
PY=/usr/bin/python3
mkdir -p "$OUT"; RES=$OUT/results.tsv; LOAD=$OUT/load.txt; rm -f "$RES" "$LOAD"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -f "$RUN/queries.txt"
}
trap cleanup EXIT INT TERM
ulimit -n "$(ulimit -Hn)"

$PY -c "
import sys
w=sys.stdout.write
for i in range($NQ): w('q%07d.bench.example A\n' % i)" > "$RUN/queries.txt"

load() { echo "$1 $(date -u +%T) $(machine_state)" >> "$LOAD"; }
load start
echo "# $(date -u +%FT%TZ) nproc=$(nproc) $(dnsmasq --version | head -1) unbound $(unbound -V | sed -n 's/^Version //p')" \
  "dnsperf $(dnsperf -h 2>&1 | sed -n 's/^Version //p') loadopts='$LOADOPTS'" > "$OUT/env.txt"

dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --listen-address=127.0.0.1 --bind-interfaces \
  --port=5400 --address=/#/192.0.2.1 --cache-size=0 --pid-file= > "$RUN/upstream.log" 2>&1 & PIDS+=($!)
UP=$!
dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --listen-address=127.0.0.1 --bind-interfaces \
  --port=5300 --server=127.0.0.1#5400 --cache-size=0 --pid-file= > "$RUN/dnsmasq.log" 2>&1 & PIDS+=($!)
DM=$!
ubconf() { # threads port
cat > "$RUN/unbound-$1.conf" <<UEOF
server:
  interface: 127.0.0.1
  port: $2
  do-ip6: no
  do-not-query-localhost: no
  num-threads: $1
  so-reuseport: yes
  module-config: "iterator"
  qname-minimisation: no
  msg-cache-size: 0
  rrset-cache-size: 0
  cache-max-ttl: 0
  cache-max-negative-ttl: 0
  prefetch: no
  minimal-responses: yes
  chroot: ""
  username: ""
  directory: "$RUN"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
remote-control:
  control-enable: no
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@5400
UEOF
}
ubconf 1 5301; ubconf 4 5302
unbound -d -p -c "$RUN/unbound-1.conf" > "$RUN/unbound-1.log" 2>&1 & PIDS+=($!); UB1=$!
unbound -d -p -c "$RUN/unbound-4.conf" > "$RUN/unbound-4.log" 2>&1 & PIDS+=($!); UB4=$!
"$BIN" 127.0.0.1:5310 127.0.0.1:5400 > "$RUN/ostrel.log" 2>&1 & PIDS+=($!)
OURS=$!
# A silent upstream for the flood: it takes queries and never answers.
$PY -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', 5499)); time.sleep(86400)" & PIDS+=($!)
"$BIN" 127.0.0.1:5311 127.0.0.1:5499 > "$RUN/ostrel-flood.log" 2>&1 & PIDS+=($!)
FLOODED=$!
sleep 1
for p in 5400 5300 5301 5302 5310; do
  r=$(kdig +short +time=1 +retry=0 @127.0.0.1 -p $p check$p.bench.example A 2>/dev/null)
  [ "$r" = 192.0.2.1 ] || { echo "server on port $p not answering ($r)"; exit 1; }
done

pticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12+$13}'; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
HZ=$(getconf CLK_TCK)

# perf NAME PORT PID ROUND : full load
perf() {
  local f=$OUT/$1_load_r$4.txt t0 t1
  t0=$(pticks "$3")
  dnsperf -s 127.0.0.1 -p "$2" -d "$RUN/queries.txt" -l "$DUR" $LOADOPTS > "$f" 2>&1
  t1=$(pticks "$3")
  $PY - "$f" "$1" "$4" "$(awk -v a="$t0" -v b="$t1" -v hz="$HZ" 'BEGIN{printf "%.2f",(b-a)/hz}')" <<'PYEOF' | tee -a "$RES"
import sys, re
t = open(sys.argv[1]).read()
g = lambda p: re.search(p, t).group(1)
qps = float(g(r'Queries per second:\s+([\d.]+)'))
sent = int(g(r'Queries sent:\s+(\d+)')); lost = int(g(r'Queries lost:\s+(\d+)'))
done = int(g(r'Queries completed:\s+(\d+)'))
m = re.search(r'SERVFAIL (\d+)', t); servfail = int(m.group(1)) if m else 0
lat = float(g(r'Average Latency \(s\):\s+([\d.]+)'))
cpu = float(sys.argv[4])
print("%s\tload\t%s\tqps=%.0f\tlost_pct=%.3f\tservfail=%d\tavg_lat_ms=%.3f\tcpu_us_per_q=%.2f" % (
  sys.argv[2], sys.argv[3], qps, 100.0 * lost / max(sent, 1), servfail, lat * 1e3, cpu / max(done, 1) * 1e6))
PYEOF
}

# lat NAME PORT ROUND : fixed rate, per-query latencies
lat() {
  local f=$OUT/$1_lat_r$3.txt
  dnsperf -s 127.0.0.1 -p "$2" -d "$RUN/queries.txt" -l "$LAT_DUR" -Q "$LAT_QPS" -v > "$f" 2>&1
  $PY - "$f" "$1" "$3" <<'PYEOF' | tee -a "$RES"
import sys
lat = []; lost = 0
for line in open(sys.argv[1]):
    if line.startswith('> '):
        p = line.split()
        if p[1] == 'T': lost += 1; continue
        try: lat.append(float(p[-1]))
        except ValueError: pass
lat.sort(); n = len(lat)
pc = lambda q: lat[min(n - 1, int(q * n))] * 1e3
print("%s\tlat\t%s\tp50_ms=%.3f\tp99_ms=%.3f\tp999_ms=%.3f\tlost=%d" % (
  sys.argv[2], sys.argv[3], pc(.5), pc(.99), pc(.999), lost))
PYEOF
}

SERVERS=("dnsmasq 5300 $DM" "unbound1 5301 $UB1" "unbound4 5302 $UB4" "ostrel 5310 $OURS")
for r in $(seq 1 "$REPS"); do
  # The order turns each round, so that no server always runs first.
  for i in $(seq 0 3); do
    set -- ${SERVERS[$(( (i + r - 1) % 4 ))]}
    perf "$1" "$2" "$3" "$r"
  done
  load "load round $r"
done
for r in $(seq 1 "$REPS"); do
  for i in $(seq 0 3); do
    set -- ${SERVERS[$(( (i + r - 1) % 4 ))]}
    lat "$1" "$2" "$r"
  done
  load "latency round $r"
done

# The flood: far more queries at once than the proxy holds, to a silent
# upstream; the proxy answers the excess SERVFAIL and gives its memory back
# once the held ones have timed out.
before=$(rss $FLOODED); peak=$before
dnsperf -s 127.0.0.1 -p 5311 -d "$RUN/queries.txt" -l "$FLOOD_DUR" -t 2 $FLOODOPTS > "$OUT/flood.txt" 2>&1 &
FP=$!
while kill -0 $FP 2>/dev/null; do
  now=$(rss $FLOODED); [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.2
done
sleep 6  # longer than the upstream time-out (4 s)
after=$(rss $FLOODED)
servfail=$(sed -n 's/.*SERVFAIL \([0-9]*\).*/\1/p' "$OUT/flood.txt" | head -1)
echo -e "ostrel\tflood\t1\trss_before_kb=$before\trss_peak_kb=$peak\trss_after_kb=$after\tservfail=${servfail:-0}" | tee -a "$RES"
load end

$PY - "$RES" <<'PYEOF'
import sys, statistics, collections
rows = collections.defaultdict(dict)   # (kind, metric) -> server -> {round: value}
for line in open(sys.argv[1]):
    f = line.rstrip('\n').split('\t')
    for kv in f[3:]:
        k, v = kv.split('=')
        rows[(f[1], k)].setdefault(f[0], {})[int(f[2])] = float(v)
med = lambda d: statistics.median(d.values())
servers = ["dnsmasq", "unbound1", "unbound4", "ostrel"]
print()
print("%-26s" % "median" + "".join("%12s" % s for s in servers))
for kind, metric in [("load", "qps"), ("load", "cpu_us_per_q"), ("load", "avg_lat_ms"), ("load", "servfail"),
                     ("load", "lost_pct"), ("lat", "p50_ms"), ("lat", "p99_ms"), ("lat", "p999_ms")]:
    d = rows[(kind, metric)]
    print("%-26s" % (kind + " " + metric) + "".join("%12.3f" % med(d[s]) if s in d else "%12s" % "-" for s in servers))
q = rows[("load", "qps")]
print()
for peer in ["dnsmasq", "unbound1", "unbound4"]:
    same = [q["ostrel"][r] / q[peer][r] for r in q["ostrel"] if r in q[peer]]
    print("ostrel/%-9s qps ratio: %.2f (median of same-round ratios: %.2f, rounds: %s)" % (
        peer, med(q["ostrel"]) / med(q[peer]), statistics.median(same), " ".join("%.2f" % x for x in same)))
p99 = rows[("lat", "p99_ms")]
print("ostrel/unbound4 p99 at the fixed rate: %.2f" % (med(p99["ostrel"]) / med(p99["unbound4"])))
fl = rows[("flood", "rss_peak_kb")]
if fl:
    b, p, a = (rows[("flood", k)]["ostrel"][1] for k in ("rss_before_kb", "rss_peak_kb", "rss_after_kb"))
    print("flood: rss %.1f MB before, %.1f MB at the peak, %.1f MB after; %d SERVFAIL" % (
        b / 1024, p / 1024, a / 1024, rows[("flood", "servfail")]["ostrel"][1]))
PYEOF
echo
cat "$LOAD"
echo "results in $OUT"
