#!/usr/bin/env python3
"""Client cases that both builds must pass alike: how addresses, redirects, answers and time
limits reach the service. Run for the Linux client (tests/e2e) and, with an emulator after "--",
for the Windows client under Wine (tests/wine); the assertions are the same for both.

Usage: parity_cases.py --client PATH CASE [-- EMULATOR...]

The slow_lookup case needs a network namespace of its own (it re-runs itself under
`unshare --net --mount`, with a stand-in name server on its loopback); it is skipped (status 77)
where that cannot be made.
"""

import argparse
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fakes import JSON, FakeControl, FakeData  # noqa: E402
from morvo_e2e import E2EFailure, check, run_client  # noqa: E402

CONNECTED = " ✓ 已连接测试服务\n"
UNREACHABLE = " ✗ 连不上测试服务：请检查网络，或确认服务端正常。\n"
DATA_LINE = " 数据面    "
PREFIXES = ["whoami:/api", "whoami:/wp-json/ry-morvo/v1"]
REFUSE = ("status", 200, '{"error":"full"}', JSON)  # ends a run right after discovery
REFUSED = " ✗ 服务器拒绝： full\n"


def redirect(code, location, delay=0):
    beh = ("raw", code, b"", [("Location", location), ("Content-Length", "0")])
    return ("slow", delay, beh) if delay else beh


def refused_after_connect(a, fc, extra, ctx=""):
    rc, out, err = run_client(a.client, ["-server", fc.server_arg, "-cap", "100"] + extra, 60)
    ctx = "%s\n%s%s\npaths: %r" % (ctx, out, err, fc.paths)
    check(rc == 1, "exit status 1 (got %d)" % rc, ctx)
    check(out.endswith(CONNECTED + REFUSED), "connected, then refused", ctx)
    return out


def case_ipv6_server(a):
    """-server with an IPv6 literal reaches a service on ::1, with and without a scheme."""
    for form in ("[::1]:%d", "http://[::1]:%d"):
        with FakeControl({"start": REFUSE}, host="::1") as fc:
            arg = form % fc.port
            rc, out, err = run_client(a.client, ["-server", arg, "-cap", "100"], 60)
            ctx = arg + "\n" + out + err
            check(rc == 1, "exit status 1 (got %d)" % rc, ctx)
            check(out.endswith(CONNECTED + REFUSED), "connected over IPv6, then refused", ctx)
            check(fc.paths[:2] == ["/api/whoami", "/api/start"], "requests (%r)" % fc.paths, ctx)


def case_redirect_targets(a):
    """Location values are taken relative to the address that answered (RFC 3986)."""
    cases = [
        ("query only", "?x=1", "/api/whoami?x=1"),
        ("dot segments", "../v2/whoami", "/v2/whoami"),
        ("relative path", "me", "/api/me"),
        ("absolute path with dots", "/a/./b/../c", "/a/c"),
        ("fragment", "/frag#part", "/frag"),
    ]
    for name, location, want in cases:
        with FakeControl({"whoami:/api": redirect(302, location), "start": REFUSE}) as fc:
            refused_after_connect(a, fc, [], name)
            check(fc.paths[:2] == ["/api/whoami", want],
                  "%s: %r followed to %r (%r)" % (name, location, want, fc.paths))
    # Network-path and absolute references name another service.
    with FakeControl({"start": REFUSE}) as target:
        for name, location in [("network path", "//127.0.0.1:%d/elsewhere" % target.port),
                               ("absolute", "http://127.0.0.1:%d/elsewhere" % target.port)]:
            with FakeControl({"whoami:/api": redirect(307, location), "start": REFUSE}) as fc:
                refused_after_connect(a, fc, [], name)
                check(fc.paths[:2] == ["/api/whoami", "/api/start"],
                      "%s: whoami answered elsewhere (%r)" % (name, fc.paths))
        check(target.paths.count("/elsewhere") == 2, "both redirects reached the other service "
              "(%r)" % target.paths)


