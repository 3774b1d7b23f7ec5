#!/bin/bash
# Our two local proxies against their peers, side by side in one run, in a
# network namespace of its own (loopback only):
#   SOCKS5: our direct gateway (:1090)  vs microsocks (:1080)  vs dante (:1081)
#   HTTP:   our relay (:8128)           vs privoxy (:8118)
#           both in front of the same fast SOCKS upstream (a second gateway, :1095)
# Origin: nginx on 127.0.0.1:8080 with a 1 GiB file and a 1 KiB page.
# Measures (bench/proxy/proxy_bench.py): one 1 GiB download; CONC connections
# of small requests for LDUR s; small requests during 3 bulk downloads (SOCKS).
# Rounds interleave the subjects in a rotating order; medians and same-round
# ratios come last. The load is also run against nginx directly: the
# ceiling of the harness on this machine.
#   bench/proxy/run.sh [BUILD_DIR]     (as root; builds what it needs into BUILD_DIR,
#                                       default build/bench, shared with the
#                                       other benchmarks: bench/common.sh)
# Env: REPS (3), LDUR (10), BULKDUR (6), CONC (1000), LPROCS (4), MEASURES, OUT,
#      JOBS (4) build jobs.
set -u
cd "$(dirname "$0")/../.."
. bench/common.sh
if [ -z "${OSTREL_BENCH_NETNS:-}" ]; then
  scripts/setup --bench >/dev/null || exit 1
  bench_build "${1:-build/bench}" ostrel_proxy_bench || exit 1
  BUILD=$(cd "${1:-build/bench}" && pwd) || exit 1
  exec unshare --net -- env OSTREL_BENCH_NETNS=1 "$0" "$BUILD"
fi
BUILD=$1
BIN=$BUILD/bin/ostrel_proxy_bench
[ -x "$BIN" ] || { echo "no $BIN (cmake --build $BUILD -t ostrel_proxy_bench)"; exit 1; }
ip link set lo up
REPS=${REPS:-3}; LDUR=${LDUR:-10}; BULKDUR=${BULKDUR:-6}; CONC=${CONC:-1000}; LPROCS=${LPROCS:-4}
MEASURES=${MEASURES:-download,load,bulk}
RUN=$(mktemp -d /tmp/ostrel-bench-proxy.XXXXXX); chmod 755 "$RUN"   # nginx workers read www as nobody
OUT=${OUT:-$RUN/results}
mkdir -p "$OUT" "$RUN/www" "$RUN/ngx"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; sleep 0.5; rm -rf "$RUN/www"; }
trap cleanup EXIT INT TERM
ulimit -n "$(ulimit -Hn)"

truncate -s 1G "$RUN/www/1g.bin"   # sparse: no disk, and read once so that no download pays for the page cache
cat "$RUN/www/1g.bin" > /dev/null
head -c 1024 /dev/zero | tr '\0' 'x' > "$RUN/www/small.txt"

cat > "$RUN/nginx.conf" <<EOF
worker_processes 2;
worker_rlimit_nofile 16384;
pid $RUN/nginx.pid;
error_log $RUN/nginx-error.log warn;
daemon off;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on; tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $RUN/ngx/body; proxy_temp_path $RUN/ngx/proxy; fastcgi_temp_path $RUN/ngx/fcgi;
  uwsgi_temp_path $RUN/ngx/uwsgi; scgi_temp_path $RUN/ngx/scgi;
  server { listen 127.0.0.1:8080 backlog=4096 reuseport; root $RUN/www; }
}
EOF
cat > "$RUN/privoxy.conf" <<EOF
listen-address 127.0.0.1:8118
forward-socks5 / 127.0.0.1:1095 .
max-client-connections 4096
listen-backlog 4096
toggle 0
enable-remote-toggle 0
enable-edit-actions 0
socket-timeout 60
logdir $RUN
logfile privoxy.log
EOF
cat > "$RUN/danted.conf" <<EOF
logoutput: $RUN/danted.log
internal: 127.0.0.1 port = 1081
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }
EOF

nginx -p "$RUN" -e "$RUN/nginx-error.log" -c "$RUN/nginx.conf" & PIDS+=($!); NGX=$!
microsocks -i 127.0.0.1 -p 1080 > "$RUN/microsocks.log" 2>&1 & PIDS+=($!); MS=$!
danted -f "$RUN/danted.conf" -p "$RUN/danted.pid" > "$RUN/danted.out" 2>&1 & PIDS+=($!); DANTE=$!
"$BIN" socks 1090 > "$RUN/gateway.log" 2>&1 & PIDS+=($!); GW=$!
"$BIN" socks 1095 > "$RUN/upstream.log" 2>&1 & PIDS+=($!)
"$BIN" http 8128 1095 > "$RUN/relay.log" 2>&1 & PIDS+=($!); RELAY=$!
privoxy --no-daemon --pidfile "$RUN/privoxy.pid" "$RUN/privoxy.conf" > "$RUN/privoxy.out" 2>&1 & PIDS+=($!); PRIV=$!
sleep 1.5
for c in "" "--socks5-hostname 127.0.0.1:1080" "--socks5-hostname 127.0.0.1:1081" "--socks5-hostname 127.0.0.1:1090" \
         "-x http://127.0.0.1:8118" "-x http://127.0.0.1:8128"; do
  curl -sf -o /dev/null $c http://localhost:8080/small.txt || { echo "path '$c' broken"; exit 1; }
done

echo "before: $(machine_state); results in $OUT"
python3 bench/proxy/proxy_bench.py --out "$OUT" --reps "$REPS" --ldur "$LDUR" --bulkdur "$BULKDUR" \
  --conc "$CONC" --lprocs "$LPROCS" --measures "$MEASURES" \
  --pair gateway:microsocks --pair gateway:dante --pair relay:privoxy \
  direct=direct:8080:$NGX gateway=socks5:1090:$GW microsocks=socks5:1080:$MS dante=socks5:1081:$DANTE \
  relay=http:8128:$RELAY privoxy=http:8118:$PRIV
echo "after: $(machine_state)"
