#!/usr/bin/env python3
"""A fleet on loopback: PostgreSQL, two data nodes (127.0.0.2 and 127.0.0.3), two control nodes
(127.0.0.1) and haproxy in front of them; the real client talks to haproxy only.

Usage: fleet_test.py --client PATH --service PATH CASE
  two_clients:    two clients at once land on different data nodes; both runs end "done" with
                  their result screens, and the fleet keeps one ended session per run.
  control_killed: a control node is killed (SIGKILL) mid-run; the run goes on through the
                  other one and ends normally.
  data_killed:    a data node is killed mid-run; that run ends, its session gets an end reason,
                  and new sessions go to the surviving node only.

Every process started here is ended here, by its own PID; every wait is bounded.
"""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet_fixture import Haproxy, Postgres  # noqa: E402
from morvo_e2e import (E2EFailure, ClientRun, check, first_line, free_port,  # noqa: E402
                       result_screen, screen_count, screen_value)

SHORT = ["-miss", "2", "-dropwin", "2"]
DATA_HOSTS = ("127.0.0.2", "127.0.0.3")
PORTS_PER_NODE = 4


def port_range_on(host, count, rng_seed):
    """A base port such that base..base+count-1 can all be bound on `host` right now."""
    import random
    rng = random.Random(rng_seed)
    for _ in range(200):
        base = rng.randrange(20000, 60000 - count)
        socks = []
        try:
            for p in range(base, base + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                socks.append(s)
                s.bind((host, p))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise E2EFailure("no free port range on %s" % host)


class Node:
    """One ry-morvo-service process of the fleet."""

    def __init__(self, binary, args, name, tmp):
        self.name = name
        self.err_path = os.path.join(tmp, name + ".err")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([binary] + args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.err)
        self.ready = self._ready_line(15.0)
        if self.ready is None:
            self.stop()
            raise E2EFailure("%s did not come up" % name, self.stderr_text())

    def _ready_line(self, seconds):
        line = first_line(self.proc, seconds)
        return None if line is None else line.decode()

    def control_port(self):
        m = re.search(r"control=127\.0\.0\.1:(\d+)", self.ready)
        check(m is not None, "control port on the ready line", self.ready)
        return int(m.group(1))

    def stderr_text(self):
        try:
            with open(self.err_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGTERM)
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.kill(self.proc.pid, signal.SIGKILL)
                    self.proc.wait(timeout=10)
        if self.proc.stdout:
            self.proc.stdout.close()
        self.err.close()


class Fleet:
    """PostgreSQL, two data nodes, two control nodes and haproxy; stopped in reverse."""

    def __init__(self, service, budget=2000, ttl=10):
        self.service = service
        self.budget = budget
        self.ttl = ttl
        self.nodes = []
        self.data = []
        self.control = []

    def __enter__(self):
        self.tmpdir = tempfile.TemporaryDirectory(prefix="morvo-fleet-")
        tmp = self.tmpdir.name
        self.secret = os.path.join(tmp, "secret")
        with open(self.secret, "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        os.chmod(self.secret, 0o600)
        self.pg = Postgres()
        self.pg.__enter__()
        try:
            common = ["--fleet", self.pg.conninfo, "--fleet-secret-file", self.secret,
                      "--admin-listen=", "--session-ttl", str(self.ttl)]
            for i, host in enumerate(DATA_HOSTS):
                base = port_range_on(host, PORTS_PER_NODE, os.getpid() * 7 + i)
                n = Node(self.service, common + [
                    "--role", "data", "--data-address", host, "--port-base", str(base),
                    "--port-count", str(PORTS_PER_NODE), "--threads", "2",
                    "--max-connections", str(self.budget), "--node-id", "data%d" % (i + 1)],
                    "data%d" % (i + 1), tmp)
                self.nodes.append(n)
                self.data.append(n)
            for i in range(2):
                self.report_log = os.path.join(tmp, "reports%d.jsonl" % (i + 1))
                n = Node(self.service, common + [
                    "--role", "control", "--listen", "127.0.0.1:0",
                    "--trusted-proxy", "127.0.0.1/32",
                    "--report-log", os.path.join(tmp, "reports%d.jsonl" % (i + 1))],
                    "control%d" % (i + 1), tmp)
                self.nodes.append(n)
                self.control.append(n)
            self.lb_port = free_port()
            self.lb = Haproxy(("127.0.0.1", self.lb_port),
                              [("127.0.0.1", c.control_port()) for c in self.control])
            self.lb.__enter__()
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    @property
    def server_arg(self):
        return "127.0.0.1:%d" % self.lb_port

    def sql(self, q):
        return [line.split("|") for line in self.pg.psql(q).strip().splitlines() if line]

    def sessions(self):
        """[id, node, end reason or "", opened or "", reports, admitted, tallied] each."""
        return self.sql("SELECT id, node, coalesce(end_reason, ''), coalesce(opened::text, ''), "
                        "reports, admitted, tallied FROM fleet_sessions ORDER BY started")

    def wait_sessions(self, pred, seconds, what):
        deadline = time.monotonic() + seconds
        while True:
            got = self.sessions()
            if pred(got):
                return got
            if time.monotonic() > deadline:
                raise E2EFailure("timed out waiting for " + what, json.dumps(got) + "\n" +
                                 self.logs())
            time.sleep(0.2)

    def start_session(self, tier=100):
        body = json.dumps({"browserUa": "e2e", "tier": tier}).encode()
        req = urllib.request.Request("http://%s/api/start" % self.server_arg, data=body,
                                     headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=10) as res:
            return json.loads(res.read())

    def results(self):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open("http://%s/api/results?limit=50" % self.server_arg, timeout=10) as res:
            return json.loads(res.read())["results"]

    def logs(self):
        return "\n".join("== %s ==\n%s" % (n.name, n.stderr_text()[-3000:]) for n in self.nodes)

    def __exit__(self, *exc):
        if getattr(self, "lb", None):
            self.lb.__exit__(None, None, None)
        for n in reversed(self.nodes):
            n.stop()
        self.pg.__exit__(None, None, None)
        self.tmpdir.cleanup()
        return False


def data_host_of(out):
    m = re.search(r" 数据面    (127\.0\.0\.\d+):(\d+)\.\.(\d+)（强制 IPv4）", out)
    check(m is not None, "data-plane line", out)
    return m.group(1)


def check_done(rc, out, err, cap, fleet):
    check(rc == 0, "exit status 0 (got %d)" % rc, out + err + fleet.logs())
    screen = result_screen(out)
    check(screen_value(screen, "结论") == "未触到上限", "conclusion cap reached", screen)
    check(screen_count(screen, "建立峰值") == cap, "peak %d" % cap, screen)
    check(screen_count(screen, "被中断") == 0, "no break", screen)


def case_two_clients(a):
    cap = 200
    with Fleet(a.service) as fleet:
        args = ["-server", fleet.server_arg, "-no-pause", "-cap", str(cap), "-hold", "1"] + SHORT
        c1 = ClientRun(a.client, args)
        c2 = ClientRun(a.client, args)
        try:
            r1 = c1.finish(60)
            r2 = c2.finish(60)
        finally:
            c1.kill()
            c2.kill()
        for rc, out, err in (r1, r2):
            check_done(rc, out, err, cap, fleet)
        hosts = {data_host_of(r1[1]), data_host_of(r2[1])}
        check(hosts == set(DATA_HOSTS), "the two runs on different data nodes (%r)" % hosts)
        rows = fleet.wait_sessions(
            lambda s: len(s) == 2 and all(r[2] and r[6] == "t" for r in s), 10,
            "both sessions ended with their data nodes' tallies")
        check({r[1] for r in rows} == {"data1", "data2"}, "one session per data node",
              json.dumps(rows))
        for r in rows:
            check(r[2] == "done", "end reason done", json.dumps(rows))
            check(r[3] == str(cap), "opened %d" % cap, json.dumps(rows))
            check(int(r[4]) >= 2, "reports counted", json.dumps(rows))
            check(int(r[5]) == cap, "the data node admitted %d" % cap, json.dumps(rows))
        # The result rows, through either control node: the fleet's results are in one place.
        deadline = time.monotonic() + 15
        while True:
            got = fleet.results()
            if len(got) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.3)
        check(len(got) == 2, "two result rows (got %d)" % len(got), json.dumps(got))
        for r in got:
            check(r["reason"] == "done" and r["opened"] == cap and r["tierAsked"] == cap,
                  "result row of a done run of %d" % cap, json.dumps(r))
            check(r["dataPlane"]["admitted"] == cap, "the data node's tally in the row",
                  json.dumps(r))
        # Both nodes' books are balanced again.
        booked = fleet.sql("SELECT id, reserved, sessions FROM fleet_nodes ORDER BY id")
        check(booked == [["data1", "0", "0"], ["data2", "0", "0"]], "reservations returned",
              json.dumps(booked))


def case_control_killed(a):
    cap = 300
    with Fleet(a.service) as fleet:
        args = ["-server", fleet.server_arg, "-no-pause", "-cap", str(cap), "-rate0", "50",
                "-rateinc", "10", "-hold", "3"] + SHORT
        c = ClientRun(a.client, args)
        try:
            check(c.read_until("数据面".encode(), 20), "the run started",
                  c.out.decode("utf-8", "replace"))
            fleet.wait_sessions(lambda s: len(s) == 1 and int(s[0][4]) >= 1, 10,
                                "the first report stored")
            # Mid-run: the first control node vanishes without a word.
            fleet.control[0].kill()
            rc, out, err = c.finish(90)
        finally:
            c.kill()
        check_done(rc, out, err, cap, fleet)
        rows = fleet.wait_sessions(lambda s: len(s) == 1 and s[0][2], 10, "the session ended")
        check(rows[0][2] == "done", "ended done", json.dumps(rows))
        check(rows[0][3] == str(cap), "opened %d" % cap, json.dumps(rows))


def case_data_killed(a):
    with Fleet(a.service) as fleet:
        args = ["-server", fleet.server_arg, "-no-pause", "-cap", "300", "-rate0", "50",
                "-rateinc", "10", "-hold", "5"] + SHORT
        c = ClientRun(a.client, args)
        try:
            check(c.read_until("数据面".encode(), 20), "the run started",
                  c.out.decode("utf-8", "replace"))
            host = data_host_of(c.out.decode("utf-8", "replace"))
            victim = fleet.data[DATA_HOSTS.index(host)]
            survivor = "data2" if victim.name == "data1" else "data1"
            # Mid-ramp, once the fleet has stored some of its counters.
            fleet.wait_sessions(lambda s: len(s) == 1 and s[0][3] and int(s[0][3]) >= 50, 20,
                                "the run under way")
            victim.kill()
            rc, out, err = c.finish(90)
        finally:
            c.kill()
        # The run ends; whatever the client concluded, it has a result screen and a status.
        check(rc is not None, "the client ended", out + err)
        result_screen(out)
        rows = fleet.wait_sessions(lambda s: len(s) == 1 and s[0][2], 20,
                                   "the lost node's session ended")
        check(rows[0][1] == victim.name, "the session was on the killed node", json.dumps(rows))
        # Once the node counts as gone, its reservation is released and new sessions go to
        # the survivor only.
        deadline = time.monotonic() + 20
        while True:
            gone = fleet.sql("SELECT reserved, sessions, seen <= now() - interval '10 seconds' "
                             "FROM fleet_nodes WHERE id = '%s'" % victim.name)
            if gone and gone[0] == ["0", "0", "t"]:
                break
            check(time.monotonic() < deadline, "the killed node counted as gone",
                  json.dumps(gone) + fleet.logs())
            time.sleep(0.3)
        # Whatever the client concluded from its connections' sudden end, the stored row says
        # what happened.
        fleet.wait_sessions(lambda s: s[0][2] == "data_node_lost", 5,
                            "end reason data_node_lost")
        deadline = time.monotonic() + 15
        while True:
            got = fleet.results()
            if got or time.monotonic() > deadline:
                break
            time.sleep(0.3)
        check(len(got) == 1 and got[0]["reason"] == "data_node_lost",
              "the result row's reason", json.dumps(got))
        for _ in range(3):
            s = fleet.start_session(100)
            check(s["host"] != victim_host(victim), "new session on the survivor", json.dumps(s))
        placed = fleet.sql("SELECT node FROM fleet_sessions WHERE node <> '%s'" % victim.name)
        check(len(placed) == 3 and all(p == [survivor] for p in placed),
              "three new sessions on %s" % survivor, json.dumps(placed))


def victim_host(node):
    return DATA_HOSTS[int(node.name[-1]) - 1]


CASES = {"two_clients": case_two_clients, "control_killed": case_control_killed,
         "data_killed": case_data_killed}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--service", required=True)
    ap.add_argument("case", choices=sorted(CASES))
    a = ap.parse_args()
    try:
        CASES[a.case](a)
    except E2EFailure as e:
        print(e, file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
