#!/usr/bin/env python3
"""Scripted stand-ins for the test service, for fault cases the real service cannot produce,
and a client run on a pseudo-terminal so that the run stops at its Enter prompt.

FakeControl is a tiny HTTP control plane whose answers are scripted per call; FakeData is a
data plane that accepts connections and then misbehaves in a chosen way. Both listen on
127.0.0.1 on free ports, run on daemon threads, and stop when closed. PtyClient gives the
client a terminal as standard output, so that after the release it waits for Enter: while it
waits, its open sockets can be listed from /proc (data_sockets), which shows whether the
release really closed every data-plane connection.
"""

import fcntl
import json
import os
import pty
import re
import select
import signal
import socket
import struct
import subprocess
import termios
import threading
import time
import tty
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from morvo_e2e import E2EFailure, client_command, free_port_range

JSON = "application/json"


class FakeControl:
    """A scripted control plane.

    `script` maps a call to its behaviour. Calls are named "whoami:<prefix>", "start",
    "report" (status reports) and "final" (the report carrying "reason"); a call not in the
    script gets the normal answer. A behaviour is a tuple:
      ("ok", obj)              200 with obj as JSON
      ("status", code, body, content_type)
      ("drop",)                close the connection without an answer
      ("slow", seconds, beh)   wait (bounded), then behave as beh
      ("die_after", beh)       answer as beh with Connection: close, then stop listening
      ("raw", code, body_bytes, [(header, value), ...])   exactly these headers and bytes
      ("trickle", seconds, body_bytes)   200 with the full length announced, half the body,
                               then the rest after a (bounded) wait
    Every request is recorded in `calls` as (name, json body or None, monotonic time), and its
    request target in `paths`. `host` "::1" listens on IPv6 loopback.
    """

    def __init__(self, script=None, data_port_base=0, data_port_count=0, host="127.0.0.1"):
        self.script = dict(script or {})
        self.session = {"sessionId": "sess-e2e", "token": "tok-e2e", "tier": 100,
                        "holdSec": 8, "portBase": data_port_base,
                        "portCount": data_port_count, "host": "127.0.0.1"}
        self.calls = []
        self.paths = []
        self.host = host
        self.lock = threading.Lock()
        self.hit = threading.Condition(self.lock)
        self.stop_event = threading.Event()  # cuts every scripted wait short on close
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                fake._serve(self, None)

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n) if n > 0 else b""
                fake._serve(self, raw)

        self.dead = False  # set by die_after before its answer: later requests are dropped
        server_class = ThreadingHTTPServer
        if ":" in host:
            class V6Server(ThreadingHTTPServer):
                address_family = socket.AF_INET6
            server_class = V6Server
        self.httpd = server_class((host, 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.closed = False

    @property
    def server_arg(self):
        if ":" in self.host:
            return "[%s]:%d" % (self.host, self.port)
        return "%s:%d" % (self.host, self.port)

    def _name(self, path, body):
        if path.endswith("/whoami"):
            return "whoami:" + path[:-len("/whoami")]
        if path.endswith("/start"):
            return "start"
        if path.endswith("/report"):
            return "final" if isinstance(body, dict) and "reason" in body else "report"
        return "other:" + path

    def _serve(self, h, raw):
        if self.dead:
            # The listener closes on another thread; a request that slips in before is dropped
            # as a service that is gone would drop it.
            h.close_connection = True
            try:
                h.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        body = None
        if raw:
            try:
                body = json.loads(raw)
            except ValueError:
                body = raw
        name = self._name(h.path, body)
        with self.lock:
            self.calls.append((name, body, time.monotonic()))
            self.paths.append(h.path)
            self.hit.notify_all()
        beh = self.script.get(name)
        if beh is None:
            beh = ("ok", self.session if name == "start" else {})
        self._behave(h, beh)

    def _behave(self, h, beh, close=False):
        kind = beh[0]
        try:
            if kind == "slow":
                self.stop_event.wait(min(beh[1], 30))
                if self.stop_event.is_set():
                    h.close_connection = True
                    return
                self._behave(h, beh[2], close)
            elif kind == "drop":
                h.close_connection = True
                h.connection.shutdown(socket.SHUT_RDWR)
            elif kind == "raw":
                h.send_response(beh[1])
                for k, v in beh[3]:
                    h.send_header(k, v)
                if close:
                    h.send_header("Connection", "close")
                    h.close_connection = True
                h.end_headers()
                h.wfile.write(beh[2])
            elif kind == "trickle":
                data = beh[2]
                h.send_response(200)
                h.send_header("Content-Type", JSON)
                h.send_header("Content-Length", str(len(data)))
                h.end_headers()
                h.wfile.write(data[:len(data) // 2])
                h.wfile.flush()
                self.stop_event.wait(min(beh[1], 30))
                if self.stop_event.is_set():
                    h.close_connection = True
                    return
                h.wfile.write(data[len(data) // 2:])
            elif kind == "die_after":
                self.dead = True
                self._behave(h, beh[1], close=True)
                threading.Thread(target=self.close, daemon=True).start()
            else:
                if kind == "ok":
                    code, data, ctype = 200, json.dumps(beh[1]).encode(), JSON
                else:
                    code, data, ctype = beh[1], beh[2], beh[3]
                    if isinstance(data, str):
                        data = data.encode()
                h.send_response(code)
                h.send_header("Content-Type", ctype)
                h.send_header("Content-Length", str(len(data)))
                if close:
                    h.send_header("Connection", "close")
                    h.close_connection = True
                h.end_headers()
                h.wfile.write(data)
        except OSError:
            h.close_connection = True

    def names(self):
        with self.lock:
            return [c[0] for c in self.calls]

    def bodies(self, name):
        with self.lock:
            return [c[1] for c in self.calls if c[0] == name]

    def wait_for(self, pred, seconds):
        """Waits until pred(list of call names) holds; False when time runs out."""
        deadline = time.monotonic() + seconds
        with self.lock:
            while not pred([c[0] for c in self.calls]):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.hit.wait(left)
            return True

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.stop_event.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class FakeData:
    """A data plane on `count` consecutive ports of 127.0.0.1.

    Modes, per port (a list, one mode per port, or one mode for all):
      "beat"     send a byte to every connection every 200 ms
      "beat_then_silent"  like beat until `silence_after` connections were accepted and a
                 further second has passed; then silent for good
      "reset"    accept and reset at once (SO_LINGER 0)
      "close"    accept and close at once (FIN)
      "mute"     accept and never send
      "backlog"  listen with a backlog of 0 and never accept: once the queue is full, new
                 SYNs are dropped and dials time out
    """

    def __init__(self, modes, count=1, silence_after=0):
        if isinstance(modes, str):
            modes = [modes] * count
        self.modes = list(modes)
        self.count = len(self.modes)
        self.silence_after = silence_after
        self.accepted = 0
        self.silent_at = None
        self.socks = []
        for _ in range(20):
            base = free_port_range(self.count)
            try:
                for i, mode in enumerate(self.modes):
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.bind(("127.0.0.1", base + i))
                    s.listen(0 if mode == "backlog" else 1024)
                    s.setblocking(False)
                    self.socks.append((s, mode))
                self.base = base
                break
            except OSError:
                for s, _ in self.socks:
                    s.close()
                self.socks = []
        else:
            raise E2EFailure("no free data-plane ports")
        self.conns = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        listeners = {s.fileno(): (s, m) for s, m in self.socks if m != "backlog"}
        next_beat = time.monotonic()
        while not self.stop.is_set():
            r, _, _ = select.select(list(listeners), [], [], 0.05)
            for fd in r:
                s, mode = listeners[fd]
                for _ in range(256):
                    try:
                        c, _ = s.accept()
                    except OSError:
                        break
                    self.accepted += 1
                    if mode == "reset":
                        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
                        c.close()
                    elif mode == "close":
                        c.close()
                    else:
                        c.setblocking(False)
                        self.conns.append((c, mode))
            now = time.monotonic()
            if (self.silence_after and self.silent_at is None
                    and self.accepted >= self.silence_after):
                self.silent_at = now + 1.0
            if now >= next_beat:
                next_beat = now + 0.2
                for c, mode in self.conns:
                    if mode == "beat" or (mode == "beat_then_silent"
                                          and (self.silent_at is None or now < self.silent_at)):
                        try:
                            c.send(b".")
                        except OSError:
                            pass
                # Drain what the client sent (its hello line) so no buffer fills.
                for c, _ in self.conns:
                    try:
                        c.recv(4096)
                    except OSError:
                        pass

    @property
    def last_port(self):
        return self.base + self.count - 1

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        for c, _ in self.conns:
            c.close()
        for s, _ in self.socks:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


PROMPT = "\n按回车键退出…"


# Wine's console shows and hides the cursor around each write it draws, and ends lines with
# "\r\n"; neither is the program's output.
WINE_CURSOR = re.compile(r"\x1b\[\?25[hl]")


class PtyClient:
    """One ry-morvo process whose standard output is a pseudo-terminal (raw mode, so bytes
    arrive unchanged) and whose standard input is a pipe: after the release it waits at its
    Enter prompt until `enter()` is called.

    `binary` may be a command list whose head is an emulator (wine and the .exe): Wine makes a
    console of the terminal and draws the program's text on it; `out` then is that text with
    Wine's cursor toggles left out and its line ends as "\n". The terminal is 200 columns wide,
    so that Wine's console does not wrap a progress line."""

    def __init__(self, binary, args):
        env = dict(os.environ)
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                  "all_proxy"):
            env.pop(k, None)
        self.emulated = isinstance(binary, (list, tuple))
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
        self.proc = subprocess.Popen(client_command(binary, args), stdin=subprocess.PIPE,
                                     stdout=slave, stderr=subprocess.PIPE, env=env)
        os.close(slave)
        self.raw = b""

    @property
    def out(self):
        text = self.raw.decode("utf-8", "replace")
        if self.emulated:
            text = WINE_CURSOR.sub("", text).replace("\r\n", "\n")
        return text

    def pump(self, seconds):
        """Reads what the client wrote for up to `seconds`; False once the terminal closed."""
        r, _, _ = select.select([self.master], [], [], max(seconds, 0))
        if not r:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:
            return False
        if not chunk:
            return False
        self.raw += chunk
        return True

    def read_until(self, needle, seconds):
        """Reads until the text `needle` appears; False when time runs out or output ends."""
        deadline = time.monotonic() + seconds
        while needle not in self.out:
            left = deadline - time.monotonic()
            if left <= 0 or not self.pump(min(left, 0.2)):
                return needle in self.out
        return True

    def signal(self, sig):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)

    def enter(self):
        try:
            self.proc.stdin.write(b"\n")
            self.proc.stdin.flush()
        except OSError:
            pass

    def wait(self, seconds):
        """Waits for the exit while draining the terminal; the exit status."""
        deadline = time.monotonic() + seconds
        while self.proc.poll() is None:
            left = deadline - time.monotonic()
            if left <= 0:
                self.kill()
                raise E2EFailure("client did not end within %ss" % seconds, self.out)
            if not self.pump(min(left, 0.1)):
                time.sleep(0.05)
        while self.pump(0):
            pass
        return self.proc.returncode

    def stderr(self):
        try:
            return self.proc.stderr.read().decode("utf-8", "replace")
        except (OSError, ValueError):
            return ""

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)

    def close(self):
        self.kill()
        for f in (self.proc.stdin, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass
        try:
            os.close(self.master)
        except OSError:
            pass


def data_sockets(pid, first_port, last_port):
    """TCP sockets that process `pid` holds open to a remote port in first..last (IPv4 and
    IPv6 tables), as (remote port, state) pairs: a socket counts while a descriptor of the
    process refers to it."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    found = []
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            cols = line.split()
            if len(cols) < 10 or cols[9] not in inodes:
                continue
            rport = int(cols[2].rsplit(":", 1)[1], 16)
            if first_port <= rport <= last_port:
                found.append((rport, cols[3]))
    return found
