#!/usr/bin/env python3
# Figures of two floods of answers that never finish, on a host it starts
# itself (loopback only, a private configuration folder, no capabilities):
#   drain  - 512 connections to the GameStream base port from 16 loopback
#            addresses (32 each), each asking /serverinfo and keeping its
#            end open 2.1 s after the host's close, then opened again;
#   unread - 288 TLS connections to the console from 9 addresses (32 each),
#            each pipelining eight requests for a 105 kB script served
#            without login and reading nothing, then a new one per address
#            every 100 ms, none closed at this end while the flood lasts.
# As root everything runs in a network namespace of its own whose loopback
# has a LAN's MTU (1500), so the kernel queues what a LAN would; otherwise
# on the machine's loopback (the output says which). Under each flood, 20
# tries of the owner (a new console connection's GET /api/auth/status, a
# login every fifth try) and of a client (a plain /serverinfo from a new
# address): how many were answered and in what time (median, worst), and
# the host's descriptors and resident memory, idle and at their peak.
# Prints one JSON document; exit status 1 when the host ended.
#
#   python3 bench/reply_floods.py --binary build/quillmere
import argparse
import collections
import json
import multiprocessing
import os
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


def measure(binary, network):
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
            figures['runs'].append(run_flood(name, target, base, host.pid))
            time.sleep(6)
        figures['host_alive'] = host.poll() is None
    finally:
        stop_host(host, folder)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--binary', default='build/quillmere')
    parser.add_argument('--inside', default='', help=argparse.SUPPRESS)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if args.inside:
        figures = measure(binary, args.inside)
    elif os.geteuid() == 0:
        name = f'qm-bench-{os.getpid()}'
        subprocess.run(['ip', 'netns', 'add', name], check=True)
        try:
            subprocess.run(['ip', '-n', name, 'link', 'set', 'lo', 'up', 'mtu', '1500'], check=True)
            inner = subprocess.run(['ip', 'netns', 'exec', name, sys.executable, os.path.abspath(__file__), '--binary', binary,
                                    '--inside', 'network namespace, loopback MTU 1500'], stdout=subprocess.PIPE, text=True)
        finally:
            subprocess.run(['ip', 'netns', 'delete', name])
        sys.stdout.write(inner.stdout)
        return inner.returncode
    else:
        figures = measure(binary, 'the machine\'s loopback (not root: no namespace)')
    print(json.dumps(figures, indent=2))
    return 0 if figures['host_alive'] else 1


if __name__ == '__main__':
    raise SystemExit(main())
