#!/usr/bin/env python3
# The console's figures against peers without credentials, on a host it
# starts itself (loopback only, a private configuration folder, no
# capabilities):
#   held connections - the host's resident memory idle, then with 300 and
#                      with 1,000 TLS connections from 20 loopback addresses,
#                      each with a head announcing a 4 MB upload and 2 MB of
#                      it sent ("upload"), or with 8 kB of a head that never
#                      ends ("head"), all held open (goal: under 100 MB over
#                      idle);
#   failed logins    - 200 failed logins from 10 addresses (20 each, 10 at a
#                      time), and meanwhile a logged-in GET /api/auth/status
#                      in a loop (its p50/p99/max, goal p99 <= 100 ms) and
#                      six real logins, from the administrator's address and
#                      from new ones (time to the first byte, goal <= 1 s).
# Prints one JSON document; exit status 1 when a goal is missed.
#
#   python3 bench/console_limits.py --binary build/quillmere
import argparse
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time


def free_base_port():
    # Five below and up to twenty above the base are the host's.
    for _ in range(200):
        with socket.socket() as s:
            s.bind(('127.0.0.1', 0))
            port = s.getsockname()[1]
        if 10000 < port < 60000:
            return port
    raise RuntimeError('no free port')


def context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


CTX = context()


def connect(port, source='127.0.0.1', timeout=10):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.settimeout(timeout)
    raw.bind((source, 0))
    raw.connect(('127.0.0.1', port))
    return CTX.wrap_socket(raw, server_hostname='localhost')


def request(port, method, path, body=b'', headers=None, source='127.0.0.1'):
    """Status, headers text, body and the seconds to the first byte."""
    headers = dict(headers or {})
    lines = [f'{method} {path} HTTP/1.1', 'Host: localhost', 'Connection: close', f'Content-Length: {len(body)}']
    if body:
        headers.setdefault('Content-Type', 'application/json')
    lines += [f'{k}: {v}' for k, v in headers.items()]
    with connect(port, source) as s:
        start = time.monotonic()
        s.sendall(('\r\n'.join(lines) + '\r\n\r\n').encode() + body)
        data = s.recv(65536)
        first = time.monotonic() - start
        while True:
            try:
                more = s.recv(65536)
            except (ssl.SSLError, OSError):
                break
            if not more:
                break
            data += more
    head, _, rest = data.partition(b'\r\n\r\n')
    status = int(head.split(b' ')[1]) if head.startswith(b'HTTP/') else 0
    return status, head.decode(errors='replace'), rest, first


