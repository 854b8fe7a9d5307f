#!/usr/bin/env python3
# The console's figures under floods from many addresses, on a host it
# starts itself (loopback only, a private configuration folder, no
# capabilities):
#   csrf tokens - the host's resident memory before and after 30,000
#                 GET /api/csrf-token without credentials, each with an
#                 Authorization header of its own (8 kB), and their rate;
#   login flood - 40 threads sending failed logins (POST /api/auth/login,
#                 or GET /api/apps with a wrong Basic pair) from 250 IPv4
#                 loopback addresses, or from fresh addresses of one IPv6
#                 /64 (in a network namespace the script makes, the host
#                 started inside it); meanwhile ten logins of the owner,
#                 each from an address never seen before, retried after a
#                 second while refused, for at most 10 s (goal: 9 of 10 in);
#   neighbour   - the same 40 threads from fresh addresses of the owner's
#                 own /64, failed logins under made-up names and the
#                 owner's; the owner logs in from other addresses of it,
#                 ten times with the device cookie of an earlier login (goal:
#                 9 of 10 in) and ten times without (no goal: its /64's
#                 guesses at its name may block it, as they must).
# Prints one JSON document; exit status 1 when a goal is missed.
#
#   python3 bench/console_floods.py --binary build/quillmere [--only csrf|ipv4|ipv6|neighbour]
import argparse
import base64
import json
import os
import random
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_limits import CTX, free_base_port, rss_kib, start_host, stop_host  # noqa: E402

IPV6_FREEBIND = getattr(socket, 'IPV6_FREEBIND', 78)
ATTACK_PREFIX = 'fd51:7e3a:1c2b:9d00'
OWNER_PREFIX = 'fd51:7e3a:1c2b:9e00'


def connect(port, source, host, timeout=10):
    family = socket.AF_INET6 if ':' in host else socket.AF_INET
    raw = socket.socket(family, socket.SOCK_STREAM)
    raw.settimeout(timeout)
    if family == socket.AF_INET6:
        raw.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
    raw.bind((source, 0))
    raw.connect((host, port))
    return CTX.wrap_socket(raw, server_hostname='localhost')


def exchange(s, method, path, body=b'', headers=None, close=True):
    """Status and headers text of one request on the connection."""
    lines = [f'{method} {path} HTTP/1.1', 'Host: localhost', f'Content-Length: {len(body)}']
    if close:
        lines.append('Connection: close')
    if body:
        lines.append('Content-Type: application/json')
    lines += [f'{k}: {v}' for k, v in (headers or {}).items()]
    s.sendall(('\r\n'.join(lines) + '\r\n\r\n').encode() + body)
    data = b''
    while b'\r\n\r\n' not in data:
        more = s.recv(65536)
        if not more:
            break
        data += more
    head, _, rest = data.partition(b'\r\n\r\n')
    status = int(head.split(b' ')[1]) if head.startswith(b'HTTP/') else 0
    length = 0
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value.strip())
    while len(rest) < length:
        more = s.recv(65536)
        if not more:
            break
        rest += more
    return status, head.decode(errors='replace')


def request(port, method, path, body=b'', headers=None, source='127.0.0.1', host='127.0.0.1'):
    with connect(port, source, host) as s:
        return exchange(s, method, path, body, headers)


# Each token request's header, of the size a head may have at most (16 kB)
# and less: the old table kept every one whole for an hour.
PAD = 'x' * 8000


