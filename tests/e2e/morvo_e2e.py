#!/usr/bin/env python3
"""Helpers for end-to-end runs: start ry-morvo-service on loopback, run the ry-morvo client
against it, and read what both said.

Everything talks to 127.0.0.1 only. Every wait is bounded; every process started here is ended
here, by its own PID.
"""

import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

RULE = "=" * 46
HYPHENS = "-" * 46


class E2EFailure(AssertionError):
    pass


def check(cond, what, context=""):
    if not cond:
        msg = "FAILED: " + what
        if context:
            msg += "\n----- context -----\n" + context + "\n-------------------"
        raise E2EFailure(msg)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_range(count, attempts=200):
    """A base port such that base..base+count-1 can all be bound on 127.0.0.1 right now."""
    rng = random.Random(os.getpid() ^ int(time.time() * 1000))
    for _ in range(attempts):
        base = rng.randrange(20000, 60000 - count)
        socks = []
        try:
            for p in range(base, base + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise E2EFailure("no free port range of %d ports found" % count)


def first_line(proc, seconds):
    """What a process wrote on standard output up to its first line break (bytes), or None when
    no line comes within `seconds`."""
    deadline = time.monotonic() + seconds
    fd = proc.stdout.fileno()
    buf = b""
    while b"\n" not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        r, _, _ = select.select([fd], [], [], min(left, 0.5))
        if r:
            chunk = os.read(fd, 4096)
            if not chunk:
                return None
            buf += chunk
    return buf


class Service:
    """One ry-morvo-service process on loopback with its own ports and report log."""

    def __init__(self, binary, extra_args=(), port_count=16, heartbeat_ms=None, threads=None):
        self.binary = binary
        self.threads = threads
        self.extra_args = list(extra_args)
        self.port_count = port_count
        self.heartbeat_ms = heartbeat_ms
        self.proc = None
        self.tmp = tempfile.TemporaryDirectory(prefix="morvo-e2e-")
        self.report_log = os.path.join(self.tmp.name, "reports.jsonl")
        self.err_path = os.path.join(self.tmp.name, "service.err")
        self.port = None
        self.port_base = None

    def start(self, tries=5):
        last = ""
        for _ in range(tries):
            self.port_base = free_port_range(self.port_count)
            args = [self.binary,
                    "--listen", "127.0.0.1:0",
                    "--port-base", str(self.port_base),
                    "--port-count", str(self.port_count),
                    "--report-log", self.report_log,
                    # Cases run in parallel: no admin listener on its fixed default port.
                    "--admin-listen="]
            if self.heartbeat_ms is not None:
                args += ["--heartbeat-ms", str(self.heartbeat_ms)]
            if self.threads is not None:
                args += ["--threads", str(self.threads)]
            args += self.extra_args
            self.err = open(self.err_path, "wb")
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=self.err)
            self.port = self._wait_ready(10.0)
            if self.port:
                return self
            last = self.stderr_text()
            self.stop()
        raise E2EFailure("ry-morvo-service did not come up", last)

    def _ready_line(self, seconds):
        """The service's first line on standard output (bytes), or None when none comes."""
        return first_line(self.proc, seconds)

    def _wait_ready(self, seconds):
        """The control port from the ready line "listening control=HOST:PORT data=...", or None."""
        buf = self._ready_line(seconds)
        if buf is None:
            return None
        m = re.search(rb"listening control=127\.0\.0\.1:(\d+) ", buf)
        return int(m.group(1)) if m else None

    def slices(self):
        """The (first, last) data ports of each shard: a session gets one of these ranges."""
        n = self.threads or max(1, min(self.port_count, os.cpu_count() or 1))
        each, extra = divmod(self.port_count, n)
        out, first = [], self.port_base
        for i in range(n):
            count = each + (1 if i < extra else 0)
            out.append((first, first + count - 1))
            first += count
        return out

    @property
    def server_arg(self):
        return "127.0.0.1:%d" % self.port

    def stderr_text(self):
        try:
            with open(self.err_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def kill(self):
        """SIGKILL: the service vanishes without closing anything on its own."""
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                # The first signal lets running sessions finish; a second one ends them.
                try:
                    self.proc.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    os.kill(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        if getattr(self, "err", None):
            self.err.close()
            self.err = None
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()

    def start_session(self, tier=100):
        """Takes one session through /start, as another client would; returns the answer."""
        body = json.dumps({"browserUa": "e2e", "tier": tier}).encode()
        req = urllib.request.Request("http://127.0.0.1:%d/api/start" % self.port, data=body,
                                     headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=10) as res:
            return json.loads(res.read())

    def reports(self):
        """Every report the service logged, as the client's JSON bodies."""
        out = []
        try:
            with open(self.report_log, "r", encoding="utf-8") as f:
                for line in f:
                    line = line.strip()
                    if not line:
                        continue
                    obj = json.loads(line)
                    out.append(report_body(obj))
        except FileNotFoundError:
            pass
        return out

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.tmp.cleanup()
        return False


def report_body(obj):
    """The client's report inside one log line (the line may wrap it with metadata)."""
    if isinstance(obj, dict) and "phase" in obj:
        return obj
    if isinstance(obj, dict):
        for v in obj.values():
            if isinstance(v, dict) and "phase" in v:
                return v
    return obj


def client_command(binary, args):
    """`binary` is a path, or a command list (an emulator and its program: wine, the .exe)."""
    head = list(binary) if isinstance(binary, (list, tuple)) else [binary]
    return head + list(args)


class ClientRun:
    """One ry-morvo process with standard output on a pipe (not a terminal)."""

    def __init__(self, binary, args, env=None):
        self.args = client_command(binary, args)
        e = dict(os.environ)
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                  "all_proxy"):
            e.pop(k, None)
        if env:
            e.update(env)
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=e)
        self.out = b""

    def read_until(self, needle, seconds):
        """Reads standard output until `needle` (bytes) appears; False when time runs out."""
        deadline = time.monotonic() + seconds
        fd = self.proc.stdout.fileno()
        while needle not in self.out:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([fd], [], [], min(left, 0.5))
            if r:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return needle in self.out
                self.out += chunk
        return True

    def signal(self, sig):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)

    def finish(self, seconds):
        """Waits for the exit; returns (status, stdout text, stderr text)."""
        try:
            rest, err = self.proc.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            rest, err = self.proc.communicate(timeout=10)
            self.out += rest
            raise E2EFailure("client did not end within %ss" % seconds,
                             self.out.decode("utf-8", "replace"))
        self.out += rest
        return (self.proc.returncode, self.out.decode("utf-8", "replace"),
                err.decode("utf-8", "replace"))

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)