def rss_kib(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def start_host(binary, base, bind='127.0.0.1', family='ipv4', desktop=True, extra_env=None):
    folder = tempfile.mkdtemp(prefix='quillmere-limits-')
    # The application list where the host reads it (the configuration
    # folder's "quillmere"), empty.
    os.makedirs(os.path.join(folder, 'quillmere'))
    with open(os.path.join(folder, 'quillmere', 'apps.json'), 'w') as f:
        f.write('{"version": 2, "apps": []}')
    argv = [binary, 'update_api_url=https://127.0.0.1:9', 'steam_store_asset_url=https://127.0.0.1:9', f'port={base}',
            f'bind_address={bind}', f'address_family={family}', 'system_tray=false', 'min_log_level=3']
    if shutil.which('setpriv') and os.geteuid() == 0:
        argv = ['setpriv', '--inh-caps=-all', '--ambient-caps=-all', '--bounding-set=-all',
                '--securebits=+noroot,+noroot_locked,+no_setuid_fixup,+no_setuid_fixup_locked', '--'] + argv
    env = dict(os.environ, CONFIGURATION_DIRECTORY=folder, HOME=os.path.join(folder, 'home'), **(extra_env or {}))
    env.pop('XDG_DATA_HOME', None)
    if not desktop:
        # No display to probe and capture: the figures are the servers' alone.
        env.pop('DISPLAY', None)
        env.pop('WAYLAND_DISPLAY', None)
    out = open(os.path.join(folder, 'stdout'), 'w')
    host = subprocess.Popen(argv, cwd=folder, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((bind, base + 1), timeout=1):
                return host, folder
        except OSError:
            time.sleep(0.1)
    host.kill()
    raise RuntimeError('the host did not start')


def stop_host(host, folder):
    os.killpg(host.pid, signal.SIGTERM)
    try:
        host.wait(20)
    except subprocess.TimeoutExpired:
        os.killpg(host.pid, signal.SIGKILL)
    shutil.rmtree(folder, ignore_errors=True)


def held_connections(port, pid, count, shape, sources=20):
    idle = rss_kib(pid)
    if shape == 'upload':
        head = b'POST /api/covers/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: image/png\r\nContent-Length: 4194304\r\n\r\n'
        chunk = b'x' * (2 * 1024 * 1024)
    else:
        # A head that never ends, as a slow client's.
        head = b'POST /api/covers/upload HTTP/1.1\r\nHost: localhost\r\n'
        chunk = b'X-Pad: ' + b'p' * 8000 + b'\r\n'
    held = []
    peak = idle
    refused = 0
    for i in range(count):
        try:
            s = connect(port, f'127.0.0.{10 + i % sources}', timeout=5)
            s.sendall(head)
            s.sendall(chunk)
            held.append(s)
        except (OSError, ssl.SSLError):
            refused += 1
        if i % 50 == 49:
            peak = max(peak, rss_kib(pid))
    peak = max(peak, rss_kib(pid))
    for s in held:
        try:
            s.close()
        except OSError:
            pass
    return {'shape': shape, 'connections': count, 'idle_kib': idle, 'peak_kib': peak, 'over_idle_mib': round((peak - idle) / 1024, 1),
            'ended_by_the_host_while_sending': refused}


def failed_login_load(port, cookie, password):
    stop = threading.Event()
    done = threading.Event()
    outcomes = {}
    lock = threading.Lock()

    def attacker(a):
        for i in range(20):
            try:
                status, _, _, _ = request(port, 'POST', '/api/auth/login', json.dumps({'username': f'admin{i % 4}', 'password': 'wrong'}).encode(),
                                          source=f'127.0.0.{100 + a}')
            except (OSError, ssl.SSLError):
                status = -1
            with lock:
                outcomes[status] = outcomes.get(status, 0) + 1

    attackers = [threading.Thread(target=attacker, args=(a,)) for a in range(10)]
    for t in attackers:
        t.start()

    status_ms = []

    def poll():
        while not done.is_set():
            start = time.monotonic()
            status, _, _, _ = request(port, 'GET', '/api/auth/status', headers={'Cookie': cookie})
            if status == 200:
                status_ms.append((time.monotonic() - start) * 1000)
            time.sleep(0.02)

    poller = threading.Thread(target=poll)
    poller.start()
    logins = []
    time.sleep(1)
    # The administrator's own address (it logged in before), then new
    # addresses; the first login after the password change hashes.
    for k in range(6):
        source = '127.0.0.1' if k % 2 == 0 else f'127.0.0.{200 + k}'
        status, _, _, first = request(port, 'POST', '/api/auth/login', json.dumps({'username': 'admin', 'password': password}).encode(),
                                      source=source)
        logins.append({'from': source, 'status': status, 'first_byte_ms': round(first * 1000, 1)})
        time.sleep(0.5)
    for t in attackers:
        t.join()
    done.set()
    poller.join()
    status_ms.sort()

    def pct(p):
        return round(status_ms[min(len(status_ms) - 1, int(len(status_ms) * p))], 1) if status_ms else None

    return {'failed_login_answers': outcomes, 'status_samples': len(status_ms), 'status_p50_ms': pct(0.50), 'status_p99_ms': pct(0.99),
            'status_max_ms': round(status_ms[-1], 1) if status_ms else None, 'real_logins': logins}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--binary', default='build/quillmere')
    args = parser.parse_args()
    base = free_base_port()
    host, folder = start_host(os.path.abspath(args.binary), base)
    port = base + 1
    try:
        creds = json.dumps({'newUsername': 'admin', 'newPassword': 'pw-12345', 'confirmNewPassword': 'pw-12345'}).encode()
        assert request(port, 'POST', '/api/password', creds)[0] == 200
        status, head, _, _ = request(port, 'POST', '/api/auth/login', json.dumps({'username': 'admin', 'password': 'pw-12345'}).encode())
        assert status == 200, head
        cookie = next(line.split(':', 1)[1].strip().split(';')[0] for line in head.split('\r\n')
                      if line.lower().startswith('set-cookie:') and '__Host-veltra_session=' in line)
        time.sleep(1)
        figures = {'held': []}
        for shape in ('upload', 'head'):
            for n in (300, 1000):
                figures['held'].append(held_connections(port, host.pid, n, shape))
                time.sleep(6)
        time.sleep(6)
        # A new password: no login is remembered as verified.
        change = json.dumps({'currentUsername': 'admin', 'currentPassword': 'pw-12345', 'newPassword': 'pw-67890',
                             'confirmNewPassword': 'pw-67890'}).encode()
        assert request(port, 'POST', '/api/password', change, headers={'Cookie': cookie})[0] == 200
        figures['failed_logins'] = failed_login_load(port, cookie, 'pw-67890')
        figures['host_alive'] = host.poll() is None
    finally:
        stop_host(host, folder)
    goals = all(h['over_idle_mib'] < 100 for h in figures['held'])
    goals = goals and (figures['failed_logins']['status_p99_ms'] or 1e9) <= 100
    goals = goals and all(l['status'] == 200 and l['first_byte_ms'] <= 1000 for l in figures['failed_logins']['real_logins'])
    figures['goals_met'] = goals
    print(json.dumps(figures, indent=2))
    return 0 if goals else 1


if __name__ == '__main__':
    raise SystemExit(main())
