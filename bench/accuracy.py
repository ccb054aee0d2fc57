#!/usr/bin/env python3
"""Accuracy of the client's estimate against a known limit (benchmark, not a test).

Whole runs of ry-morvo against ry-morvo-service on loopback with the CGNAT emulator at
evict N = 500, 2000, 8000 and reject N = 2000, default client settings except a cap above N.
Prints, for each run: the estimate, the interval, the error against N, whether N lies inside the
interval (evict; a reject limit has none), and the target.

Usage: bench/accuracy.py [--build DIR] [--heartbeat-ms MS ...] [--runs K] [--only MODE:N ...]
                         [--thread-start-delay-us US]
(--heartbeat-ms 0, the default, runs the service with its own pacing.)

--thread-start-delay-us runs the client under strace, which holds every new thread of the client
for that long as it starts. The client starts its 200 ms sampler on a thread of its own just
before its 100 ms ramp begins on the main thread, so this sets how long after each ramp tick the
sample falls: the one thing about these runs that the service cannot reach.
"""

import argparse
import os
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from morvo_e2e import (E2EFailure, Service, estimate_of, result_screen,  # noqa: E402
                       run_client, screen_value)

# Targets at the service's default heartbeat pacing: evict within 3%, reject within 2%.
SCENARIOS = [("evict", 500, 3.0), ("evict", 2000, 3.0), ("evict", 8000, 3.0),
             ("reject", 2000, 2.0)]


def one_run(build, mode, n, heartbeat_ms, thread_delay_us=0):
    cap = min(20000, max(n * 3 // 2, n + 500))
    # Small reserves for pending hellos and control connections: on a host whose descriptor
    # limit is 20,000 the defaults would leave too little for a cap of 12,000.
    extra = ["--nat-limit", str(n), "--nat-mode", mode,
             "--max-pending", "512", "--http-max-connections", "16"]
    # 0: the service's own pacing (no --heartbeat-ms).
    with Service(os.path.join(build, "server", "ry-morvo-service"), extra, port_count=100,
                 heartbeat_ms=heartbeat_ms or None) as svc:
        client = os.path.join(build, "src", "ry-morvo")
        if thread_delay_us:
            # glibc's new threads register their robust-futex list first thing.
            client = ["strace", "-f", "--seccomp-bpf", "-o", "/dev/null", "-e",
                      "trace=set_robust_list", "-e",
                      "inject=set_robust_list:delay_enter=%d" % thread_delay_us, client]
        rc, out, _ = run_client(client,
                                ["-server", svc.server_arg, "-no-pause", "-cap", str(cap)],
                                seconds=300)
    if rc != 0:
        raise E2EFailure("client exit status %d" % rc, out)
    screen = result_screen(out)
    est, low, high = estimate_of(screen)
    return screen_value(screen, "结论"), est, low, high


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(root, "build-release"))
    p.add_argument("--heartbeat-ms", type=int, nargs="*", default=[0],
                   help="fixed intervals to compare; 0 is the service's default pacing")
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--only", nargs="*", default=[],
                   help="scenarios to run, as MODE:N (e.g. reject:2000); default all")
    p.add_argument("--thread-start-delay-us", type=int, default=0,
                   help="hold each new client thread this long as it starts (strace)")
    a = p.parse_args()
    scenarios = [s for s in SCENARIOS
                 if not a.only or "%s:%d" % (s[0], s[1]) in a.only]
    print("%-6s %6s %5s %8s %15s %8s %7s %8s  %s" % ("mode", "N", "hb ms", "estimate", "interval",
                                                      "error", "inside", "target", "conclusion"))
    missed = 0
    for hb in a.heartbeat_ms:
        for mode, n, target in scenarios:
            for _ in range(a.runs):
                try:
                    concl, est, low, high = one_run(a.build, mode, n, hb, a.thread_start_delay_us)
                except E2EFailure as e:
                    print("%-6s %6d %5d  run failed: %s" % (mode, n, hb, str(e).splitlines()[0]))
                    missed += 1
                    continue
                err = 100.0 * (est - n) / n
                # A reject limit is counted, not traced back: it has no interval to hold N.
                inside = low <= n <= high if mode == "evict" else None
                ok = inside is not False and abs(err) <= target
                missed += 0 if ok else 1
                print("%-6s %6d %5d %8d %7d ~ %-6d %+7.1f%% %7s %7.0f%%  %s%s" % (
                    mode, n, hb, est, low, high, err, {True: "yes", False: "NO", None: "-"}[inside], target, concl,
                    "" if ok else "   <- target missed"))
                sys.stdout.flush()
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
