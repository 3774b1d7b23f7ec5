#!/bin/bash
# Throughput and 1,000 concurrent connections through our two local proxies
# and their outside peers, one run each:
#   SOCKS5: our direct gateway          vs microsocks
#   HTTP:   our relay -> microsocks      vs privoxy (forward-socks5) -> microsocks
# Origin: nginx on 127.0.0.1:8080 with a page-cached 1 GiB file and a 1 KiB
# page. The load generator is the python3/uvloop client of the anchor figures.
#   bench/proxy/run.sh [build-dir]      (REPS, LDUR, CONC, LPROCS as in the anchors)
set -u
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
BIN=$BUILD/bin/ostrel_proxy_bench
scripts/setup --bench >/dev/null
[ -x "$BIN" ] || { echo "build $BIN first (ninja -C $BUILD ostrel_proxy_bench)"; exit 1; }
REPS=${REPS:-1}; LDUR=${LDUR:-10}; CONC=${CONC:-1000}; LPROCS=${LPROCS:-4}; NGX_WORKERS=${NGX_WORKERS:-2}
OUT=${OUT:-/tmp/ostrel-bench/results/proxy-ours}; RUN=/tmp/ostrel-bench/run/proxy-ours
PY=/usr/bin/python3
rm -f "$OUT/results.tsv"; mkdir -p "$OUT" "$RUN/www" "$RUN/ngx"; RES=$OUT/results.tsv
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; sleep 0.5; }
trap cleanup EXIT INT TERM
ulimit -n $(ulimit -Hn)

[ "$(stat -c %b $RUN/www/1g.bin 2>/dev/null)" -ge 2097152 ] 2>/dev/null || dd if=/dev/zero of=$RUN/www/1g.bin bs=1M count=1024 status=none
cat $RUN/www/1g.bin > /dev/null
head -c 1024 /dev/zero | tr '\0' 'x' > $RUN/www/small.txt

cat > $RUN/nginx.conf <<NEOF
worker_processes $NGX_WORKERS;
worker_rlimit_nofile 65536;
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
NEOF
cat > $RUN/privoxy.conf <<PEOF
listen-address 127.0.0.1:8118
forward-socks5 / 127.0.0.1:1080 .
max-client-connections 4096
listen-backlog 4096
toggle 0
enable-remote-toggle 0
enable-edit-actions 0
socket-timeout 60
logdir $RUN
logfile privoxy.log
PEOF

nginx -p $RUN -e $RUN/nginx-error.log -c $RUN/nginx.conf & PIDS+=($!); NGX=$!
microsocks -i 127.0.0.1 -p 1080 > $RUN/microsocks.log 2>&1 & PIDS+=($!); MS=$!
privoxy --no-daemon --pidfile $RUN/privoxy.pid $RUN/privoxy.conf > $RUN/privoxy.out 2>&1 & PIDS+=($!); PRIV=$!
$BIN 1090 8128 1080 > $RUN/ours.log 2>&1 & PIDS+=($!); OURS=$!
sleep 1.5
for c in "" "--socks5-hostname 127.0.0.1:1080" "--socks5-hostname 127.0.0.1:1090" "-x http://127.0.0.1:8118" "-x http://127.0.0.1:8128"; do
  curl -sf -o /dev/null $c http://localhost:8080/small.txt || { echo "path '$c' broken"; exit 1; }
done

cat > $RUN/loadgen.py <<'PYEOF'
# loadgen.py MODE CONC PROCS DURATION ; MODE = direct | socks5:PORT | http:PORT
import asyncio, multiprocessing as mp, struct, sys, time, json
try:
    import uvloop
except ImportError:
    uvloop = None
HOST, PORT, PATH = b'localhost', 8080, b'/small.txt'
BODY_LEN = 1024

