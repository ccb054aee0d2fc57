#!/usr/bin/env python3
"""End-to-end cases for ry-morvo-service run as a public service: HTTPS with a certificate the
client checks, certificate reload on SIGHUP, /healthz, /metrics and the drain on SIGTERM.

Usage: public_service.py --client PATH --service PATH CASE
The client trusts only a test CA made here: it runs in a private mount namespace where the
system CA bundle (the file libcurl reads) is the test CA. Loopback only; every process started
here is ended here, by its own PID. Exit status 77: the case cannot run here (no root for the
mount namespace).
"""

import argparse
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from morvo_e2e import (ClientRun, E2EFailure, Service, check, check_final_report,  # noqa: E402
                       result_screen, run_client, screen_count, screen_value)

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # an interpreter outside the system's (pyenv): use Debian's package
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

SKIP = 77
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
CONNECTED = " ✓ 已连接测试服务\n"
UNREACHABLE = " ✗ 连不上测试服务：请检查网络，或确认服务端正常。\n"
SHORT = ["-miss", "2", "-dropwin", "2"]


def hold_line(peak, hold):
    return "\n ✓ 已建立 %d 条并全部稳住，保持 %d 秒确认没有连接被掐断…\n" % (peak, hold)


class Skip(Exception):
    pass


# ---- certificates -------------------------------------------------------------------------