def case_url_check(a):
    """-api values that make no valid address, or one that needs escaping."""
    # "x" makes the port text "PORTx": that candidate fails without a request.
    with FakeControl({"start": REFUSE}) as fc:
        refused_after_connect(a, fc, ["-api", "x"], "-api x")
        check(fc.paths[:2] == ["/api/whoami", "/api/start"],
              "no request for the malformed candidate (%r)" % fc.paths)
    # Blanks and non-ASCII are escaped in the request line; that prefix answers and is kept.
    with FakeControl({"start": REFUSE}) as fc:
        refused_after_connect(a, fc, ["-api", "/a bé"], "-api '/a bé'")
        check(fc.paths[:2] == ["/a%20b%C3%A9/whoami", "/a%20b%C3%A9/start"],
              "escaped prefix used (%r)" % fc.paths)
    # A broken escape is refused without a request, as is a port out of range.
    with FakeControl({"start": REFUSE}) as fc:
        refused_after_connect(a, fc, ["-api", "/x%zz"], "-api /x%zz")
        check(fc.paths[:2] == ["/api/whoami", "/api/start"],
              "no request for the bad escape (%r)" % fc.paths)


def case_answer_reading(a):
    """Bad bytes in texts are replaced, not fatal; a byte-order mark is not JSON; only gzip is
    undone."""
    bad_text = ("raw", 200, b'{"service":"caf\xe9","n":"\\ud800"}',
                [("Content-Type", JSON), ("Content-Length", "31")])
    with FakeControl({"whoami:/api": bad_text, "start": REFUSE}) as fc:
        refused_after_connect(a, fc, [], "invalid UTF-8 in a text")
        check(fc.names()[:2] == ["whoami:/api", "start"], "/api kept (%r)" % fc.names())
    bom = b"\xef\xbb\xbf{}"
    deflated = zlib.compress(b"{}")
    for name, beh in [
        ("byte-order mark", ("raw", 200, bom, [("Content-Type", JSON),
                                               ("Content-Length", str(len(bom)))])),
        ("deflate", ("raw", 200, deflated, [("Content-Type", JSON), ("Content-Encoding", "deflate"),
                                            ("Content-Length", str(len(deflated)))])),
    ]:
        with FakeControl({"whoami:/api": beh, "start": REFUSE}) as fc:
            refused_after_connect(a, fc, [], name)
            check(fc.names()[:3] == PREFIXES + ["start"],
                  "%s: /api fails, the next prefix wins (%r)" % (name, fc.names()))


def case_datahost_literal(a):
    """Only a dotted quad is a literal: "127.1" is resolved, "127.0.0.1:5" fails to resolve."""
    with FakeData("beat", count=4) as fd, \
            FakeControl(data_port_base=fd.base, data_port_count=4) as fc:
        args = ["-server", fc.server_arg, "-cap", "100", "-rate0", "500", "-hold", "0",
                "-no-pause"]
        rc, out, err = run_client(a.client, args + ["-datahost", "127.1"], 60)
        ctx = out + err
        check(rc == 0, "exit status 0 (got %d)" % rc, ctx)
        check(DATA_LINE + "127.0.0.1:%d..%d" % (fd.base, fd.base + 3) in out,
              "the resolver's address in the data-plane line", ctx)
        rc, out, err = run_client(a.client, args + ["-datahost", "127.0.0.1:5"], 60)
        ctx = out + err
        check(rc == 1, "exit status 1 (got %d)" % rc, ctx)
        check(" ✗ 无法解析数据面 IPv4 地址（127.0.0.1:5）：" in out, "resolver failure line", ctx)
        check(DATA_LINE not in out, "no data-plane line", ctx)


def timed_discovery(a, script, name):
    with FakeControl(dict(script, start=REFUSE)) as fc:
        t0 = time.monotonic()
        rc, out, err = run_client(a.client, ["-server", fc.server_arg, "-cap", "100"], 60)
        took = time.monotonic() - t0
        ctx = "%s\n%s%s\n%r" % (name, out, err, fc.names())
        check(rc == 1 and out.endswith(CONNECTED + REFUSED), "connected, then refused", ctx)
        check(fc.names()[-2:] == ["whoami:/wp-json/ry-morvo/v1", "start"],
              "the next prefix won", ctx)
        check(7.5 <= took < 11.5, "%s: /api given up after 8 s (run took %.1f s)" % (name, took),
              ctx)


def case_deadline_phases(a):
    """One 8-second limit for the whole /whoami exchange: a body that stalls, and a redirect
    chain whose hops are each quick enough but together too slow."""
    timed_discovery(a, {"whoami:/api": ("trickle", 12, b'{"service":"morvo-e2e"}')},
                    "body stalls")
    chain = {"whoami:/api": redirect(302, "/api/r1", 3)}
    for i in range(1, 4):
        chain["other:/api/r%d" % i] = redirect(302, "/api/r%d" % (i + 1), 3)
    timed_discovery(a, chain, "slow redirect chain")