async def one(mode, pport):
    r, w = await asyncio.open_connection('127.0.0.1', PORT if mode == 'direct' else pport)
    try:
        if mode == 'http':
            req = b'GET http://localhost:8080' + PATH + b' HTTP/1.1\r\nHost: localhost:8080\r\nConnection: close\r\n\r\n'
        else:
            req = b'GET ' + PATH + b' HTTP/1.1\r\nHost: localhost:8080\r\nConnection: close\r\n\r\n'
        if mode == 'socks5':
            w.write(b'\x05\x01\x00'); m = await r.readexactly(2)
            if m != b'\x05\x00': raise IOError('socks auth')
            w.write(b'\x05\x01\x00\x03' + bytes([len(HOST)]) + HOST + struct.pack('>H', PORT))
            h = await r.readexactly(4)
            if h[1] != 0: raise IOError('socks reply %d' % h[1])
            n = {1: 4 + 2, 4: 16 + 2}.get(h[3])
            if n is None: n = (await r.readexactly(1))[0] + 2
            await r.readexactly(n)
        w.write(req)
        head = await r.readuntil(b'\r\n\r\n')
        if not (head.startswith(b'HTTP/1.1 200') or head.startswith(b'HTTP/1.0 200')):
            raise IOError('status ' + head[:12].decode(errors='replace'))
        await r.readexactly(BODY_LEN)
    finally:
        w.close()

async def worker(mode, pport, deadline, st, lat):
    while time.monotonic() < deadline:
        t = time.monotonic()
        try:
            await asyncio.wait_for(one(mode, pport), 10)
            st['ok'] += 1; lat.append(time.monotonic() - t)
        except asyncio.TimeoutError:
            st['timeout'] += 1
        except Exception as e:
            k = type(e).__name__; st[k] = st.get(k, 0) + 1
            await asyncio.sleep(0.01)

def proc(args):
    mode, pport, n, dur, q = args
    if uvloop: uvloop.install()
    st = {'ok': 0, 'timeout': 0}; lat = []
    async def main():
        deadline = time.monotonic() + dur
        await asyncio.gather(*[worker(mode, pport, deadline, st, lat) for _ in range(n)])
    asyncio.run(main())
    q.put((st, lat))