def openssl(*args):
    r = subprocess.run(["openssl"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    check(r.returncode == 0, "openssl " + " ".join(args[:2]), r.stderr.decode("utf-8", "replace"))


class Pki:
    """Two CAs in a temporary folder; server certificates for 127.0.0.1 signed by either."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="morvo-pki-")
        self.dir = self.tmp.name
        self.ca("trusted")
        self.ca("other")

    def path(self, name):
        return os.path.join(self.dir, name)

    def ca(self, name):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.path(name + "-ca.key"), "-out", self.path(name + "-ca.pem"),
                "-days", "2", "-subj", "/CN=ry-morvo test CA " + name,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def server(self, name, ca):
        """(certificate file, key file) for 127.0.0.1 with common name `name`."""
        key, csr, pem = (self.path(name + s) for s in (".key", ".csr", ".pem"))
        ext = self.path(name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
        openssl("x509", "-req", "-in", csr, "-CA", self.path(ca + "-ca.pem"),
                "-CAkey", self.path(ca + "-ca.key"), "-CAcreateserial", "-out", pem,
                "-days", "2", "-extfile", ext)
        return pem, key

    def cleanup(self):
        self.tmp.cleanup()


def require_namespace():
    if os.geteuid() != 0:
        raise Skip("a private mount namespace needs root")
    r = subprocess.run(["unshare", "-m", "true"], stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise Skip("unshare -m: " + r.stderr.decode("utf-8", "replace").strip())
    if not os.path.exists(SYSTEM_BUNDLE):
        raise Skip(SYSTEM_BUNDLE + " missing")


def trusting(ca_file, client):
    """The client's command: in its own mount namespace, the system bundle is `ca_file`."""
    script = 'mount --bind "$0" ' + SYSTEM_BUNDLE + ' && exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, ca_file, client]


def peer_common_name(port, ca_file):
    """The common name of the certificate a new handshake with the service shows."""
    ctx = ssl.create_default_context(cafile=ca_file)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            subject = dict(x[0] for x in s.getpeercert()["subject"])
            return subject.get("commonName")


# ---- service helpers ----------------------------------------------------------------------

class AdminService(Service):
    """A service whose admin listener is on a free port, read from the ready line's "admin="."""

    def __init__(self, binary, extra_args=(), **kw):
        super().__init__(binary, list(extra_args) + ["--admin-listen", "127.0.0.1:0"], **kw)
        self.admin_port = None

    def _wait_ready(self, seconds):
        buf = self._ready_line(seconds)
        if buf is None:
            return None
        m = re.search(rb"^listening control=127\.0\.0\.1:(\d+) data=\S+ "
                      rb"admin=127\.0\.0\.1:(\d+)\n", buf)
        if not m:
            return None
        self.admin_port = int(m.group(2))
        return int(m.group(1))


def http(method, url, body=None, cafile=None):
    """(status, headers, body bytes); no proxy, errors as answers."""
    handlers = [urllib.request.ProxyHandler({})]
    if cafile:
        handlers.append(urllib.request.HTTPSHandler(
            context=ssl.create_default_context(cafile=cafile)))
    opener = urllib.request.build_opener(*handlers)
    req = urllib.request.Request(url, data=body, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with opener.open(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def wait_exit(proc, seconds):
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def wait_for(pred, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return pred()


def check_clean_run(rc, out, err, svc, peak):
    """A run that reached its cap, held it with no connection cut, and ended with "done"."""
    check(rc == 0, "exit status 0 (got %d)" % rc, out + err)
    check(CONNECTED in out, "connected line", out)
    screen = result_screen(out)
    check(screen_value(screen, "结论") == "未触到上限", "conclusion cap reached", screen)
    check(screen_count(screen, "建立峰值") == peak, "peak %d" % peak, screen)
    check(screen_count(screen, "被中断") == 0, "no connection cut: heartbeats went on", screen)
    f = check_final_report(svc.reports(), "done", out)
    check(f["opened"] == peak and f["failed"] == 0 and f["broken"] == 0, "final counters", str(f))


# ---- cases --------------------------------------------------------------------------------

def case_tls_client(a):
    """The real client over HTTPS: it passes its certificate check with a certificate from the
    CA it trusts and fails (exit 1, its cannot-connect line) with one from another CA."""
    require_namespace()
    pki = Pki()
    try:
        good = pki.server("good.test", "trusted")
        stranger = pki.server("stranger.test", "other")
        trusted = pki.path("trusted-ca.pem")
        with Service(a.service, ["--tls-cert", good[0], "--tls-key", good[1]]) as svc:
            check(peer_common_name(svc.port, trusted) == "good.test", "served certificate")
            rc, out, err = run_client(trusting(trusted, a.client),
                                      ["-server", "https://127.0.0.1:%d" % svc.port,
                                       "-cap", "200", "-hold", "1"] + SHORT, 60)
            check_clean_run(rc, out, err, svc, 200)
            # Plain HTTP on the TLS port is no request the service answers.
            code = None
            try:
                code = http("GET", "http://127.0.0.1:%d/api/whoami" % svc.port)[0]
            except Exception:  # noqa: BLE001 - the service closes the connection
                pass
            check(code != 200, "no plain-HTTP answer on the HTTPS port")
        with Service(a.service, ["--tls-cert", stranger[0], "--tls-key", stranger[1]]) as svc:
            rc, out, err = run_client(trusting(trusted, a.client),
                                      ["-server", "https://127.0.0.1:%d" % svc.port,
                                       "-cap", "200"], 60)
            check(rc == 1, "exit status 1 with an untrusted certificate (got %d)" % rc, out + err)
            check(out.endswith(UNREACHABLE), "cannot-connect line ends the output", out)
            check(CONNECTED not in out, "no connected line", out)
            check(svc.reports() == [], "no report through an untrusted service")
    finally:
        pki.cleanup()


def case_tls_reload(a):
    """SIGHUP during a running session: its heartbeats go on, the next handshake shows the new
    certificate; a reload from broken files keeps the current one and says why."""
    require_namespace()
    pki = Pki()
    try:
        first = pki.server("first.test", "trusted")
        second = pki.server("second.test", "trusted")
        trusted = pki.path("trusted-ca.pem")
        cert, key = pki.path("live.pem"), pki.path("live.key")

        def install(pair):
            for src, dst in zip(pair, (cert, key)):
                with open(src, "rb") as f, open(dst + ".new", "wb") as g:
                    g.write(f.read())
                os.replace(dst + ".new", dst)

        install(first)
        with Service(a.service, ["--tls-cert", cert, "--tls-key", key],
                     heartbeat_ms=100) as svc:
            check(peer_common_name(svc.port, trusted) == "first.test", "first certificate")
            c = ClientRun(trusting(trusted, a.client),
                          ["-server", "https://127.0.0.1:%d" % svc.port, "-cap", "200",
                           "-hold", "6"] + SHORT)
            try:
                check(c.read_until(hold_line(200, 6).encode(), 40), "hold line",
                      c.out.decode("utf-8", "replace"))
                install(second)
                os.kill(svc.proc.pid, signal.SIGHUP)
                check(wait_for(lambda: "SIGHUP: certificate reloaded" in svc.stderr_text(), 5),
                      "reload logged", svc.stderr_text())
                check(peer_common_name(svc.port, trusted) == "second.test",
                      "the next handshake shows the new certificate")
                # A renewal gone wrong: the certificate file is cut short.
                with open(cert, "w") as f:
                    f.write("-----BEGIN CERTIFICATE-----\nnot a certificate\n")
                os.kill(svc.proc.pid, signal.SIGHUP)
                check(wait_for(lambda: "SIGHUP: reload failed" in svc.stderr_text(), 5),
                      "failed reload logged", svc.stderr_text())
                check(peer_common_name(svc.port, trusted) == "second.test",
                      "a failed reload keeps the current certificate")
                rc, out, err = c.finish(60)
            finally:
                c.kill()
            check_clean_run(rc, out, err, svc, 200)
            check(svc.proc.poll() is None, "the service still runs")
            fail_line = [l for l in svc.stderr_text().splitlines() if "reload failed" in l]
            check("--tls-cert " + cert in fail_line[0], "the failure names the file", fail_line[0])
    finally:
        pki.cleanup()


def case_tls_bad_files(a):
    """Unreadable or mismatched files: one line on standard error, exit status 1."""
    pki = Pki()
    try:
        one = pki.server("one.test", "trusted")
        two = pki.server("two.test", "trusted")
        cases = [
            ("missing certificate", [pki.path("none.pem"), one[1]], "--tls-cert"),
            ("missing key", [one[0], pki.path("none.key")], "--tls-key"),
            ("key of another certificate", [one[0], two[1]], "does not match"),
            ("key file as certificate", [one[1], one[1]], "--tls-cert"),
        ]
        for name, (cert, key), mention in cases:
            r = subprocess.run([a.service, "--listen", "127.0.0.1:0", "--admin-listen=",
                                "--tls-cert", cert, "--tls-key", key],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
            err = r.stderr.decode("utf-8", "replace")
            check(r.returncode == 1, "%s: exit status 1 (got %d)" % (name, r.returncode), err)
            check(r.stdout == b"", "%s: no ready line" % name)
            check(err.count("\n") == 1 and mention in err, "%s: one line naming it" % name, err)
    finally:
        pki.cleanup()


def scrape(port):
    status, headers, body = http("GET", "http://127.0.0.1:%d/metrics" % port)
    check(status == 200, "/metrics status 200 (got %d)" % status)
    check(headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"),
          "exposition format 0.0.4", str(headers))
    samples = {}
    for fam in text_string_to_metric_families(body.decode()):
        for s in fam.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def value(samples, name, **labels):
    key = (name, tuple(sorted(labels.items())))
    check(key in samples, "sample %s%r present" % (name, labels), "\n".join(map(str, samples)))
    return samples[key]


def case_health_metrics(a):
    """/healthz on the control listener; /metrics on the admin listener, checked after a known
    run: one client session ended "done", one session refused for the session limit."""
    with AdminService(a.service, ["--max-sessions", "1"]) as svc:
        admin = svc.admin_port
        status, _, body = http("GET", "http://127.0.0.1:%d/healthz" % svc.port)
        check(status == 200 and json.loads(body) == {"status": "ok"}, "healthz ok", body)
        status, _, _ = http("GET", "http://127.0.0.1:%d/metrics" % svc.port)
        check(status == 404, "no metrics on the public listener (got %d)" % status)
        before = scrape(admin)
        check(value(before, "morvo_sessions_started_total") == 0, "nothing started yet")

        rc, out, err = run_client(a.client, ["-server", svc.server_arg, "-cap", "200",
                                             "-hold", "1"] + SHORT, 60)
        check_clean_run(rc, out, err, svc, 200)
        held = svc.start_session()
        try:
            svc.start_session()
            check(False, "a second session beyond --max-sessions 1 was refused")
        except urllib.error.HTTPError as e:
            check(e.code == 503, "refused with 503 (got %d)" % e.code)

        m = scrape(admin)
        check(value(m, "morvo_sessions_started_total") == 2, "two sessions started")
        check(value(m, "morvo_sessions_active") == 1, "one session running")
        check(value(m, "morvo_sessions_ended_total", reason="done") == 1, "one ended done")
        for reason in ("limit_detected", "client_interrupt", "lost_server", "other", "expired",
                       "lifetime", "shutdown"):
            check(value(m, "morvo_sessions_ended_total", reason=reason) == 0,
                  "no session ended %s" % reason)
        check(value(m, "morvo_start_refusals_total", reason="too_many_sessions") == 1,
              "one refusal for the session limit")
        for reason in ("busy", "per_address", "rate", "shutting_down"):
            check(value(m, "morvo_start_refusals_total", reason=reason) == 0,
                  "no refusal %s" % reason)
        for name in ("morvo_data_connections_held", "morvo_data_connections_pending",
                     "morvo_budget_connections", "morvo_budget_reserved_connections",
                     "morvo_accept_errors_total", "morvo_late_sweeps_total",
                     "morvo_heartbeat_bytes_sent_total", "morvo_control_connections"):
            check(value(m, name) >= 0, name)
        check(value(m, "morvo_results_lost_total") == 0, "no result row lost")
        check(value(m, "morvo_draining") == 0, "not draining")
        # The final report of the hand-made session ends it.
        body = json.dumps({"sessionId": held["sessionId"], "token": held["token"],
                           "reason": "limit_detected"}).encode()
        check(http("POST", "http://127.0.0.1:%d/api/report" % svc.port, body)[0] == 200,
              "final report")
        m = scrape(admin)
        check(value(m, "morvo_sessions_active") == 0, "no session running")
        check(value(m, "morvo_sessions_ended_total", reason="limit_detected") == 1,
              "one ended limit_detected")


def case_drain(a):
    """The first SIGTERM: /healthz and /start answer 503, the running session keeps its
    heartbeats and ends normally, then the service exits 0 by itself. A second signal ends
    everything at once."""
    with AdminService(a.service, heartbeat_ms=100) as svc:
        admin = svc.admin_port
        c = ClientRun(a.client, ["-server", svc.server_arg, "-cap", "200", "-hold", "5"] + SHORT)
        try:
            check(c.read_until(hold_line(200, 5).encode(), 40), "hold line",
                  c.out.decode("utf-8", "replace"))
            os.kill(svc.proc.pid, signal.SIGTERM)
            check(wait_for(lambda: "drain:" in svc.stderr_text(), 5), "drain logged",
                  svc.stderr_text())
            status, _, body = http("GET", "http://127.0.0.1:%d/healthz" % svc.port)
            check(status == 503, "healthz 503 while draining (got %d)" % status, body)
            status, _, body = http("POST", "http://127.0.0.1:%d/api/start" % svc.port,
                                   b'{"browserUa":"e2e","tier":10}')
            check(status == 503 and json.loads(body)["error"] == "shutting_down",
                  "new session refused", body)
            check(value(scrape(admin), "morvo_draining") == 1, "draining gauge")
            rc, out, err = c.finish(60)
        finally:
            c.kill()
        check_clean_run(rc, out, err, svc, 200)
        check(wait_exit(svc.proc, 10) == 0, "exit 0 once the last session ended",
              svc.stderr_text())
        check("drain: no session left" in svc.stderr_text(), "drain end logged",
              svc.stderr_text())

    with Service(a.service) as svc:
        s = svc.start_session()
        conn = socket.create_connection(("127.0.0.1", s["portBase"]), timeout=5)
        conn.sendall(("RYMORVO1 %s %s\n" % (s["sessionId"], s["token"])).encode())
        check(conn.recv(1) != b"", "a heartbeat")
        os.kill(svc.proc.pid, signal.SIGTERM)
        check(wait_for(lambda: "drain:" in svc.stderr_text(), 5), "drain logged")
        check(svc.proc.poll() is None, "still running while the session runs")
        os.kill(svc.proc.pid, signal.SIGTERM)
        check(wait_exit(svc.proc, 10) == 0, "exit 0 after the second signal")
        conn.settimeout(5)
        closed = False
        try:
            while not closed:  # heartbeats until the close
                closed = conn.recv(4096) == b""
        except OSError:
            closed = True  # a reset ends it too
        conn.close()
        check(closed, "the data connection was closed")
        check("service_shutdown" in svc.stderr_text(), "the session ended by the stop",
              svc.stderr_text())


CASES = {
    "tls_client": case_tls_client,
    "tls_reload": case_tls_reload,
    "tls_bad_files": case_tls_bad_files,
    "health_metrics": case_health_metrics,
    "drain": case_drain,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("--service", required=True)
    p.add_argument("case", choices=sorted(CASES))
    a = p.parse_args()
    try:
        CASES[a.case](a)
    except Skip as e:
        print("skipped:", e)
        return SKIP
    except E2EFailure as e:
        print(e, file=sys.stderr)
        return 1
    print("ok", a.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
