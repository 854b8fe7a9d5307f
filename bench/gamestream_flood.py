#!/usr/bin/env python3
# The GameStream base port's figures against peers that hold connections, on
# a host it starts itself (loopback only, a private configuration folder, no
# capabilities): for 5,000 and for 20,000 connections from 200 loopback
# addresses (half of them idle, half with a /pair head that announces a body
# and sends 100 bytes of it), held by two processes that open again every
# connection the host closes, the host's descriptors and resident memory at
# their peak, and meanwhile the time to an answer of a newcomer's
# /serverinfo on the base port, of the console (its refusal of a request
# without credentials) and of a TCP connect to the RTSP port.
# Prints one JSON document; exit status 1 when the host ended.
#
#   python3 bench/gamestream_flood.py --binary build/quillmere
import argparse
import json
import multiprocessing
import os
import resource
import selectors
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_limits import free_base_port, rss_kib, start_host, stop_host  # noqa: E402


def start_serving_host(binary, base):
    host, folder = start_host(binary, base, desktop=False)
    # start_host waits for the console; the GameStream and RTSP ports may come later.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            for port in (base, base + 21):
                socket.create_connection(('127.0.0.1', port), timeout=1).close()
            return host, folder
        except OSError:
            time.sleep(0.1)
    stop_host(host, folder)
    raise RuntimeError('the host did not start')


def host_figures(pid):
    return len(os.listdir(f'/proc/{pid}/fd')), rss_kib(pid)


HEAD = b'GET /pair?uniqueid=AB HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 800\r\n\r\n' + b'x' * 100


def holder(port, sources, count, stop, opened):
    """Holds `count` connections from `sources`; reopens closed ones after 2 s."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    waiting = []  # (when, slot)
    slots = [(sources[i % len(sources)], i % 2 == 1) for i in range(count)]

    def open_slot(slot):
        source, with_head = slots[slot]
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((source, 0))
            s.connect(('127.0.0.1', port))
            if with_head:
                s.sendall(HEAD)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, slot)
            with opened.get_lock():
                opened.value += 1
        except OSError:
            s.close()
            waiting.append((time.monotonic() + 2, slot))

    for slot in range(count):
        if stop.is_set():
            break
        open_slot(slot)
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.1):
            try:
                data = key.fileobj.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b''
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                waiting.append((time.monotonic() + 2, key.data))
        now = time.monotonic()
        due = [w for w in waiting if w[0] <= now]
        waiting[:] = [w for w in waiting if w[0] > now]
        for _, slot in due:
            open_slot(slot)
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def timed(fn):
    start = time.monotonic()
    try:
        ok = fn()
    except (OSError, ssl.SSLError):
        ok = False
    return {'ok': bool(ok), 'ms': round((time.monotonic() - start) * 1000, 1)}


def serverinfo(base):
    with socket.create_connection(('127.0.0.1', base), timeout=10) as s:
        s.sendall(b'GET /serverinfo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n')
        return s.recv(64).startswith(b'HTTP/1.1 200')


def console(base):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ctx.wrap_socket(socket.create_connection(('127.0.0.1', base + 1), timeout=10), server_hostname='localhost') as s:
        s.sendall(b'GET /api/apps HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n')
        return s.recv(64).startswith(b'HTTP/1.1 401')


def rtsp(base):
    socket.create_connection(('127.0.0.1', base + 21), timeout=10).close()
    return True


def flood(base, pid, count):
    idle = host_figures(pid)
    stop = multiprocessing.Event()
    opened = multiprocessing.Value('l', 0)
    sources = [f'127.0.{1 + i // 100}.{10 + i % 100}' for i in range(200)]
    workers = [multiprocessing.Process(target=holder, args=(base, sources[w::2], count // 2, stop, opened)) for w in range(2)]
    for w in workers:
        w.start()
    deadline = time.monotonic() + 120
    while opened.value < count and time.monotonic() < deadline:
        time.sleep(0.1)
    peak_fd, peak_rss = idle
    answers = []
    for _ in range(10):
        time.sleep(0.5)
        fd, rss = host_figures(pid)
        peak_fd, peak_rss = max(peak_fd, fd), max(peak_rss, rss)
        answers.append({'serverinfo': timed(lambda: serverinfo(base)), 'console': timed(lambda: console(base)), 'rtsp': timed(lambda: rtsp(base))})
    stop.set()
    for w in workers:
        w.join(30)
    worst = {name: max(a[name]['ms'] for a in answers) for name in ('serverinfo', 'console', 'rtsp')}
    failed = {name: sum(not a[name]['ok'] for a in answers) for name in ('serverinfo', 'console', 'rtsp')}
    return {'connections': count, 'opened': opened.value, 'idle_descriptors': idle[0], 'peak_descriptors': peak_fd,
            'idle_rss_kib': idle[1], 'peak_rss_kib': peak_rss, 'worst_answer_ms': worst, 'failed_answers_of_10': failed}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--binary', default='build/quillmere')
    parser.add_argument('--counts', default='5000,20000')
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    base = free_base_port()
    host, folder = start_serving_host(os.path.abspath(args.binary), base)
    try:
        time.sleep(2)
        figures = {'host_descriptor_limit': soft, 'runs': []}
        for count in (int(c) for c in args.counts.split(',')):
            figures['runs'].append(flood(base, host.pid, count))
            time.sleep(7)
        figures['host_alive'] = host.poll() is None
    finally:
        stop_host(host, folder)
    print(json.dumps(figures, indent=2))
    return 0 if figures['host_alive'] else 1


if __name__ == '__main__':
    raise SystemExit(main())
