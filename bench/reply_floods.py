#!/usr/bin/env python3
# Figures of two floods of answers that never finish, on a host it starts
# itself (loopback only, a private configuration folder, no capabilities):
#   drain  - 512 connections to the GameStream base port from 16 loopback
#            addresses (32 each), each asking /serverinfo and keeping its
#            end open 2.1 s after the host's close, then opened again;
#   unread - 288 TLS connections to the console from 9 addresses (32 each),
#            each pipelining eight requests for a 105 kB script served
#            without login and reading nothing, then a new one per address
#            every 100 ms, none closed at this end while the flood lasts;
#   trickle floods - TLS connections to the console (four processes of
#            ten threads) that take 32 kB of each connection every 0.5 s, so
#            every reply keeps moving, and open again what the host closes: 288 from 9 IPv4 addresses
#            pipelining eight requests for the script each (trickle_ipv4),
#            300 from as many addresses of one IPv6 /64, the same
#            (trickle_64), 300 from 250 IPv4 addresses asking one script at
#            a time (trickle_single). Under each, 52 tries of the owner's
#            logged-in kept-alive tab (GET /api/auth/status with its
#            cookie), of a new login and of a fresh page load (the page and
#            its script from a new address without a cookie), and 20 fresh
#            connections from new addresses (goal: 48 of 52 and 19 of 20);
#   idle floods - 300 TLS connections that ask GET /api/auth/status once,
#            read the answer and wait idle (the host ends them; opened
#            again): from 250 IPv4 addresses (idle_ipv4), from one /64 with
#            the owner on another /64 (idle_64) or inside it
#            (idle_64_owner_inside); trickle_64 with the owner inside the
#            /64 too (trickle_64_owner_inside). Inside the flood's /64 the
#            owner's known browser (its device cookie) tries as well, and
#            the goal is its figures.
# As root everything runs in a network namespace of its own whose loopback
# has a LAN's MTU (1500), so the kernel queues what a LAN would; otherwise
# on the machine's loopback (the output says which). Under each flood, 20
# tries of the owner (a new console connection's GET /api/auth/status, a
# login every fifth try) and of a client (a plain /serverinfo from a new
# address): how many were answered and in what time (median, worst), and
# the host's descriptors and resident memory, idle and at their peak.
# Prints one JSON document; exit status 1 when the host ended or a trickle
# goal was missed.
#
#   python3 bench/reply_floods.py --binary build/quillmere [--only drain|unread|trickle] [--flood NAME]
import argparse
import collections
import json
import multiprocessing
import os
import random
import resource
import selectors
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_limits import CTX, free_base_port, request, rss_kib, start_host, stop_host  # noqa: E402

PASSWORD = 'pw-12345'
IPV6_FREEBIND = getattr(socket, 'IPV6_FREEBIND', 78)
ATTACK_PREFIX = 'fd51:7e3a:1c2b:9d00'
SCRIPT_BYTES = 105 * 1024
PAGE = b'<!doctype html><script src=/assets/index.js></script>'


def host_figures(pid):
    return len(os.listdir(f'/proc/{pid}/fd')), rss_kib(pid)


def drain_flood(port, stop, opened):
    """512 /serverinfo connections that keep their end open 2.1 s after the host's close."""
    sel = selectors.DefaultSelector()
    sources = [f'127.0.0.{10 + i}' for i in range(16)] * 32
    holding = []  # (when, socket, source)

    def open_one(source):
        s = socket.socket()
        try:
            s.bind((source, 0))
            s.connect(('127.0.0.1', port))
            s.sendall(b'GET /serverinfo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, source)
            with opened.get_lock():
                opened.value += 1
        except OSError:
            s.close()
            holding.append((time.monotonic() + 0.1, None, source))

    for source in sources:
        open_one(source)
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.05):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b''
            if not data:
                sel.unregister(key.fileobj)
                holding.append((time.monotonic() + 2.1, key.fileobj, key.data))
        now = time.monotonic()
        due = [h for h in holding if h[0] <= now]
        holding[:] = [h for h in holding if h[0] > now]
        for _, s, source in due:
            if s:
                s.close()
            open_one(source)