def run_client(binary, args, seconds=60):
    c = ClientRun(binary, args)
    try:
        return c.finish(seconds)
    finally:
        c.kill()


def result_screen(out):
    """The result screen: from the empty line before the first rule to the closing rule."""
    start = out.find("\n" + RULE + "\n 测试结果\n" + RULE + "\n")
    check(start >= 0, "result screen present", out)
    end = out.rfind(RULE + "\n")  # the closing rule is the screen's last line
    check(end > start, "result screen closed", out)
    return out[start:end + len(RULE) + 1]


def screen_value(screen, label):
    m = re.search(r"^ " + re.escape(label) + r" +(.*)$", screen, re.M)
    check(m is not None, "line %r on the result screen" % label, screen)
    return m.group(1)


def screen_count(screen, label):
    v = screen_value(screen, label)
    m = re.match(r"(\d+) 条", v)
    check(m is not None, "count on line %r" % label, screen)
    return int(m.group(1))


def estimate_of(screen):
    """(estimate, low, high) from the estimate line; low == high when no interval is shown."""
    v = screen_value(screen, "估计上限")
    m = re.match(r"约 (\d+) 条（区间 (\d+) ~ (\d+)）$", v)
    if m:
        return int(m.group(1)), int(m.group(2)), int(m.group(3))
    m = re.match(r"约 (\d+) 条$", v)
    check(m is not None, "estimate line", screen)
    n = int(m.group(1))
    return n, n, n


def check_plain_output(out):
    """Standard output on a pipe: no Enter prompt, no carriage return, no control sequence."""
    check("\x1b" not in out, "no control sequence on redirected output", out)
    check("\r" not in out, "no carriage return on redirected output", out)
    check("按回车键退出" not in out, "no Enter prompt on redirected output", out)


def final_reports(reports):
    return [r for r in reports if "reason" in r]


def check_final_report(reports, reason, out=""):
    finals = final_reports(reports)
    check(len(finals) == 1, "exactly one final report (got %d)" % len(finals),
          json.dumps(reports[-5:], ensure_ascii=False) + "\n" + out)
    f = finals[0]
    check(f.get("reason") == reason, "final report reason %r (got %r)" % (reason, f.get("reason")))
    check(f.get("phase") == "done", "final report phase done")
    check(f.get("live") == 0, "final report live 0")
    check("rate" not in f, "final report has no rate")
    # The service's log leaves the token out.
    for k in ("broken", "failed", "opened", "rejected", "sessionId", "ua"):
        check(k in f, "final report member %s" % k)
    return f
