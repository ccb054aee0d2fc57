#!/usr/bin/env python3
"""Engine benchmark: hold 19,000 connections on loopback with the client's engine and with a
minimal single-threaded Asio yardstick, in the same run, against the same heartbeat source.

Prints, beside each target: resident memory per held connection above the idle process, CPU
while holding at 1 s and 250 ms heartbeats (engine vs yardstick), and the ramp's achieved
schedule against the ideal one (defaults: attempt 4000 on tick 122; 2000 per second: no tick
lost). The heartbeat source is ry-morvo-service when --service is given (or found in the build
tree), otherwise the minimal heartbeat server built beside this script.

With --wine BUILD_WIN the two holders are the Windows programs of that cross build (configured
with -DMORVO_BENCH=ON), run under Wine in a prefix of their own inside it; the heartbeat source
stays the Linux one. Wine does the sockets' I/O partly in its server process, so the CPU figures
then add the wineserver's CPU (started here, for this prefix only) to each holder's.

Every process is started here and ended here by its PID; every wait is bounded.
"""
import argparse
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time
import urllib.request

CONNS = 19000
PORTS = 20
CPU_WINDOW_S = 10
TICK = os.sysconf("SC_CLK_TCK")


def free_port_range(count):
    """A base port with `count` consecutive free ports on 127.0.0.1."""
    for _ in range(200):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            base = probe.getsockname()[1]
        if base + count > 32000 or base < 10000:
            base = 20000 + (base % 10000)
        sockets = []
        try:
            for p in range(base, base + count):
                s = socket.socket()
                sockets.append(s)
                s.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()
    sys.exit("no free port range")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def cpu_percent(pids, seconds):
    """CPU of the given processes together, in percent of one core."""
    t0, c0 = time.monotonic(), sum(cpu_ticks(p) for p in pids)
    time.sleep(seconds)
    t1, c1 = time.monotonic(), sum(cpu_ticks(p) for p in pids)
    return 100.0 * (c1 - c0) / TICK / (t1 - t0)


def read_until(proc, pattern, timeout):
    """Reads stdout lines until one matches; returns every line read."""
    deadline = time.monotonic() + timeout
    lines = []
    buf = b""
    fd = proc.stdout.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        buf += chunk
        *done, buf = buf.split(b"\n")
        for line in done:
            lines.append(line.decode(errors="replace"))
            if re.search(pattern, lines[-1]):
                return lines
    raise RuntimeError(f"timed out waiting for {pattern!r}; got {lines + [buf.decode()]}")


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


class OwnServer:
    def __init__(self, exe, base, period_ms):
        self.proc = subprocess.Popen([exe, "127.0.0.1", str(base), str(PORTS), str(period_ms)],
                                     stdout=subprocess.PIPE)
        try:
            read_until(self.proc, r"^READY", 10)
        except BaseException:
            stop(self.proc)
            raise
        self.session = ("bench", "bench")
        self.settings = f"minimal heartbeat server, heartbeat {period_ms} ms, {PORTS} ports"

    def close(self):
        stop(self.proc)


class Service:
    def __init__(self, exe, base, period_ms):
        args = [exe, "--listen", "127.0.0.1:0", "--admin-listen=", "--data-address", "127.0.0.1",
                "--port-base", str(base), "--port-count", str(PORTS),
                "--heartbeat-ms", str(period_ms), "--session-ttl", "3600"]
        self.settings = "ry-morvo-service " + " ".join(args[1:])
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            lines = read_until(self.proc, r"listening control=", 10)
            control = re.search(r"control=(\S+)", lines[-1]).group(1)
            self.url = f"http://{control}/api"
            answer = self.post("/start", {"tier": 20000})
            self.session = (answer["sessionId"], answer["token"])
        except BaseException:
            stop(self.proc)  # never leave a started service behind
            raise

    def post(self, path, body):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json",
                                              "User-Agent": "ry-morvo-bench"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def close(self):
        stop(self.proc)


class Wine:
    """A Wine prefix and its wineserver, both started here; the holders run inside it."""

    def __init__(self, build_win):
        self.dir = os.path.join(build_win, "bench", "engine")
        self.env = dict(os.environ, WINEPREFIX=os.path.abspath(os.path.join(build_win, "bench-wineprefix")),
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        os.makedirs(self.env["WINEPREFIX"], exist_ok=True)
        # In the foreground (-f), so that its PID is this child's; persistent (-p) between runs.
        self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        try:
            subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300,
                           check=True)
        except BaseException:
            self.close()
            raise

    def command(self, name, args):
        return ["wine", os.path.join(self.dir, name + ".exe")] + args

    def close(self):
        stop(self.server)