def unread_flood(port, stop, opened):
    """288 TLS connections pipelining requests for the script, reading nothing."""
    pipelined = b'GET /assets/index.js HTTP/1.1\r\nHost: localhost\r\n\r\n' * 8

    def attacker(source):
        # None is closed at this end while the flood lasts: only the host
        # lets them go.
        held = collections.deque()
        made = 0
        while not stop.is_set():
            raw = socket.socket()
            raw.settimeout(10)
            try:
                raw.bind((source, 0))
                raw.connect(('127.0.0.1', port))
                s = CTX.wrap_socket(raw, server_hostname='localhost')
                s.sendall(pipelined)
                held.append((time.monotonic(), s))
                made += 1
                with opened.get_lock():
                    opened.value += 1
            except (OSError, ssl.SSLError):
                raw.close()
            while held and time.monotonic() - held[0][0] > 60:
                held.popleft()[1].close()
            if made >= 32:
                time.sleep(0.1)
        for _, s in held:
            s.close()

    threads = [threading.Thread(target=attacker, args=(f'127.0.0.{10 + i}',)) for i in range(9)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def timed(fn):
    start = time.monotonic()
    try:
        ok = fn()
    except (OSError, ssl.SSLError, ValueError, IndexError):
        ok = False
    return bool(ok), (time.monotonic() - start) * 1000


def serverinfo(base):
    with socket.socket() as s:
        s.settimeout(10)
        s.bind(('127.0.0.200', 0))
        s.connect(('127.0.0.1', base))
        s.sendall(b'GET /serverinfo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
        return s.recv(64).startswith(b'HTTP/1.1 200')


def owner(base, login):
    if login:
        body = json.dumps({'username': 'admin', 'password': PASSWORD}).encode()
        return request(base + 1, 'POST', '/api/auth/login', body, source='127.0.0.201')[0] == 200
    return request(base + 1, 'GET', '/api/auth/status', source='127.0.0.200')[0] == 200


def summary(results):
    times = [ms for ok, ms in results if ok]
    return {'answered': sum(ok for ok, _ in results), 'of': len(results),
            'median_ms': round(statistics.median(times), 1) if times else None,
            'worst_ms': round(max(ms for _, ms in results), 1)}


def run_flood(name, target, base, pid):
    idle = host_figures(pid)
    stop = multiprocessing.Event()
    opened = multiprocessing.Value('l', 0)
    port = base if name == 'drain' else base + 1
    worker = multiprocessing.Process(target=target, args=(port, stop, opened))
    worker.start()
    deadline = time.monotonic() + 60
    while opened.value < (512 if name == 'drain' else 288) and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(3)
    peak_fd, peak_rss = idle
    owners, clients = [], []
    for i in range(20):
        owners.append(timed(lambda: owner(base, i % 5 == 4)))
        clients.append(timed(lambda: serverinfo(base)))
        fd, rss = host_figures(pid)
        peak_fd, peak_rss = max(peak_fd, fd), max(peak_rss, rss)
        time.sleep(0.2)
    stop.set()
    worker.join(60)
    return {'flood': name, 'connections_opened': opened.value, 'owner': summary(owners), 'client': summary(clients),
            'idle_descriptors': idle[0], 'peak_descriptors': peak_fd, 'idle_rss_kib': idle[1], 'peak_rss_kib': peak_rss}


def tls_connect(port, source, timeout=5):
    v6 = ':' in source
    raw = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    raw.settimeout(timeout)
    try:
        if v6:
            raw.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
        raw.bind((source, 0))
        raw.connect(('::1' if v6 else '127.0.0.1', port))
        return CTX.wrap_socket(raw, server_hostname='localhost')
    except (OSError, ssl.SSLError):
        raw.close()
        raise


def trickle_flood(port, sources, pipelined, stop, opened):
    """One connection per source, each taking 32 kB every 0.5 s; `pipelined`
    requests at once, or (1) the next once a reply is whole."""
    request_bytes = b'GET /assets/index.js HTTP/1.1\r\nHost: localhost\r\n\r\n'

    def open_one(source):
        try:
            s = tls_connect(port, source)
            s.sendall(request_bytes * pipelined)
            s.setblocking(False)
            with opened.get_lock():
                opened.value += 1
            return {'s': s, 'source': source, 'data': b''}
        except (OSError, ssl.SSLError):
            return {'s': None, 'source': source, 'data': b''}

    def take(peer):
        """False once the host closed it."""
        got = 0
        while got < 32 * 1024:
            try:
                chunk = peer['s'].recv(32 * 1024 - got)
            except (ssl.SSLWantReadError, BlockingIOError):
                return True
            except (OSError, ssl.SSLError):
                return False
            if not chunk:
                return False
            got += len(chunk)
            if pipelined == 1:
                peer['data'] += chunk
                head, sep, body = peer['data'].partition(b'\r\n\r\n')
                if sep and len(body) >= SCRIPT_BYTES:
                    peer['data'] = body[SCRIPT_BYTES:]
                    try:
                        peer['s'].sendall(request_bytes)
                    except (ssl.SSLWantWriteError, OSError, ssl.SSLError):
                        return False
        return True

    def attacker(mine):
        peers = [open_one(source) for source in mine]
        while not stop.is_set():
            round_start = time.monotonic()
            for i, peer in enumerate(peers):
                if stop.is_set():
                    break
                if peer['s'] is None or not take(peer):
                    if peer['s'] is not None:
                        peer['s'].close()
                    peers[i] = open_one(peer['source'])
            time.sleep(max(0.0, 0.5 - (time.monotonic() - round_start)))
        for peer in peers:
            if peer['s'] is not None:
                peer['s'].close()

    threads = [threading.Thread(target=attacker, args=(sources[i::10],)) for i in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def idle_flood(port, sources, pipelined, stop, opened):
    """One connection per source, each asking GET /api/auth/status once,
    reading the answer and waiting idle; opened again once the host closes
    it (it ends an idle one after 5 s)."""
    def open_one(source):
        try:
            s = tls_connect(port, source)
            s.sendall(b'GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\n\r\n')
            read_reply(s)
            s.setblocking(False)
            with opened.get_lock():
                opened.value += 1
            return s
        except (OSError, ssl.SSLError, ValueError, IndexError):
            return None

    def gone(s):
        try:
            return not s.recv(1)
        except (ssl.SSLWantReadError, BlockingIOError):
            return False
        except (OSError, ssl.SSLError):
            return True

    def attacker(mine):
        peers = [open_one(source) for source in mine]
        while not stop.is_set():
            round_start = time.monotonic()
            for i, source in enumerate(mine):
                if stop.is_set():
                    break
                if peers[i] is None or gone(peers[i]):
                    if peers[i] is not None:
                        peers[i].close()
                    peers[i] = open_one(source)
            time.sleep(max(0.0, 0.5 - (time.monotonic() - round_start)))
        for peer in peers:
            if peer is not None:
                peer.close()

    threads = [threading.Thread(target=attacker, args=(sources[i::10],)) for i in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def read_reply(s):
    """Status and body of one Content-Length reply on a kept connection."""
    data = b''
    while b'\r\n\r\n' not in data:
        more = s.recv(65536)
        if not more:
            return 0, b''
        data += more
    head, _, body = data.partition(b'\r\n\r\n')
    length = 0
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value.strip())
    while len(body) < length:
        more = s.recv(65536)
        if not more:
            break
        body += more
    return int(head.split(b' ')[1]), body


def ask(s, path, headers=''):
    s.sendall(f'GET {path} HTTP/1.1\r\nHost: localhost\r\n{headers}\r\n'.encode())
    return read_reply(s)


def status_from(port, source, method, path, body=b'', headers=''):
    """The status of one request on a new connection from `source` (IPv4 or IPv6)."""
    with tls_connect(port, source, timeout=10) as s:
        kind = 'Content-Type: application/json\r\n' if body else ''
        s.sendall(f'{method} {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: {len(body)}\r\n{kind}{headers}\r\n'.encode()
                  + body)
        return read_reply(s)[0]


def in_64(prefix):
    return f'{prefix}:' + ':'.join(f'{random.getrandbits(16):x}' for _ in range(4))


OWNER_64 = 'fd51:7e3a:1c2c:1'
FLOOD_64 = [in_64(ATTACK_PREFIX) for _ in range(300)]


# The owner's addresses: IPv4 ones, a /64 of its own, or the flood's /64.
def owner_ipv4(kind, i):
    return f'127.0.{5 + kind}.{1 + i}'


def owner_other_64(kind, i):
    return f'{OWNER_64}::{kind + 1:x}:{i + 1:x}'


def owner_in_flood_64(kind, i):
    return f'{ATTACK_PREFIX}:0:ffff:{kind + 1:x}:{i + 1:x}'


# name: the flood's sources, its requests at once (0: idle), the owner's
# addresses.
FLOODS = {
    'trickle_ipv4': ([f'127.0.0.{10 + i}' for i in range(9)] * 32, 8, owner_ipv4),
    'trickle_64': (FLOOD_64, 8, owner_ipv4),
    'trickle_single': ([f'127.0.{1 + i % 250}.1' for i in range(300)], 1, owner_ipv4),
    'trickle_64_owner_inside': (FLOOD_64, 8, owner_in_flood_64),
    'idle_ipv4': ([f'127.1.{i % 250}.1' for i in range(300)], 0, owner_ipv4),
    'idle_64': (FLOOD_64, 0, owner_other_64),
    'idle_64_owner_inside': (FLOOD_64, 0, owner_in_flood_64),
}


def run_trickle(name, port, pid, cookie, device):
    sources, pipelined, owner_at = FLOODS[name]
    inside = owner_at is owner_in_flood_64
    idle = host_figures(pid)
    stop = multiprocessing.Event()
    opened = multiprocessing.Value('l', 0)
    # Four processes of ten threads, so the flood's reading keeps pace.
    flood = idle_flood if pipelined == 0 else trickle_flood
    workers = [multiprocessing.Process(target=flood, args=(port, sources[i::4], pipelined, stop, opened)) for i in range(4)]
    tab = [tls_connect(port, owner_at(0, 0))]

    def tab_status():
        try:
            status, _ = ask(tab[0], '/api/auth/status', f'Cookie: {cookie}\r\n')
        except (OSError, ssl.SSLError, ValueError, IndexError):
            status = 0
        if status != 200:
            # Closed under it: the next try opens the tab again.
            tab[0].close()
            try:
                tab[0] = tls_connect(port, owner_at(0, 0))
            except (OSError, ssl.SSLError):
                pass
        return status == 200

    # With `known`, as the owner's known browser (its device cookie).
    def login(i, known=False):
        body = json.dumps({'username': 'admin', 'password': PASSWORD}).encode()
        headers = f'Cookie: {device}\r\n' if known else ''
        return status_from(port, owner_at(4 if known else 1, i), 'POST', '/api/auth/login', body, headers) == 200

    def page_load(i, known=False):
        with tls_connect(port, owner_at(5 if known else 2, i)) as s:
            headers = f'Cookie: {device}\r\n' if known else ''
            page = ask(s, '/', headers)
            script = ask(s, '/assets/index.js', headers)
        return page == (200, PAGE) and script[0] == 200 and len(script[1]) == SCRIPT_BYTES

    def fresh(i, known=False):
        headers = f'Cookie: {device}\r\n' if known else ''
        return status_from(port, owner_at(6 if known else 3, i), 'GET', '/api/auth/status', headers=headers) == 200

    for worker in workers:
        worker.start()
    deadline = time.monotonic() + 30
    while opened.value < len(sources) and time.monotonic() < deadline:
        time.sleep(0.5)
        timed(tab_status)
    # The first replies moving, every place taken.
    for _ in range(4):
        time.sleep(0.5)
        timed(tab_status)
    peak_fd, peak_rss = idle
    kinds = ['tab', 'login', 'page_load', 'fresh'] + (['known_login', 'known_page_load', 'known_fresh'] if inside else [])
    tries = {k: [] for k in kinds}
    for i in range(52):
        tries['tab'].append(timed(tab_status))
        tries['login'].append(timed(lambda: login(i)))
        tries['page_load'].append(timed(lambda: page_load(i)))
        if inside:
            tries['known_login'].append(timed(lambda: login(i, True)))
            tries['known_page_load'].append(timed(lambda: page_load(i, True)))
        if i % 13 in (0, 3, 6, 9, 12):
            tries['fresh'].append(timed(lambda: fresh(i)))
            if inside:
                tries['known_fresh'].append(timed(lambda: fresh(i, True)))
        fd, rss = host_figures(pid)
        peak_fd, peak_rss = max(peak_fd, fd), max(peak_rss, rss)
    stop.set()
    for worker in workers:
        worker.join(60)
    tab[0].close()
    return {'flood': name, 'owner_inside_the_flood_64': inside, 'connections': len(sources), 'connections_opened': opened.value,
            **{k: summary(v) for k, v in tries.items()},
            'idle_descriptors': idle[0], 'peak_descriptors': peak_fd, 'idle_rss_kib': idle[1], 'peak_rss_kib': peak_rss}


def trickle_goals(runs):
    """48 of 52 and 19 of 20 where the owner is not in the flood's /64;
    inside it, the known browser's and the tab's."""
    def met(r, kinds, fresh):
        return all(r[k]['answered'] >= 48 for k in kinds) and r[fresh]['answered'] >= 19
    return all(met(r, ('tab', 'known_login', 'known_page_load'), 'known_fresh') if r['owner_inside_the_flood_64']
               else met(r, ('tab', 'login', 'page_load'), 'fresh') for r in runs)


def measure(binary, network, only=None, only_flood=None):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # The GameStream servers' caps at their largest (512 each).
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 4096), hard), hard))
    pages = tempfile.mkdtemp(prefix='quillmere-pages-')
    os.makedirs(os.path.join(pages, 'assets'))
    with open(os.path.join(pages, 'index.html'), 'w') as f:
        f.write('<!doctype html><script src=/assets/index.js></script>')
    with open(os.path.join(pages, 'assets', 'index.js'), 'w') as f:
        f.write('j' * 105 * 1024)
    os.environ['QUILLMERE_WEB_ROOT'] = pages + '/'
    base = free_base_port()
    host, folder = start_host(binary, base, desktop=False)
    figures = {'network': network, 'runs': []}
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                socket.create_connection(('127.0.0.1', base), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        body = json.dumps({'newUsername': 'admin', 'newPassword': PASSWORD, 'confirmNewPassword': PASSWORD}).encode()
        figures['set_up'] = request(base + 1, 'POST', '/api/password', body)[0]
        time.sleep(1)
        for name, target in (('drain', drain_flood), ('unread', unread_flood)):
            if only in (None, name):
                figures['runs'].append(run_flood(name, target, base, host.pid))
                time.sleep(6)
        figures['host_alive'] = host.poll() is None
    finally:
        stop_host(host, folder)
    if only in (None, 'trickle') and not network.startswith('network namespace'):
        figures['trickle'] = 'not run: the /64 flood needs a network namespace (root)'
    elif only in (None, 'trickle'):
        # Dual stack, for the /64 flood the namespace routes to its loopback.
        base = free_base_port()
        host, folder = start_host(binary, base, bind='::', family='both', desktop=False)
        try:
            body = json.dumps({'newUsername': 'admin', 'newPassword': PASSWORD, 'confirmNewPassword': PASSWORD}).encode()
            request(base + 1, 'POST', '/api/password', body)
            body = json.dumps({'username': 'admin', 'password': PASSWORD}).encode()
            _, head, _, _ = request(base + 1, 'POST', '/api/auth/login', body)
            cookies = {}
            for line in head.split('\r\n'):
                if line.lower().startswith('set-cookie:'):
                    pair = line.split(':', 1)[1].strip().split(';')[0]
                    cookies[pair.split('=', 1)[0]] = pair
            cookie, device = cookies['__Host-veltra_session'], cookies['__Host-veltra_device']
            figures['trickle'] = []
            for name in FLOODS:
                if only_flood in (None, name):
                    figures['trickle'].append(run_trickle(name, base + 1, host.pid, cookie, device))
                time.sleep(6)
            figures['trickle_goals_met'] = trickle_goals(figures['trickle'])
            figures['host_alive'] = figures['host_alive'] and host.poll() is None
        finally:
            stop_host(host, folder)
    return figures



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--binary', default='build/quillmere')
    parser.add_argument('--only', choices=['drain', 'unread', 'trickle'])
    parser.add_argument('--flood', choices=list(FLOODS), help='with --only trickle: this flood alone')
    parser.add_argument('--inside', default='', help=argparse.SUPPRESS)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if args.inside:
        figures = measure(binary, args.inside, args.only, args.flood)
    elif os.geteuid() == 0:
        name = f'qm-bench-{os.getpid()}'
        subprocess.run(['ip', 'netns', 'add', name], check=True)
        try:
            subprocess.run(['ip', '-n', name, 'link', 'set', 'lo', 'up', 'mtu', '1500'], check=True)
            for prefix in (ATTACK_PREFIX, OWNER_64):
                subprocess.run(['ip', '-n', name, '-6', 'route', 'add', 'local', prefix + '::/64', 'dev', 'lo'], check=True)
            inner = subprocess.run(['ip', 'netns', 'exec', name, sys.executable, os.path.abspath(__file__), '--binary', binary,
                                    '--inside', 'network namespace, loopback MTU 1500'] + (['--only', args.only] if args.only else [])
                                   + (['--flood', args.flood] if args.flood else []),
                                   stdout=subprocess.PIPE, text=True)
        finally:
            subprocess.run(['ip', 'netns', 'delete', name])
        sys.stdout.write(inner.stdout)
        return inner.returncode
    else:
        figures = measure(binary, 'the machine\'s loopback (not root: no namespace)', args.only)
    print(json.dumps(figures, indent=2))
    return 0 if figures['host_alive'] and figures.get('trickle_goals_met', True) else 1


if __name__ == '__main__':
    raise SystemExit(main())
