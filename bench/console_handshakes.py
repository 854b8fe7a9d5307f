#!/usr/bin/env python3
# The console's full TLS handshakes per second on one core, beside what the
# TLS library itself manages with the same certificate and key on that core:
#   host      - the built host (no capabilities, a private configuration
#               folder, loopback only, no display), every thread pinned to
#               one core; clients on other cores make new connections
#               without session resumption (`openssl s_time -new`: connect,
#               handshake, close) for a fixed time;
#   s_server  - `openssl s_server` on the same core with the host's own
#               certificate and key, under the same clients;
#   speed     - `openssl speed` on that core: the key's signature (RSA 2048)
#               and the key exchanges a handshake may use.
# The clients run twice: offering X25519 first (as browsers do), and P-384
# first (the costliest group the library accepts by default; a machine's
# system-wide OpenSSL settings may make it every client's first choice).
# Each server runs on the library's default groups and with its groups held
# to X25519 and P-256 (set through the library's configuration file). For
# each run and protocol (TLS 1.3, TLS 1.2): handshakes a second, the server's
# CPU time per handshake and its core's use, and what was negotiated. With
# --perf, where the host's time goes under the P-384 clients (by library,
# and the top symbols). Prints one JSON document.
#
#   python3 bench/console_handshakes.py --binary build/quillmere [--core 14] [--clients 4] [--seconds 5] [--perf]
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_limits import free_base_port, start_host, stop_host  # noqa: E402

TICKS = os.sysconf('SC_CLK_TCK')
PROTOCOLS = ('tls1_3', 'tls1_2')
CLIENT_GROUPS = {'x25519_first': 'X25519:P-256', 'p384_first': 'P-384:P-521:P-256:X25519'}
FAST_GROUPS = 'X25519:P-256'


def library_config(folder, name, groups):
    """An OpenSSL configuration file whose TLS defaults offer `groups`."""
    path = os.path.join(folder, f'{name}.cnf')
    with open(path, 'w') as f:
        f.write(f'openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n[tls]\nGroups = {groups}\n')
    return path


def cpu_seconds(pid):
    """User and system time of the whole process (all its threads)."""
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def pin(pid, core):
    subprocess.run(['taskset', '-a', '-cp', str(core), str(pid)], check=True, stdout=subprocess.DEVNULL)


def client_cores(server_core, count):
    cores = [c for c in sorted(os.sched_getaffinity(0)) if c != server_core]
    return [cores[i % len(cores)] for i in range(count)]


def negotiated(port, protocol, client_env):
    """What one handshake agrees on, as the library's client reports it."""
    out = subprocess.run(['openssl', 's_client', '-connect', f'127.0.0.1:{port}', f'-{protocol}'], input=b'', capture_output=True,
                         env=client_env, timeout=10).stdout.decode(errors='replace')
    found = {}
    for line in out.splitlines():
        line = line.strip()
        if line.startswith(('Peer signature type:', 'Server Temp Key:')):
            name, _, value = line.partition(':')
            found[name] = value.strip()
        elif line.startswith('New, '):
            found['Protocol and cipher'] = line[len('New, '):]
    return found


