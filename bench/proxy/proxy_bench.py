#!/usr/bin/python3
"""Measures local proxies side by side, interleaved and repeated; run.sh
starts the servers and calls this. For every round, every measure and every
subject, in an order that rotates from round to round:

  download  one 1 GiB download with curl: Gbit/s, proxy CPU seconds
  load      CONC connections, each doing one small request after another for
            LDUR seconds: requests/s, p50/p99 ms, proxy CPU seconds, the
            proxy's peak RSS and PSS (sampled) during the load
  bulk      small requests one at a time for BULKDUR seconds while 3
            unthrottled 1 GiB downloads run through the same proxy:
            p50/p99/max ms (SOCKS subjects only)

A subject is NAME=KIND:PORT:PIDS (KIND socks5, http, or direct for the origin
itself: the harness's own ceiling; PIDS, comma-separated, are the processes
whose trees are charged). Prints one TSV line per
measurement into OUT/results.tsv and, at the end, medians and same-round
ratios of every pair given with --pair OURS:PEER.
"""
import argparse, asyncio, json, multiprocessing as mp, os, socket, statistics, struct, subprocess, sys
import threading, time

ORIGIN_HOST, ORIGIN_PORT = b'localhost', 8080
SMALL, BULK = '/small.txt', '/1g.bin'
SMALL_LEN = 1024
HZ = os.sysconf('SC_CLK_TCK')


# ---- processes: CPU ticks and memory of a process tree ----