def hold(kind, cmd, source, ready_timeout, wine=None):
    """Starts a holder, waits until it holds, measures CPU, ends it. Returns figures."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=wine.env if wine else None)
    try:
        lines = read_until(proc, r"^READY", ready_timeout)
        text = "\n".join(lines)
        held = int(re.search(r"held=(\d+)", text).group(1))
        idle = int(re.search(r"idle_rss_kib=(\d+)", text).group(1))
        rss = int(re.search(r"held_rss_kib=(\d+)", text).group(1))
        time.sleep(2)
        cpu = cpu_percent([proc.pid] + ([wine.server.pid] if wine else []), CPU_WINDOW_S)
        return {"kind": kind, "held": held, "per_conn_kib": (rss - idle) / max(held, 1),
                "cpu": cpu, "text": text, "source": source.settings}
    finally:
        stop(proc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--service", help="path of ry-morvo-service (default: found in --build)")
    ap.add_argument("--own-server", action="store_true", help="use the minimal heartbeat server")
    ap.add_argument("--repeat", type=int, default=3, help="alternating runs per period")
    ap.add_argument("--conns", type=int, default=CONNS, help="connections to hold")
    ap.add_argument("--wine", metavar="BUILD_WIN", help="run the Windows holders of this build under Wine")
    ap.add_argument("--compare", metavar="ENGINE_HOLDER",
                    help="another build of engine_holder (say, of an earlier commit), measured "
                         "in the same alternation as a third holder")
    a = ap.parse_args()
    conns = a.conns
    wine = Wine(a.wine) if a.wine else None
    try:
        measure(a, conns, wine)
    finally:
        if wine:
            wine.close()


def measure(a, conns, wine):
    bench_dir = os.path.join(a.build, "bench", "engine")
    service = a.service or os.path.join(a.build, "server", "ry-morvo-service")
    use_service = not a.own_server and os.access(service, os.X_OK)

    def source(period_ms):
        base = free_port_range(PORTS)
        if use_service:
            return Service(service, base, period_ms), base
        return OwnServer(os.path.join(bench_dir, "engine_heartbeat_server"), base, period_ms), base

    runs = {}  # (kind, period) -> list of figures, measured alternately to spread the noise
    default_text, fast_texts = None, []
    for period in (1000, 250):
        for rep in range(a.repeat):
            for kind in ("yardstick", "engine") + (("compare",) if a.compare else ()):
                src, base = source(period)
                try:
                    sid, token = src.session
                    if kind == "yardstick":
                        args = ["127.0.0.1", str(base), str(PORTS), str(conns), "600", sid, token]
                    else:
                        # The first engine run ramps with the defaults (its schedule is one of
                        # the figures); the others at the ceiling rate from the first tick.
                        defaults = period == 1000 and rep == 0
                        rate0, rateinc = ("100", "40") if defaults else ("2000", "0")
                        args = ["127.0.0.1", str(base), str(PORTS), str(conns), rate0, rateinc,
                                "200", "600", sid, token]
                    if kind == "compare":
                        args = ["127.0.0.1", str(base), str(PORTS), str(conns), "2000", "0",
                                "200", "600", sid, token]
                    name = "engine_holder" if kind == "compare" else kind + "_holder"
                    cmd = (wine.command(name, args) if wine
                           else [os.path.join(bench_dir, name)] + args)
                    if kind == "compare":
                        cmd = ([cmd[0], a.compare] if wine else [a.compare]) + args
                    fig = hold(kind, cmd, src, 180, wine)
                    runs.setdefault((kind, period), []).append(fig)
                    if kind == "engine":
                        if period == 1000 and rep == 0:
                            default_text = fig["text"]
                        else:
                            fast_texts.append(fig["text"])
                    print(f"# {kind} at {period} ms, run {rep + 1}: held {fig['held']}, "
                          f"{fig['per_conn_kib']:.2f} KiB/conn, CPU {fig['cpu']:.1f}%", flush=True)
                finally:
                    src.close()
                time.sleep(2)

    def median(kind, period, key):
        values = sorted(f[key] for f in runs[(kind, period)])
        return values[len(values) // 2]

    e1 = runs[("engine", 1000)][0]
    print()
    print(f"Heartbeat source: {e1['source']}")
    if wine:
        print(f"Holders: Windows builds under Wine ({wine.dir}); CPU includes the wineserver's")
    print(f"Figures are medians of {a.repeat} alternating runs per heartbeat period.")
    print(f"Connections held: engine {min(f['held'] for f in runs[('engine', 1000)])}, "
          f"yardstick {min(f['held'] for f in runs[('yardstick', 1000)])} (target {conns})")
    print(f"Memory per held connection: engine {median('engine', 1000, 'per_conn_kib'):.2f} KiB, "
          f"yardstick {median('yardstick', 1000, 'per_conn_kib'):.2f} KiB   target <= 0.75 KiB")
    if a.compare:
        print(f"Memory per held connection, {a.compare}: "
              f"{median('compare', 1000, 'per_conn_kib'):.2f} KiB")
    for period, label in ((1000, "1 s"), (250, "250 ms")):
        e, y = median("engine", period, "cpu"), median("yardstick", period, "cpu")
        ratio = e / y if y > 0 else float("inf")
        print(f"CPU holding, {label} heartbeats: engine {e:.1f}%, yardstick {y:.1f}%, "
              f"ratio {ratio:.2f}   target <= 1.00")
        if a.compare:
            c = median("compare", period, "cpu")
            print(f"    {a.compare}: {c:.1f}%, ratio to the yardstick {c / y if y > 0 else 0:.2f}")
    sched = re.search(r"attempt4000_tick=(\d+) ideal=(\d+)", default_text or "")
    if sched:
        print(f"Ramp, defaults (rate0 100, rateinc 40): attempt 4000 on tick {sched.group(1)}, "
              f"ideal {sched.group(2)}   target = ideal")
    late = [re.search(r"last_attempt_tick=(\d+) ideal=(\d+) late_attempts=(\d+) "
                      r"worst_late_ticks=(\d+)", t) for t in fast_texts]
    late = [m for m in late if m]
    if late:
        worst = max(late, key=lambda m: int(m.group(4)))
        print(f"Ramp at 2000/s ({len(late)} runs): worst run's last attempt on tick "
              f"{worst.group(1)}, ideal {worst.group(2)}; {worst.group(3)} attempts late, by at "
              f"most {worst.group(4)} ticks   target: no tick lost")


if __name__ == "__main__":
    main()
