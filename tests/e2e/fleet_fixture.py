#!/usr/bin/env python3
"""A throw-away PostgreSQL cluster and an haproxy for fleet tests, on loopback only.

    with Postgres() as pg:            # initdb in a temporary folder, postgres on 127.0.0.1
        pg.conninfo                   # "host=127.0.0.1 port=... dbname=morvo user=morvo"
        pg.psql("select 1")           # runs one statement, returns its output
    with Haproxy(("127.0.0.1", port), [("127.0.0.1", p1), ("127.0.0.1", p2)]) as lb: ...

As a command it runs another command beside a fresh cluster, with MORVO_TEST_PG set to the
connection string, and stops the cluster after (used by CTest for the C++ store tests):

    fleet_fixture.py with-postgres -- COMMAND ARGS...

Every process started here is ended here, by its own PID; every wait is bounded.
The cluster trusts loopback connections without a password: it lives for one test, in a
folder only this process knows, and listens on 127.0.0.1 only.
"""

import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _pg_bin():
    dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                  key=lambda d: int(d.split("/")[-2]))
    if not dirs:
        raise RuntimeError("PostgreSQL server binaries not found (scripts/deps installs them)")
    return dirs[-1]


def _wait(pred, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


class Postgres:
    """initdb + postgres in a temporary folder. As root, the server runs as the 'postgres'
    user (it refuses to run as root); otherwise as the caller."""

    def __init__(self, user="morvo", dbname="morvo"):
        self.user = user
        self.dbname = dbname
        self.port = None
        self.proc = None
        self.tmp = None
        self.bin = _pg_bin()

    def _as_owner(self):
        if os.getuid() != 0:
            return []
        return ["runuser", "-u", "postgres", "--"]

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="morvo-pg-")
        data = os.path.join(self.tmp, "data")
        if os.getuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(self.tmp, pw.pw_uid, pw.pw_gid)
        os.chmod(self.tmp, 0o700)
        subprocess.run(self._as_owner() + [os.path.join(self.bin, "initdb"), "-D", data,
                                            "-U", self.user, "-A", "trust", "-E", "UTF8",
                                            "--no-sync", "--locale=C"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=120)
        self.port = _free_port()
        log = open(os.path.join(self.tmp, "server.log"), "wb")
        if os.getuid() == 0:
            os.chown(log.name, pwd.getpwnam("postgres").pw_uid, -1)
        self.proc = subprocess.Popen(
            self._as_owner() + [os.path.join(self.bin, "postgres"), "-D", data,
                                "-p", str(self.port), "-c", "listen_addresses=127.0.0.1",
                                "-k", self.tmp, "-c", "fsync=off",
                                "-c", "synchronous_commit=off",
                                "-c", "full_page_writes=off", "-c", "max_connections=200"],
            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        try:
            _wait(self._ready, 60, "PostgreSQL to accept connections")
            self.psql("create database %s" % self.dbname, db="postgres")
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def _ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError("postgres exited:\n" + self.log())
        r = subprocess.run([os.path.join(self.bin, "pg_isready"), "-h", "127.0.0.1",
                            "-p", str(self.port), "-U", self.user, "-d", "postgres"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        return r.returncode == 0

    @property
    def conninfo(self):
        return "host=127.0.0.1 port=%d dbname=%s user=%s connect_timeout=5" % (
            self.port, self.dbname, self.user)

    def psql(self, sql, db=None):
        """Runs SQL through psql; returns its unaligned, tuples-only output."""
        r = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", self.user,
                            "-d", db or self.dbname, "-v", "ON_ERROR_STOP=1", "-X", "-q",
                            "-A", "-t", "-c", sql],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("psql failed: %s\n%s" % (sql, r.stderr))
        return r.stdout

    def log(self):
        try:
            with open(os.path.join(self.tmp, "server.log"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            # SIGINT is postgres's "fast shutdown": sessions are ended, nothing is left behind.
            # With runuser in front, signal the process group that start_new_session made.
            try:
                os.killpg(self.proc.pid, signal.SIGINT)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False


class Haproxy:
    """haproxy in TCP-level HTTP mode in front of the given control nodes, adding
    X-Forwarded-For. `frontend` and each backend are (host, port)."""

    def __init__(self, frontend, backends, check_interval_ms=500):
        self.frontend = frontend
        self.backends = backends
        self.check_interval_ms = check_interval_ms
        self.proc = None
        self.tmp = None

    def config(self):
        lines = [
            "global",
            "    maxconn 4096",
            "defaults",
            "    mode http",
            "    option forwardfor",
            "    option http-server-close",
            "    timeout connect 2s",
            "    timeout client 30s",
            "    timeout server 30s",
            "    retries 2",
            "    option redispatch",
            "frontend control",
            "    bind %s:%d" % self.frontend,
            "    default_backend control_nodes",
            "backend control_nodes",
            "    balance roundrobin",
            "    option httpchk GET /healthz",
        ]
        for i, (host, port) in enumerate(self.backends):
            lines.append("    server c%d %s:%d check inter %d fall 2 rise 1" % (
                i + 1, host, port, self.check_interval_ms))
        return "\n".join(lines) + "\n"

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="morvo-haproxy-")
        cfg = os.path.join(self.tmp, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(self.config())
        self.out = open(os.path.join(self.tmp, "haproxy.log"), "wb")
        # -db: stay in the foreground, so the PID we hold is haproxy's own.
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=self.out,
                                     stderr=subprocess.STDOUT)

        def listening():
            if self.proc.poll() is not None:
                raise RuntimeError("haproxy exited:\n" + self.log())
            try:
                with socket.create_connection(self.frontend, timeout=0.5):
                    return True
            except OSError:
                return False
        try:
            _wait(listening, 20, "haproxy to listen")
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def log(self):
        try:
            with open(os.path.join(self.tmp, "haproxy.log"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.out:
            self.out.close()
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False


def main(argv):
    if len(argv) >= 3 and argv[1] == "with-postgres" and argv[2] == "--":
        with Postgres() as pg:
            env = dict(os.environ, MORVO_TEST_PG=pg.conninfo)
            return subprocess.run(argv[3:], env=env).returncode
    print("usage: fleet_fixture.py with-postgres -- COMMAND ARGS...", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