def children_map():
    kids = {}
    for d in os.listdir('/proc'):
        if d.isdigit():
            try:
                with open('/proc/%s/stat' % d) as f:
                    ppid = int(f.read().rsplit(')', 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(d))
            except (OSError, ValueError, IndexError):
                pass
    return kids


def tree(pids):
    kids, out, todo = children_map(), [], list(pids)
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out


def tree_sum(pids, path, value):
    """The sum of value(text of /proc/PID/path) over the trees of pids."""
    t = 0
    for p in tree(pids):
        try:
            with open('/proc/%d/%s' % (p, path)) as f:
                t += value(f.read())
        except (OSError, ValueError, IndexError):
            pass
    return t


def cpu_ticks(pids):
    # utime stime cutime cstime
    return tree_sum(pids, 'stat', lambda t: sum(int(x) for x in t.rsplit(')', 1)[1].split()[11:15]))


def field_kib(name):
    return lambda t: int(t.split(name, 1)[1].split()[0]) if name in t else 0


def rss_kib(pids):
    return tree_sum(pids, 'status', field_kib('VmRSS:'))


def pss_kib(pids):
    # Pages shared between the processes of a tree (dante forks) count once.
    return tree_sum(pids, 'smaps_rollup', field_kib('Pss:'))


class RssSampler(threading.Thread):
    def __init__(self, pids):
        super().__init__(daemon=True)
        self.pids, self.rss, self.pss, self.stop = pids, 0, 0, threading.Event()

    def run(self):
        while not self.stop.wait(0.2):
            self.rss = max(self.rss, rss_kib(self.pids))
            self.pss = max(self.pss, pss_kib(self.pids))


# ---- one small request, blocking (the latency probe) ----

def socks_handshake(s):
    s.sendall(b'\x05\x01\x00')
    if s.recv(2) != b'\x05\x00':
        raise IOError('socks auth')
    s.sendall(b'\x05\x01\x00\x03' + bytes([len(ORIGIN_HOST)]) + ORIGIN_HOST + struct.pack('>H', ORIGIN_PORT))
    h = recv_exact(s, 4)
    if h[1] != 0:
        raise IOError('socks reply %d' % h[1])
    n = {1: 6, 4: 18}.get(h[3])
    if n is None:
        n = recv_exact(s, 1)[0] + 2
    recv_exact(s, n)


def recv_exact(s, n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise IOError('closed')
        b += c
    return b


def request_bytes(kind):
    target = ('http://localhost:%d' % ORIGIN_PORT if kind == 'http' else '') + SMALL
    return ('GET %s HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\n\r\n' % (target, ORIGIN_PORT)).encode()


def small_request(kind, port):
    t0 = time.monotonic()
    with socket.create_connection(('127.0.0.1', port), timeout=10) as s:
        if kind == 'socks5':
            socks_handshake(s)
        s.sendall(request_bytes(kind))
        got = b''
        while True:
            c = s.recv(65536)
            if not c:
                break
            got += c
    if not got.startswith(b'HTTP/1.1 200') or len(got) < SMALL_LEN:
        raise IOError('bad answer')
    return time.monotonic() - t0


# ---- the load generator: asyncio (uvloop) in several processes ----

async def one_async(kind, port, req):
    r, w = await asyncio.open_connection('127.0.0.1', port)
    try:
        if kind == 'socks5':
            w.write(b'\x05\x01\x00')
            if await r.readexactly(2) != b'\x05\x00':
                raise IOError('socks auth')
            w.write(b'\x05\x01\x00\x03' + bytes([len(ORIGIN_HOST)]) + ORIGIN_HOST + struct.pack('>H', ORIGIN_PORT))
            h = await r.readexactly(4)
            if h[1] != 0:
                raise IOError('socks reply %d' % h[1])
            n = {1: 6, 4: 18}.get(h[3])
            if n is None:
                n = (await r.readexactly(1))[0] + 2
            await r.readexactly(n)
        w.write(req)
        head = await r.readuntil(b'\r\n\r\n')
        if not head.startswith(b'HTTP/1.1 200'):
            raise IOError('status')
        await r.readexactly(SMALL_LEN)
    finally:
        w.close()


async def load_worker(kind, port, deadline, st, lat):
    req = request_bytes(kind)
    while time.monotonic() < deadline:
        t = time.monotonic()
        try:
            await asyncio.wait_for(one_async(kind, port, req), 10)
            st['ok'] += 1
            lat.append(time.monotonic() - t)
        except Exception as e:
            k = type(e).__name__
            st[k] = st.get(k, 0) + 1
            await asyncio.sleep(0.01)


def load_proc(kind, port, n, dur, q):
    try:
        import uvloop
        uvloop.install()
    except ImportError:
        pass
    st, lat = {'ok': 0}, []

    async def main():
        deadline = time.monotonic() + dur
        await asyncio.gather(*[load_worker(kind, port, deadline, st, lat) for _ in range(n)])
    asyncio.run(main())
    q.put((st, lat))


def percentile(sorted_values, p):
    if not sorted_values:
        return float('nan')
    return sorted_values[min(len(sorted_values) - 1, int(p * len(sorted_values)))]


# ---- the three measures ----

def curl(port_opts, path, out='/dev/null'):
    return subprocess.Popen(['curl', '-s', '-o', out] + port_opts + ['-w', '%{size_download} %{time_total}',
                            'http://localhost:%d%s' % (ORIGIN_PORT, path)], stdout=subprocess.PIPE, text=True)


def proxy_opts(kind, port):
    return ['--socks5-hostname', '127.0.0.1:%d' % port] if kind == 'socks5' else ['-x', 'http://127.0.0.1:%d' % port]


def measure_download(kind, port, pids, args):
    t0 = cpu_ticks(pids)
    size, secs = map(float, curl(proxy_opts(kind, port), BULK).communicate()[0].split())
    cpu = (cpu_ticks(pids) - t0) / HZ
    return {'gbps': size * 8 / secs / 1e9 if secs else 0, 'bytes': size, 'cpu_s': cpu}


def measure_load(kind, port, pids, args):
    q = mp.Queue()
    per = [args.conc // args.lprocs + (i < args.conc % args.lprocs) for i in range(args.lprocs)]
    sampler = RssSampler(pids)
    sampler.start()
    t0 = cpu_ticks(pids)
    ps = [mp.Process(target=load_proc, args=(kind, port, n, args.ldur, q)) for n in per]
    for p in ps:
        p.start()
    res = [q.get() for _ in ps]
    for p in ps:
        p.join()
    cpu = (cpu_ticks(pids) - t0) / HZ
    sampler.stop.set()
    sampler.join()
    st, lat = {}, []
    for s, l in res:
        for k, v in s.items():
            st[k] = st.get(k, 0) + v
        lat += l
    lat.sort()
    return {'rps': st['ok'] / args.ldur, 'ok': st['ok'], 'fail': sum(v for k, v in st.items() if k != 'ok'),
            'p50_ms': percentile(lat, .5) * 1e3, 'p99_ms': percentile(lat, .99) * 1e3, 'cpu_s': cpu,
            'cpu_us_req': cpu / max(st['ok'], 1) * 1e6, 'rss_mib': sampler.rss / 1024, 'pss_mib': sampler.pss / 1024}


def measure_bulk(kind, port, pids, args):
    stop = threading.Event()
    moved = [0]

    def downloader():
        while not stop.is_set():
            c = curl(proxy_opts(kind, port), BULK)
            while c.poll() is None:
                if stop.wait(0.05):
                    c.terminate()
            out = c.communicate()[0].split()
            if c.returncode == 0 and out:
                moved[0] += float(out[0])
    threads = [threading.Thread(target=downloader) for _ in range(3)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    lat, fails, end = [], 0, time.monotonic() + args.bulkdur
    t0 = cpu_ticks(pids)
    while time.monotonic() < end:
        try:
            lat.append(small_request(kind, port))
        except (OSError, IOError):
            fails += 1
        time.sleep(0.005)
    cpu = (cpu_ticks(pids) - t0) / HZ
    stop.set()
    for t in threads:
        t.join()
    lat.sort()
    return {'p50_ms': percentile(lat, .5) * 1e3, 'p99_ms': percentile(lat, .99) * 1e3,
            'max_ms': (lat[-1] if lat else float('nan')) * 1e3, 'n': len(lat), 'fail': fails, 'cpu_s': cpu}


MEASURES = {'download': measure_download, 'load': measure_load, 'bulk': measure_bulk}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', required=True)
    ap.add_argument('--reps', type=int, default=3)
    ap.add_argument('--ldur', type=float, default=10)
    ap.add_argument('--bulkdur', type=float, default=6)
    ap.add_argument('--conc', type=int, default=1000)
    ap.add_argument('--lprocs', type=int, default=4)
    ap.add_argument('--measures', default='download,load,bulk')
    ap.add_argument('--pair', action='append', default=[])
    ap.add_argument('subjects', nargs='+')
    args = ap.parse_args()

    subjects = []
    for spec in args.subjects:
        name, _, rest = spec.partition('=')
        kind, port, pids = rest.split(':')
        subjects.append((name, kind, int(port), [int(p) for p in pids.split(',') if p]))
    results = os.path.join(args.out, 'results.tsv')
    rows = []
    with open(results, 'w') as out:
        for rnd in range(args.reps):
            for measure in args.measures.split(','):
                cands = [s for s in subjects if (measure != 'bulk' or s[1] == 'socks5') and
                         (measure == 'load' or s[1] != 'direct')]
                k = rnd % len(cands)
                for name, kind, port, pids in cands[k:] + cands[:k]:
                    r = MEASURES[measure](kind, port, pids, args)
                    row = {'round': rnd + 1, 'measure': measure, 'subject': name, **r}
                    rows.append(row)
                    line = '\t'.join('%s=%s' % (k, ('%.3f' % v) if isinstance(v, float) else v) for k, v in row.items())
                    print(line, flush=True)
                    out.write(line + '\n')
                    time.sleep(1)
    summarize(rows, args.pair)


def summarize(rows, pairs):
    by = {}
    for r in rows:
        by.setdefault((r['measure'], r['subject']), []).append(r)
    print('\nmedians over %d rounds' % max(r['round'] for r in rows))
    metrics = {'download': ('gbps', 'cpu_s'), 'load': ('rps', 'p50_ms', 'p99_ms', 'fail', 'cpu_s', 'cpu_us_req', 'rss_mib', 'pss_mib'),
               'bulk': ('p50_ms', 'p99_ms', 'max_ms', 'fail')}
    for (measure, subject), rs in sorted(by.items()):
        vals = ['%s=%.2f' % (m, statistics.median(r[m] for r in rs)) for m in metrics[measure]]
        print('  %-9s %-12s %s' % (measure, subject, '  '.join(vals)))
    print('\nsame-round ratios ours/peer: median [min..max]')
    for pair in pairs:
        ours, peer = pair.split(':')
        for measure, ms in metrics.items():
            for m in ms:
                if m == 'fail':
                    continue
                ratios = []
                for r in by.get((measure, ours), []):
                    p = [x for x in by.get((measure, peer), []) if x['round'] == r['round']]
                    if p and p[0][m]:
                        ratios.append(r[m] / p[0][m])
                if ratios:
                    print('  %-12s / %-12s %-9s %-8s %.2f [%.2f..%.2f]' % (
                        ours, peer, measure, m, statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == '__main__':
    main()