if __name__ == '__main__':
    spec, conc, procs, dur = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    mode, _, pport = spec.partition(':'); pport = int(pport or 0)
    q = mp.Queue(); t0 = time.monotonic()
    ps = [mp.Process(target=proc, args=((mode, pport, conc // procs + (i < conc % procs), dur, q),)) for i in range(procs)]
    for p in ps: p.start()
    res = [q.get() for _ in ps]
    for p in ps: p.join()
    wall = time.monotonic() - t0
    st = {}; lat = []
    for s, l in res:
        for k, v in s.items(): st[k] = st.get(k, 0) + v
        lat += l
    lat.sort(); n = len(lat)
    pc = lambda x: lat[min(n - 1, int(x * n))] * 1e3 if n else float('nan')
    fails = sum(v for k, v in st.items() if k != 'ok')
    print(json.dumps({'ok': st['ok'], 'fail': fails, 'fail_kinds': {k: v for k, v in st.items() if k != 'ok' and v},
                      'rps': st['ok'] / dur, 'wall': wall, 'p50_ms': pc(.5), 'p99_ms': pc(.99), 'max_ms': pc(1)}))
PYEOF


pticks() { local t=0 p; for p in "$@"; do t=$((t + $(sed 's/.*) //' /proc/$p/stat | awk '{print $12+$13+$14+$15}'))); done; echo $t; }
kids() { echo $1 $(pgrep -P $1); }
HZ=$(getconf CLK_TCK)

download() {
  local name=$1 opts=$2; shift 2; local pids="$*" r t0 t1 out
  for r in $(seq 1 $REPS); do
    t0=$(pticks $(for p in $pids; do kids $p; done))
    out=$(curl -s -o /dev/null $opts -w '%{speed_download} %{size_download} %{time_total}' http://localhost:8080/1g.bin)
    t1=$(pticks $(for p in $pids; do kids $p; done))
    echo "$out" | awk -v n=$name -v r=$r -v c=$(( t1 - t0 )) -v hz=$HZ '{sp=$1; sz=$2; tt=$3;
      printf "%s\tdownload\t%d\tgbps=%.3f\tMiBps=%.0f\tbytes=%.0f\tsecs=%.3f\tproxy_cpu_s=%.2f\tproxy_cpu_s_per_GiB=%.3f\n",
        n, r, sp*8/1e9, sp/1048576, sz, tt, c/hz, (c/hz)/(sz/1073741824)}' | tee -a $RES
  done
}

load() {
  local name=$1 mode=$2; shift 2; local r t0 t1 j
  for r in $(seq 1 $REPS); do
    t0=$(pticks $(for p in "$@"; do kids $p; done))
    j=$($PY $RUN/loadgen.py $mode $CONC $LPROCS $LDUR)
    t1=$(pticks $(for p in "$@"; do kids $p; done))
    $PY -c "
import json,sys; d=json.loads(sys.argv[1]); c=float(sys.argv[2])
print('%s\tload%d\t%s\trps=%.0f\tok=%d\tfail=%d\tp50_ms=%.2f\tp99_ms=%.2f\tmax_ms=%.1f\tserver_cpu_s=%.2f\tserver_cpu_us_per_req=%.1f\tfail_kinds=%s' % (
  sys.argv[3], int(sys.argv[5]), sys.argv[4], d['rps'], d['ok'], d['fail'], d['p50_ms'], d['p99_ms'], d['max_ms'], c,
  c/max(d['ok'],1)*1e6, ','.join('%s:%d' % kv for kv in d['fail_kinds'].items()) or '-'))" "$j" "$(awk -v a=$t0 -v b=$t1 -v hz=$HZ 'BEGIN{print (b-a)/hz}')" $name $r $CONC | tee -a $RES
    sleep 2
  done
}

download direct        ""                                  $NGX
download microsocks    "--socks5-hostname 127.0.0.1:1080"  $MS
download ostrel-socks  "--socks5-hostname 127.0.0.1:1090"  $OURS
download privoxy+ms    "-x http://127.0.0.1:8118"          $PRIV $MS
download ostrel-http+ms "-x http://127.0.0.1:8128"         $OURS $MS
load microsocks     socks5:1080  $MS
load ostrel-socks   socks5:1090  $OURS
load privoxy+ms     http:8118    $PRIV $MS
load ostrel-http+ms http:8128    $OURS $MS
for p in microsocks:$MS privoxy:$PRIV ostrel:$OURS; do
  echo "peak_rss_kib ${p%%:*} $(awk '/VmHWM/{print $2}' /proc/${p##*:}/status)" | tee -a $OUT/rss.txt
done
cleanup; trap - EXIT

# Ours against the peer of the same kind, per metric.
$PY - "$RES" <<'PYEOF'
import sys, collections
v = collections.defaultdict(dict)
for line in open(sys.argv[1]):
    f = line.rstrip('\n').split('\t')
    for kv in f[3:]:
        k, _, x = kv.partition('=')
        try: v[(f[0], f[1].rstrip('0123456789'))][k] = float(x)
        except ValueError: pass
pairs = [('ostrel-socks', 'microsocks'), ('ostrel-http+ms', 'privoxy+ms')]
for ours, peer in pairs:
    for test, metrics in (('download', ('gbps', 'proxy_cpu_s_per_GiB')), ('load', ('rps', 'p50_ms', 'p99_ms', 'fail', 'server_cpu_us_per_req'))):
        a, b = v.get((ours, test), {}), v.get((peer, test), {})
        for m in metrics:
            if m in a and m in b:
                ratio = a[m] / b[m] if b[m] else float('nan')
                print('%-15s %-9s %-22s ours=%-12.3f peer(%s)=%-12.3f ratio=%.2f' % (ours, test, m, a[m], peer, b[m], ratio))
PYEOF