def handshakes(port, pid, core, protocol, clients, seconds, client_env):
    """Full handshakes a second from `clients` s_time processes, and the
    server's CPU time over the same window."""
    before = cpu_seconds(pid)
    start = time.monotonic()
    runs = [subprocess.Popen(['taskset', '-c', str(c), 'openssl', 's_time', '-connect', f'127.0.0.1:{port}', '-new', f'-{protocol}',
                              '-time', str(seconds)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=client_env)
            for c in client_cores(core, clients)]
    done = 0
    for run in runs:
        out = run.communicate(timeout=seconds + 60)[0].decode(errors='replace')
        found = re.search(r'(\d+) connections in [\d.]+s', out)
        done += int(found.group(1)) if found else 0
    took = time.monotonic() - start
    used = cpu_seconds(pid) - before
    return {'protocol': protocol, 'handshakes': done, 'per_second': round(done / took, 1),
            'cpu_ms_per_handshake': round(used * 1000 / done, 3) if done else None, 'core_use': round(used / took, 2)}


def runs(port, pid, core, clients, seconds, client_envs):
    rows = []
    for name, env in client_envs.items():
        for protocol in PROTOCOLS:
            row = handshakes(port, pid, core, protocol, clients, seconds, env)
            rows.append(dict(row, clients_offer=name, negotiated=negotiated(port, protocol, env)))
            time.sleep(1)
    return rows


def perf_profile(pid, seconds, folder):
    """Shares of the host's samples by library, and its top symbols."""
    data = os.path.join(folder, 'perf.data')
    subprocess.run(['perf', 'record', '-q', '-F', '1999', '-g', '-p', str(pid), '-o', data, '--', 'sleep', str(seconds)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=seconds + 60)

    def report(*sort):
        out = subprocess.run(['perf', 'report', '-i', data, '--stdio', '--no-children', '-g', 'none', '--percent-limit', '0.7',
                              '--sort', ','.join(sort)], capture_output=True, timeout=120).stdout.decode(errors='replace')
        rows = []
        for line in out.splitlines():
            found = re.match(r'\s*([\d.]+)%\s+(.*\S)', line)
            if found:
                rows.append([float(found.group(1))] + re.split(r'\s{2,}', found.group(2)))
        return rows

    return {'by_library': report('dso'), 'top_symbols': report('dso', 'sym')[:25]}


def host_runs(args, client_envs, server_env, keep, profile):
    base = free_base_port()
    host, folder = start_host(os.path.abspath(args.binary), base, desktop=False, extra_env=server_env)
    try:
        port = base + 1
        pin(host.pid, args.core)
        found = {name: os.path.join(root, name) for root, _, names in os.walk(folder) for name in names if name in ('cacert.pem', 'cakey.pem')}
        identity = (shutil.copy(found['cacert.pem'], keep), shutil.copy(found['cakey.pem'], keep))
        time.sleep(1)
        figures = {'runs': runs(port, host.pid, args.core, args.clients, args.seconds, client_envs)}
        if profile:
            # The P-384 clients' TLS 1.3 load again, profiled.
            here = os.path.dirname(os.path.abspath(__file__))
            load = subprocess.Popen([sys.executable, '-c', 'import json, sys; sys.path.insert(0, sys.argv[1]); import console_handshakes as h; '
                                     'h.handshakes(*map(int, sys.argv[2:5]), "tls1_3", int(sys.argv[5]), int(sys.argv[6]) + 2, '
                                     'json.loads(sys.argv[7]))', here, str(port), str(host.pid), str(args.core), str(args.clients),
                                     str(args.seconds), json.dumps(client_envs['p384_first'])])
            time.sleep(1)
            figures['profile'] = perf_profile(host.pid, args.seconds, keep)
            load.wait()
        figures['host_alive'] = host.poll() is None
        return figures, identity
    finally:
        stop_host(host, folder)


def s_server_runs(args, client_envs, identity, groups):
    port = free_base_port()
    argv = ['taskset', '-c', str(args.core), 'openssl', 's_server', '-quiet', '-accept', str(port), '-cert', identity[0], '-key', identity[1]]
    if groups:
        argv += ['-groups', groups]
    server = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, OPENSSL_CONF='/dev/null'))
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(('127.0.0.1', port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)
        return runs(port, server.pid, args.core, args.clients, args.seconds, client_envs)
    finally:
        server.kill()
        server.wait()


def speed(core, algorithms, seconds=2):
    out = subprocess.run(['taskset', '-c', str(core), 'openssl', 'speed', '-seconds', str(seconds)] + algorithms, capture_output=True,
                         timeout=300).stdout.decode(errors='replace')
    return [line.strip() for line in out.splitlines() if re.match(r'\s*(rsa|\d+ bits)', line)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--binary', default='build/quillmere')
    parser.add_argument('--core', type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument('--clients', type=int, default=4)
    parser.add_argument('--seconds', type=int, default=5)
    parser.add_argument('--perf', action='store_true')
    args = parser.parse_args()
    figures = {'core': args.core, 'clients': args.clients, 'seconds': args.seconds, 'load_average_before': os.getloadavg()}
    keep = tempfile.mkdtemp(prefix='quillmere-handshakes-')
    try:
        client_envs = {name: dict(os.environ, OPENSSL_CONF=library_config(keep, name, groups)) for name, groups in CLIENT_GROUPS.items()}
        # The host with the library's default groups, whatever this
        # machine's settings say, and with its groups held to fast ones.
        defaults = {'OPENSSL_CONF': '/dev/null'}
        figures['host'], identity = host_runs(args, client_envs, defaults, keep, args.perf)
        fast = {'OPENSSL_CONF': library_config(keep, 'server_fast', FAST_GROUPS)}
        figures['host_fast_groups'], _ = host_runs(args, client_envs, fast, keep, False)
        figures['s_server'] = s_server_runs(args, client_envs, identity, None)
        figures['s_server_fast_groups'] = s_server_runs(args, client_envs, identity, FAST_GROUPS)
        figures['speed'] = speed(args.core, ['rsa2048', 'ecdhx25519', 'ecdhp256', 'ecdhp384', 'ecdhp521'])
    finally:
        shutil.rmtree(keep, ignore_errors=True)
    figures['load_average_after'] = os.getloadavg()
    print(json.dumps(figures, indent=2))
    return 0


if __name__ == '__main__':
    raise SystemExit(main())