def csrf_tokens(port, pid, count=30000, threads=4):
    time.sleep(1)
    before = rss_kib(pid)
    done = [0]
    lock = threading.Lock()

    def client(t):
        s = None
        for i in range(t, count, threads):
            for _ in range(3):
                try:
                    if s is None:
                        s = connect(port, '127.0.0.1', '127.0.0.1')
                    status, _ = exchange(s, 'GET', '/api/csrf-token', headers={'Authorization': f'Bearer {i}-' + PAD}, close=False)
                    if status == 200:
                        with lock:
                            done[0] += 1
                        break
                except (OSError, ssl.SSLError):
                    pass
                s = None
        if s:
            s.close()

    start = time.monotonic()
    workers = [threading.Thread(target=client, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    took = time.monotonic() - start
    after = rss_kib(pid)
    time.sleep(2)
    return {'requests': count, 'answered_200': done[0], 'per_second': round(done[0] / took), 'rss_before_kib': before, 'rss_after_kib': after,
            'rss_settled_kib': rss_kib(pid), 'over_before_mib': round((after - before) / 1024, 1)}


def basic(pair):
    return 'Basic ' + base64.b64encode(pair.encode()).decode()


def flood(port, host, attack_address, owner_address, kind, password, threads=40, tries=10, limit=10.0, names=('admin',), owner_headers=None):
    stop = threading.Event()
    outcomes = {}
    lock = threading.Lock()
    counter = [0]

    def attacker(t):
        while not stop.is_set():
            with lock:
                counter[0] += 1
                n = counter[0]
            try:
                if kind == 'login':
                    body = json.dumps({'username': names[n % len(names)], 'password': f'wrong-{n}'}).encode()
                    status, _ = request(port, 'POST', '/api/auth/login', body, source=attack_address(n), host=host)
                else:
                    status, _ = request(port, 'GET', '/api/apps', headers={'Authorization': basic(f'admin:wrong-{n}')}, source=attack_address(n), host=host)
            except (OSError, ssl.SSLError):
                status = -1
            with lock:
                outcomes[status] = outcomes.get(status, 0) + 1

    attackers = [threading.Thread(target=attacker, args=(t,), daemon=True) for t in range(threads)]
    for a in attackers:
        a.start()
    time.sleep(3)
    logins = []
    for k in range(tries):
        source = owner_address(k)
        start = time.monotonic()
        attempts = []
        ok = False
        while time.monotonic() - start < limit:
            try:
                if kind == 'login':
                    body = json.dumps({'username': 'admin', 'password': password}).encode()
                    status, _ = request(port, 'POST', '/api/auth/login', body, headers=owner_headers, source=source, host=host)
                else:
                    # A case of the name not verified before: the console
                    # remembers verified pairs, and a known one needs no
                    # place in the password lane.
                    name = ''.join(c.upper() if (k + 1) >> i & 1 else c for i, c in enumerate('admin'))
                    status, _ = request(port, 'GET', '/api/apps', headers={'Authorization': basic(f'{name}:{password}')}, source=source, host=host)
            except (OSError, ssl.SSLError):
                status = -1
            attempts.append(status)
            if status == 200:
                ok = True
                break
            time.sleep(1)
        took = time.monotonic() - start
        logins.append({'from': source, 'ok': ok and took <= limit, 'seconds': round(took, 2), 'attempts': attempts})
    stop.set()
    for a in attackers:
        a.join(30)
    times = sorted(l['seconds'] for l in logins if l['ok'])
    return {'kind': kind, 'attack_answers': outcomes, 'owner_in': sum(l['ok'] for l in logins), 'owner_tries': tries,
            'owner_first_attempt': sum(l['ok'] and len(l['attempts']) == 1 for l in logins),
            'owner_median_s': times[len(times) // 2] if times else None, 'owner_max_s': times[-1] if times else None, 'owner_logins': logins}


def neighbour_flood(port):
    """The owner's logins from its own /64 while a neighbour there floods,
    with the device cookie of an earlier login and without."""
    fresh = lambda *_: ATTACK_PREFIX + ':' + ':'.join(f'{random.getrandbits(16):x}' for _ in range(4))
    body = json.dumps({'username': 'admin', 'password': 'pw-12345'}).encode()
    status, head = request(port, 'POST', '/api/auth/login', body, source=fresh(), host='::1')
    assert status == 200, head
    device = next(line.split(':', 1)[1].strip().split(';')[0] for line in head.split('\r\n') if line.startswith('Set-Cookie: __Host-veltra_device='))
    names = ('root', 'user', 'guest', 'pi', 'admin')
    return {label: flood(port, '::1', fresh, fresh, 'login', 'pw-12345', names=names, owner_headers=headers)
            for label, headers in (('with_device', {'Cookie': device}), ('without_device', {}))}


def run_host(binary, bind, family):
    base = free_base_port()
    host, folder = start_host(binary, base, bind=bind, family=family)
    port = base + 1
    connect_host = '::1' if family == 'both' else '127.0.0.1'
    creds = json.dumps({'newUsername': 'admin', 'newPassword': 'pw-12345', 'confirmNewPassword': 'pw-12345'}).encode()
    status, head = request(port, 'POST', '/api/password', creds, source=connect_host, host=connect_host)
    assert status == 200, head
    return host, folder, port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--binary', default='build/quillmere')
    parser.add_argument('--only', choices=['csrf', 'ipv4', 'ipv6', 'neighbour'])
    parser.add_argument('--inside', choices=['ipv6', 'neighbour'], help=argparse.SUPPRESS)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    figures = {}
    if args.inside:
        # In the namespace: the host on ::1, the flood from one /64.
        host, folder, port = run_host(binary, '::1', 'both')
        try:
            if args.inside == 'neighbour':
                figures['neighbour'] = neighbour_flood(port)
            for kind in ('login', 'basic') if args.inside == 'ipv6' else ():
                # Every attempt from an address of its own.
                figures[f'ipv6_{kind}'] = flood(port, '::1', lambda n: ATTACK_PREFIX + ':' + ':'.join(f'{random.getrandbits(16):x}' for _ in range(4)),
                                                lambda k: f'{OWNER_PREFIX}::{k + 1 + (0x100 if kind == "basic" else 0):x}', kind, 'pw-12345')
        finally:
            stop_host(host, folder)
        print(json.dumps(figures))
        return 0
    if args.only in (None, 'csrf', 'ipv4'):
        host, folder, port = run_host(binary, '127.0.0.1', 'ipv4')
        try:
            if args.only in (None, 'csrf'):
                figures['csrf_tokens'] = csrf_tokens(port, host.pid)
            if args.only in (None, 'ipv4'):
                for kind in ('login', 'basic'):
                    figures[f'ipv4_{kind}'] = flood(port, '127.0.0.1', lambda n: f'127.0.{1 + n % 250}.1',
                                                    lambda k: f'127.0.{251 + (kind == "basic")}.{k + 1}', kind, 'pw-12345')
            figures['host_alive'] = host.poll() is None
        finally:
            stop_host(host, folder)
    for inside in ('ipv6', 'neighbour'):
        if args.only not in (None, inside):
            continue
        ns = f'qm-floods-{os.getpid()}'
        subprocess.run(['ip', 'netns', 'add', ns], check=True)
        try:
            for step in (['link', 'set', 'lo', 'up'], ['-6', 'route', 'add', 'local', ATTACK_PREFIX + '::/64', 'dev', 'lo'],
                         ['-6', 'route', 'add', 'local', OWNER_PREFIX + '::/64', 'dev', 'lo']):
                subprocess.run(['ip', '-n', ns] + step, check=True)
            out = subprocess.run(['ip', 'netns', 'exec', ns, sys.executable, os.path.abspath(__file__), '--binary', binary, '--inside', inside],
                                 check=True, stdout=subprocess.PIPE, text=True).stdout
            figures.update(json.loads(out.strip().splitlines()[-1]))
        finally:
            subprocess.run(['ip', 'netns', 'delete', ns])
    goals = all(f['owner_in'] >= 9 for k, f in figures.items() if k.startswith('ipv'))
    if 'neighbour' in figures:
        goals = goals and figures['neighbour']['with_device']['owner_in'] >= 9
    if 'csrf_tokens' in figures:
        goals = goals and figures['csrf_tokens']['over_before_mib'] < 20
    figures['goals_met'] = goals
    print(json.dumps(figures, indent=2))
    return 0 if goals else 1


if __name__ == '__main__':
    raise SystemExit(main())