# ----- a slow name lookup, in a network namespace of our own ---------------------------------

SLOW_NAME = "slow.morvo.test"
LOOKUP_DELAY = 4.0


class SlowDns:
    """A name server on 127.0.0.1:53 that answers every A question with 127.0.0.1 and every
    other question with no address, each after LOOKUP_DELAY seconds."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.asked = []
        self.stop = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stop.is_set():
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if r:
                data, peer = self.sock.recvfrom(2048)
                self.asked.append(time.monotonic())
                threading.Timer(LOOKUP_DELAY, self._answer, (data, peer)).start()

    def _answer(self, q, peer):
        if self.stop.is_set() or len(q) < 12:
            return
        end = 12
        while end < len(q) and q[end] != 0:
            end += q[end] + 1
        question = q[12:end + 5]
        qtype = struct.unpack("!H", q[end + 1:end + 3])[0]
        answers = b""
        if qtype == 1:
            answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        header = q[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if answers else 0, 0, 0)
        try:
            self.sock.sendto(header + question + answers, peer)
        except OSError:
            pass

    def close(self):
        self.stop.set()
        self.sock.close()


def case_slow_lookup(a):
    """A lookup that takes 4 s, then a host that never completes the handshake: each /whoami
    try still ends at 8 s, so both tries are over after about 16 s (not 4 + 8 s per try)."""
    if os.environ.get("MORVO_IN_NETNS") != "1":
        raise Reexec()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as conf:
        conf.write("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    if a.emulator:
        # Wine's sockets are made by its server process: hide any server running outside this
        # namespace (its socket lives under /tmp), so that Wine starts one in here.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp"], check=True)
    dns = SlowDns()
    # A listener whose queue is full: further handshakes are never answered.
    dead = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    dead.bind(("127.0.0.1", 0))
    dead.listen(0)
    port = dead.getsockname()[1]
    fillers = []
    for _ in range(2):
        f = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        f.setblocking(False)
        f.connect_ex(("127.0.0.1", port))
        fillers.append(f)
    time.sleep(0.2)
    try:
        t0 = time.monotonic()
        rc, out, err = run_client(a.client, ["-server", "http://%s:%d" % (SLOW_NAME, port),
                                             "-cap", "100"], 60)
        ended = time.monotonic()
        ctx = "%s%s\nlookups at %r, end at %.1f" % (out, err, [round(t - t0, 1) for t in dns.asked],
                                                    ended - t0)
        check(dns.asked, "the name was looked up through the stand-in", ctx)
        check(rc == 1 and out.endswith(UNREACHABLE), "unreachable after both tries", ctx)
        # Counted from the first lookup, so that the emulator's start-up does not count.
        took = ended - dns.asked[0]
        check(14.5 <= took < 18.5, "two tries of 8 s each (took %.1f s)" % took, ctx)
    finally:
        if a.emulator:
            wine = a.emulator[-1]
            server = os.path.join(os.path.dirname(wine), "wineserver")
            # Waits for the Wine server started in this namespace (ours) to end.
            subprocess.run(a.emulator[:-1] + [server if os.path.exists(server) else "wineserver",
                                               "-w"], timeout=60)
        dns.close()
        dead.close()
        for f in fillers:
            f.close()


class Reexec(Exception):
    pass


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    argv = sys.argv[1:]
    emulator = []
    if "--" in argv:
        emulator = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("case", choices=sorted(CASES))
    a = p.parse_args(argv)
    a.emulator = emulator
    if emulator:
        a.client = emulator + [os.path.abspath(a.client)]
    try:
        CASES[a.case](a)
    except Reexec:
        probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
        if probe.returncode != 0:
            print("SKIP: no network namespace here: " + probe.stderr.decode(errors="replace"))
            return 77
        env = dict(os.environ, MORVO_IN_NETNS="1")
        return subprocess.run(["unshare", "--net", "--mount", sys.executable] + sys.argv,
                              env=env).returncode
    except E2EFailure as e:
        print(e, file=sys.stderr)
        return 1
    print("ok", a.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
