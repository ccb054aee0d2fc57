#!/usr/bin/env python3
"""Benchmark: the control plane under slow connections.

Holds N connections (default 2000) to ry-morvo-service's control plane from several loopback
source addresses (127.0.0.2 .. 127.0.0.K+1), each sending one more header line per second and
never ending its request; a connection the service cuts off is opened again at once, as an
attacker would. Meanwhile a client at another address (127.0.0.200) asks GET /api/whoami once
every 100 ms on a fresh connection. Prints how many slow connections stayed open, how many were
cut and reopened, and the latency of /whoami (median, 90th and 99th percentile, maximum), and
how many /whoami calls failed.

Usage: python3 bench/control_slow.py [--service PATH] [--connections N] [--addresses K]
                                     [--seconds S]
Loopback only; the load is bounded in connections and time. Not a test.
"""

import argparse
import os
import re
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import time


def start_service(path):
    args = [path, "--listen", "127.0.0.1:0", "--admin-listen=", "--port-base", "29000",
            "--port-count", "2"]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    m = re.search(r"control=127\.0\.0\.1:(\d+)", line)
    if not m:
        proc.kill()
        sys.exit("service did not start: " + line)
    return proc, int(m.group(1))


def open_slow(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.bind((source, 0))
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s


def whoami(port):
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10,
                                      source_address=("127.0.0.200", 0)) as s:
            s.sendall(b"GET /api/whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                d = s.recv(4096)
                if not d:
                    break
                data += d
        ok = data.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return ok, (time.monotonic() - t0) * 1000


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--service", default=os.path.join(here, "..", "build", "server",
                                                      "ry-morvo-service"))
    ap.add_argument("--connections", type=int, default=2000)
    ap.add_argument("--addresses", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=20)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, a.connections + 500)), hard))

    proc, port = start_service(a.service)
    sources = ["127.0.0.%d" % (2 + i) for i in range(a.addresses)]
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> (source, lines sent)
    reopened = 0

    def add(source):
        s = open_slow(port, source)
        conns[s] = [source, 0]
        sel.register(s, selectors.EVENT_READ)

    try:
        for i in range(a.connections):
            add(sources[i % len(sources)])
        latencies, failures = [], 0
        start = time.monotonic()
        next_line = start
        next_probe = start + 1.0  # let the connections settle first
        while time.monotonic() - start < a.seconds:
            now = time.monotonic()
            if now >= next_line:
                next_line += 1.0
                for s, st in list(conns.items()):
                    line = (b"GET /api/whoami HTTP/1.1\r\n" if st[1] == 0
                            else b"X-Slow-%d: 1\r\n" % st[1])
                    try:
                        s.send(line)
                        st[1] += 1
                    except OSError:
                        pass
            if now >= next_probe:
                next_probe += 0.1
                ok, ms = whoami(port)
                if ok:
                    latencies.append(ms)
                else:
                    failures += 1
            for key, _ in sel.select(timeout=0.02):
                s = key.fileobj
                try:
                    d = s.recv(4096)
                except OSError:
                    d = b""
                if not d:  # cut off by the service: come back at once
                    source = conns.pop(s)[0]
                    sel.unregister(s)
                    s.close()
                    reopened += 1
                    add(source)
        open_now = len(conns)
    finally:
        for s in list(conns):
            s.close()
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()

    print("slow connections: %d from %d addresses held for %.0f s (%d cut and reopened)"
          % (open_now, len(sources), a.seconds, reopened))
    if latencies:
        q = statistics.quantiles(latencies, n=100)
        print("/whoami from another address: %d answered, %d failed; latency ms: median %.1f, "
              "p90 %.1f, p99 %.1f, max %.1f" % (len(latencies), failures,
                                               statistics.median(latencies), q[89], q[98],
                                               max(latencies)))
    else:
        print("/whoami from another address: none answered, %d failed" % failures)


if __name__ == "__main__":
    main()
