#!/usr/bin/env python3
"""Fault matrix: whole runs of the real ry-morvo against a failing service, on loopback.

Usage: fault_matrix.py --client PATH --service PATH CASE [-- EMULATOR...]

With an emulator (wine) the client is the Windows build: its interrupt is Ctrl+C, which Wine
raises as a console control event when the process gets SIGINT; a console close, the Windows
form of the termination signal, cannot be raised from outside, so only SIGINT is sent there.

Each case checks the console, the exit status and the reports the service received. Runs that
get past the start-up use a terminal as standard output (PtyClient), so the client stops at its
Enter prompt after the release; at that moment its descriptors are listed from /proc, and no
socket to a data-plane port may be left open. The prompt comes after the final report and the
result screen, so this is the state in which the process ends.
"""

import argparse
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fakes import PROMPT, FakeControl, FakeData, PtyClient, data_sockets  # noqa: E402
from morvo_e2e import (E2EFailure, Service, check, check_final_report,  # noqa: E402
                       final_reports, result_screen, run_client, screen_value)

CONNECTED = " ✓ 已连接测试服务\n"
UNREACHABLE = " ✗ 连不上测试服务：请检查网络，或确认服务端正常。\n"
NO_SESSION = " ✗ 无法申请测试会话： "
LOST = "\n ⚠ 与服务器失联超过 10 秒，立即释放全部连接\n"
LIMIT_LINE = "\n ⏹ 已探到上限（%s），立即停止加压。\n"
REJECT_TEXT = "新连接被成批拒绝"
BROKEN_TEXT = "已建立的连接被成批掐断"
DATA_LINE = " 数据面    "
SCREEN_TITLE = " 测试结果\n"
HOLD_START = "\n ✓ 已建立 "
PREFIXES = ["whoami:/api", "whoami:/wp-json/ry-morvo/v1"]

GARBAGE = ("status", 200, "{\"sessionId\": ", "application/json")
HTML = ("status", 200, "<html><body>Welcome</body></html>", "text/html")
HTML_500 = ("status", 500, "<html><body>Internal Server Error</body></html>", "text/html")
JSON_500 = ("status", 500, "{}", "application/json")
DROP = ("drop",)


def finish_at_prompt(c, first_port, last_port, seconds):
    """Waits for the Enter prompt, checks that no data-plane socket is open, answers the
    prompt and returns (exit status, console text)."""
    check(c.read_until(PROMPT, seconds), "Enter prompt after the release", c.out)
    left = data_sockets(c.proc.pid, first_port, last_port)
    check(left == [], "no data-plane socket open at exit (%d left: %r)" % (len(left), left[:5]),
          c.out)
    # A progress cycle is 500 ms: a late progress line or clearing sequence would show by now.
    settle = time.monotonic() + 0.7
    while time.monotonic() < settle:
        c.pump(0.1)
    check(c.proc.poll() is None, "the client waits at its prompt", c.out)
    after = c.out[c.out.rindex(PROMPT) + len(PROMPT):]
    check(after == "", "nothing is written over the prompt (%r)" % after, c.out)
    c.enter()
    rc = c.wait(10)
    out = c.out
    check(rc == 0, "exit status 0 (got %r)" % rc, out + c.stderr())
    check(out.count(SCREEN_TITLE) == 1, "one result screen", out)
    check(out.index(result_screen(out)) < out.rindex(PROMPT), "prompt after the screen", out)
    return out


def check_sockets_seen(c, first_port, last_port):
    """The /proc check sees the client's live connections, so an empty list means closed."""
    deadline = time.monotonic() + 5
    while not data_sockets(c.proc.pid, first_port, last_port) and time.monotonic() < deadline:
        c.pump(0.1)
    check(data_sockets(c.proc.pid, first_port, last_port) != [],
          "data-plane sockets visible while the run holds them", c.out)


def fake_final(fc, reason):
    finals = fc.bodies("final")
    check(len(finals) == 1, "exactly one final report (got %d)" % len(finals), repr(fc.names()))
    f = finals[0]
    check(f.get("reason") == reason, "final reason %r (got %r)" % (reason, f.get("reason")))
    check(f.get("phase") == "done" and f.get("live") == 0 and "rate" not in f,
          "final report phase done, live 0, no rate", repr(f))
    check(f.get("sessionId") == "sess-e2e" and f.get("token") == "tok-e2e",
          "final report names the session", repr(f))
    return f


# ----- control plane ---------------------------------------------------------------------

def case_cp_whoami_faults(a):
    """Every prefix answered with garbage, HTML, a 500 or a dropped connection: no service."""
    for name, beh in [("garbage", GARBAGE), ("html", HTML), ("json 500", JSON_500),
                      ("html 500", HTML_500), ("drop", DROP)]:
        with FakeControl({p: beh for p in PREFIXES}) as fc:
            rc, out, err = run_client(a.client, ["-server", fc.server_arg, "-cap", "100"], 40)
            ctx = name + "\n" + out + err
            check(rc == 1, "exit status 1 (got %d)" % rc, ctx)
            check(out.endswith(UNREACHABLE), "cannot-connect line ends the output", ctx)
            check(CONNECTED not in out, "no connected line", ctx)
            check(fc.names() == PREFIXES, "each prefix tried once, nothing else (%r)"
                  % fc.names(), ctx)


def case_cp_start_faults(a):
    """The session request answered badly: the failure or refusal line, status 1, no report."""
    cases = [("garbage", GARBAGE, NO_SESSION), ("html", HTML, NO_SESSION),
             ("html 500", HTML_500, NO_SESSION), ("drop", DROP, NO_SESSION),
             ("refusal 503", ("status", 503, '{"error":"busy","message":"满了"}',
                              "application/json"), " ✗ 服务器拒绝： 满了\n")]
    for name, beh, line in cases:
        with FakeControl({"start": beh}) as fc:
            rc, out, err = run_client(a.client, ["-server", fc.server_arg, "-cap", "100"], 40)
            ctx = name + "\n" + out + err
            check(rc == 1, "exit status 1 (got %d)" % rc, ctx)
            check(CONNECTED in out, "connected line", ctx)
            last = out[out.index(CONNECTED) + len(CONNECTED):]
            check(last.startswith(line) and last.count("\n") == 1 and last.endswith("\n"),
                  "one failure line ends the output", ctx)
            check(len(last) > len(line) or line.endswith("\n"), "the error's text is shown", ctx)
            # A dropped answer on a kept-alive connection is sent once more by the HTTP
            # library on a fresh one; beyond that nothing may follow.
            check(set(fc.names()) == {"whoami:/api", "start"} and fc.names().count("start") <= 2,
                  "no report (%r)" % fc.names(), ctx)


def case_cp_whoami_slow(a):
    """/api answers after 12 s: given up at 8 s, the next prefix is tried and used."""
    refusal = ("status", 200, '{"error":"full"}', "application/json")
    with FakeControl({"whoami:/api": ("slow", 12, ("ok", {})), "start": refusal}) as fc:
        t0 = time.monotonic()
        rc, out, err = run_client(a.client, ["-server", fc.server_arg, "-cap", "100"], 40)
        took = time.monotonic() - t0
        check(rc == 1, "exit status 1 (got %d)" % rc, out + err)
        check(out.endswith(CONNECTED + " ✗ 服务器拒绝： full\n"), "connected, then refused", out)
        check(fc.names() == PREFIXES + ["start"], "second prefix used (%r)" % fc.names(), out)
        check(7.5 <= took < 11.5, "the first try gave up after 8 s (run took %.1f s)" % took, out)


def case_cp_start_slow(a):
    """/start answers after 14 s: given up at 10 s with the failure line."""
    with FakeControl({"start": ("slow", 14, ("ok", {}))}) as fc:
        t0 = time.monotonic()
        rc, out, err = run_client(a.client, ["-server", fc.server_arg, "-cap", "100"], 40)
        took = time.monotonic() - t0
        check(rc == 1, "exit status 1 (got %d)" % rc, out + err)
        check(NO_SESSION in out and out.endswith("\n"), "session failure line", out)
        check(9.5 <= took < 13.5, "gave up after 10 s (run took %.1f s)" % took, out)
        check(fc.names() == ["whoami:/api", "start"], "no report (%r)" % fc.names(), out)


def case_cp_killed_before_session(a):
    """The service answers /whoami and is gone before /start."""
    fc = FakeControl({"whoami:/api": ("die_after", ("ok", {}))})
    try:
        rc, out, err = run_client(a.client, ["-server", fc.server_arg, "-cap", "100"], 40)
        check(rc == 1, "exit status 1 (got %d)" % rc, out + err)
        check(out.endswith("\n") and NO_SESSION in out.split(CONNECTED, 1)[-1],
              "connected, then the session failure line", out)
        check(fc.names() == ["whoami:/api"], "nothing else reached the service", out)
    finally:
        fc.close()


def case_cp_report_faults(a):
    """Status reports answered with garbage: the service counts as lost after 10 s; the final
    report is still sent once. Answered with a JSON 500 they count as answers."""
    with FakeData("beat") as fd, \
            FakeControl({"report": GARBAGE}, fd.base, fd.count) as fc:
        c = PtyClient(a.client, ["-server", fc.server_arg, "-cap", "100", "-rate0", "200",
                                 "-hold", "60", "-miss", "2", "-dropwin", "2"])
        try:
            t0 = time.monotonic()
            out = finish_at_prompt(c, fd.base, fd.last_port, 30)
            took = time.monotonic() - t0
        finally:
            c.close()
        check(LOST in out, "lost-service line", out)
        check(10.0 <= took < 25, "lost after more than 10 s (%.1f s)" % took, out)
        check(out.index(LOST) < out.index(result_screen(out)), "lost line before the screen", out)
        check(len(fc.bodies("report")) >= 2, "status reports kept coming", repr(fc.names()))
        fake_final(fc, "lost_server")
    with FakeData("beat") as fd, \
            FakeControl({"report": JSON_500}, fd.base, fd.count) as fc:
        c = PtyClient(a.client, ["-server", fc.server_arg, "-cap", "100", "-rate0", "200",
                                 "-hold", "12", "-miss", "2", "-dropwin", "2"])
        try:
            out = finish_at_prompt(c, fd.base, fd.last_port, 40)
        finally:
            c.close()
        check(LOST not in out, "no lost-service line", out)
        fake_final(fc, "done")


# ----- data plane ------------------------------------------------------------------------

FAST_DEATHS = ["-miss", "1", "-dropn", "5", "-dropwin", "2"]


def run_against_fake_data(a, fd, args, seconds=40):
    with FakeControl({}, fd.base, fd.count) as fc:
        c = PtyClient(a.client, ["-server", fc.server_arg] + args)
        try:
            out = finish_at_prompt(c, fd.base, fd.last_port, seconds)
        finally:
            c.close()
        return out, fc


def case_dp_refuse(a):
    """Every data connection reset, or closed at once, right after it was accepted."""
    for mode in ("reset", "close"):
        with FakeData(mode) as fd:
            out, fc = run_against_fake_data(a, fd, ["-cap", "1000", "-rate0", "50", "-hold", "1"]
                                            + FAST_DEATHS)
        check(LIMIT_LINE % REJECT_TEXT in out, mode + ": rejection limit line", out)
        f = fake_final(fc, "limit_detected")
        # A reset that lands before the client saw its connect complete fails the dial
        # instead: both count toward the same batch.
        check(f["rejected"] + f["failed"] >= 5 and f["broken"] == 0, mode + ": counters",
              repr(f))
        want = "运营商限制：新连接被成批拒绝" if f["opened"] > 0 else "异常：一条都没连上"
        screen = result_screen(out)
        check(screen_value(screen, "结论") == want, mode + ": conclusion", screen)


def case_dp_mute(a):
    """Connections accepted but never sent a byte: broken by silence during the ramp."""
    with FakeData("mute") as fd:
        out, fc = run_against_fake_data(a, fd, ["-cap", "1000", "-rate0", "20", "-rateinc", "0",
                                                "-hold", "1"] + FAST_DEATHS)
    check(LIMIT_LINE % BROKEN_TEXT in out, "broken limit line", out)
    check(HOLD_START not in out, "no hold", out)
    f = fake_final(fc, "limit_detected")
    check(f["broken"] >= 5 and f["rejected"] == 0, "counters", repr(f))


def case_dp_silent_in_hold(a):
    """Heartbeats stop once every connection is up: the limit shows during the hold, which
    ends at once with the reason "done"; the screen shows the limit."""
    with FakeData("beat_then_silent", silence_after=100) as fd:
        with FakeControl({}, fd.base, fd.count) as fc:
            # Silence of 2 s is a death: ten beats of margin while the heartbeats still flow.
            c = PtyClient(a.client, ["-server", fc.server_arg, "-cap", "100", "-rate0", "200",
                                     "-hold", "30", "-miss", "2", "-dropn", "5",
                                     "-dropwin", "2"])
            try:
                hold = "\n ✓ 已建立 100 条并全部稳住，保持 30 秒确认没有连接被掐断…\n"
                check(c.read_until(hold, 20), "hold line", c.out)
                t_hold = time.monotonic()
                out = finish_at_prompt(c, fd.base, fd.last_port, 20)
                took = time.monotonic() - t_hold
            finally:
                c.close()
    check("⏹" not in out, "no limit line in the hold", out)
    check(took < 10, "the hold ended early (%.1f s)" % took, out)
    screen = result_screen(out)
    check(screen_value(screen, "结论") == "运营商限制：已建立的连接被成批中断", "conclusion", screen)
    f = fake_final(fc, "done")
    check(f["broken"] >= 5, "broken counted", repr(f))


def case_dp_both_limits(a):
    """One port never sends (broken batch), the other never accepts (dials time out, a batch of
    failures): the ramp ends with both flags set and the rejection text wins."""
    with FakeData(["mute", "backlog"]) as fd:
        out, fc = run_against_fake_data(a, fd, ["-cap", "1000", "-rate0", "20", "-rateinc", "0",
                                                "-hold", "1", "-miss", "1", "-dropn", "5",
                                                "-dropwin", "5"], seconds=40)
    check(LIMIT_LINE % REJECT_TEXT in out, "rejection text when both flags are set", out)
    check(LIMIT_LINE % BROKEN_TEXT not in out, "one limit line", out)
    f = fake_final(fc, "limit_detected")
    check(f["broken"] >= 5 and f["failed"] >= 5, "both batches counted", repr(f))


# ----- signals ---------------------------------------------------------------------------

def case_sig_before_data_plane(a):
    """Before the data-plane line a signal has its default effect: no release, no report."""
    for stage, script in [("whoami:/api", {"whoami:/api": ("slow", 10, ("ok", {}))}),
                          ("start", {"start": ("slow", 10, ("ok", {}))})]:
        for sig in a.signals:
            with FakeControl(script) as fc:
                c = PtyClient(a.client, ["-server", fc.server_arg, "-cap", "100"])
                try:
                    check(fc.wait_for(lambda n: stage in n, 10), "request %s made" % stage, c.out)
                    t_sig = time.monotonic()
                    c.signal(sig)
                    rc = c.wait(10)
                    took = time.monotonic() - t_sig
                finally:
                    c.close()
                ctx = "%s %s\n%s" % (stage, sig.name, c.out)
                # At once: the pending request alone would take seconds more.
                check(took < 3, "ended at once (%.1f s)" % took, ctx)
                want = a.killed_status(sig)
                check(want is None or rc == want, "ended by the signal (status %r)" % rc, ctx)
                check(DATA_LINE not in c.out and SCREEN_TITLE not in c.out, "no screen", ctx)
                check(not any(n.startswith(("report", "final")) for n in fc.names()),
                      "no report", ctx)


def signal_real_service(a, phase):
    for sig in a.signals:
        with Service(a.service) as svc:
            if phase == "ramp":
                args = ["-cap", "10000", "-rate0", "20", "-rateinc", "0", "-hold", "1"]
            else:
                args = ["-cap", "100", "-rate0", "200", "-hold", "60"]
            c = PtyClient(a.client, ["-server", svc.server_arg, "-miss", "2", "-dropwin", "2"]
                          + args)
            last = svc.port_base + svc.port_count - 1
            try:
                check(c.read_until(DATA_LINE if phase == "ramp" else "保持 60 秒", 20),
                      "phase reached", c.out)
                deadline = time.monotonic() + 10
                while (time.monotonic() < deadline
                       and not any(r.get("phase") == phase for r in svc.reports())):
                    c.pump(0.1)
                c.pump(0.3)
                check_sockets_seen(c, svc.port_base, last)
                c.signal(sig)
                out = finish_at_prompt(c, svc.port_base, last, 20)
            finally:
                c.close()
            reports = svc.reports()
            ctx = sig.name + "\n" + out
            check(any(r.get("phase") == phase for r in reports if "reason" not in r),
                  "a status report in phase %s" % phase, ctx)
            check_final_report(reports, "client_interrupt", ctx)
            if phase == "ramp":
                check(HOLD_START not in out and "⏹" not in out, "no hold and no limit line", ctx)


def case_sig_ramp(a):
    signal_real_service(a, "ramp")


def case_sig_hold(a):
    signal_real_service(a, "hold")


def case_sig_during_release(a):
    """More signals while the release waits for its final report change nothing."""
    slow_final = ("slow", 3, ("ok", {}))
    with FakeData("beat") as fd, FakeControl({"final": slow_final}, fd.base, fd.count) as fc:
        c = PtyClient(a.client, ["-server", fc.server_arg, "-cap", "100", "-rate0", "200",
                                 "-hold", "60", "-miss", "2", "-dropwin", "2"])
        try:
            check(c.read_until("保持 60 秒", 20), "hold line", c.out)
            c.signal(signal.SIGINT)
            check(fc.wait_for(lambda n: "final" in n, 10), "final report sent", c.out)
            t_final = time.monotonic()
            for sig in (a.signals * 3)[:3]:
                c.signal(sig)
                time.sleep(0.1)
            out = finish_at_prompt(c, fd.base, fd.last_port, 15)
            waited = time.monotonic() - t_final
        finally:
            c.close()
    check(waited >= 2.5, "the release waited for its report (%.1f s)" % waited, out)
    fake_final(fc, "client_interrupt")


def case_sig_main_release(a):
    """A signal while the main thread's own release waits for its final report: the main
    thread's release goes on ("done"), the signal does not start a second one."""
    slow_final = ("slow", 3, ("ok", {}))
    with FakeData("beat") as fd, FakeControl({"final": slow_final}, fd.base, fd.count) as fc:
        c = PtyClient(a.client, ["-server", fc.server_arg, "-cap", "100", "-rate0", "200",
                                 "-hold", "0", "-miss", "2", "-dropwin", "2"])
        try:
            check(fc.wait_for(lambda n: "final" in n, 20), "final report sent", c.out)
            t_final = time.monotonic()
            for sig in (a.signals * 2)[:2]:
                c.signal(sig)
                time.sleep(0.2)
            out = finish_at_prompt(c, fd.base, fd.last_port, 15)
            waited = time.monotonic() - t_final
        finally:
            c.close()
    check(waited >= 2.5, "the release waited for its report (%.1f s)" % waited, out)
    fake_final(fc, "done")


# ----- service killed --------------------------------------------------------------------

def killed_service(a, phase):
    svc = Service(a.service).start()
    try:
        # Deaths of the data connections alone must not end the run: only the silence of the
        # control plane may, so the batch size is out of reach.
        if phase == "ramp":
            args = ["-cap", "10000", "-rate0", "20", "-rateinc", "0", "-hold", "1"]
        else:
            args = ["-cap", "100", "-rate0", "200", "-hold", "60"]
        c = PtyClient(a.client, ["-server", svc.server_arg, "-dropn", "100000", "-miss", "2",
                                 "-dropwin", "2"] + args)
        last = svc.port_base + svc.port_count - 1
        try:
            check(c.read_until(DATA_LINE if phase == "ramp" else "保持 60 秒", 20),
                  "phase reached", c.out)
            deadline = time.monotonic() + 10
            while (time.monotonic() < deadline
                   and not any(r.get("phase") == phase for r in svc.reports())):
                c.pump(0.1)
            svc.kill()
            killed_at = time.monotonic()
            out = finish_at_prompt(c, svc.port_base, last, 30)
            took = time.monotonic() - killed_at
        finally:
            c.close()
        check(LOST in out, "lost-service line", out)
        check(9.0 <= took < 25, "gave the service up after 10 s (%.1f s)" % took, out)
        check("⏹" not in out, "no limit line", out)
        if phase == "ramp":
            check(HOLD_START not in out, "no hold", out)
        reports = svc.reports()
        check(any(r.get("phase") == phase for r in reports), "a report in phase " + phase, out)
        check(final_reports(reports) == [], "the dead service received no final report")
    finally:
        svc.stop()
        svc.tmp.cleanup()


def case_killed_ramp(a):
    killed_service(a, "ramp")


def case_killed_hold(a):
    killed_service(a, "hold")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    argv = sys.argv[1:]
    emulator = []
    if "--" in argv:
        emulator = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("--service", required=True)
    p.add_argument("case", choices=sorted(CASES))
    a = p.parse_args(argv)
    if emulator:
        a.client = emulator + [os.path.abspath(a.client)]
        a.signals = (signal.SIGINT,)
        # Windows' default Ctrl+C effect ends the process with STATUS_CONTROL_C_EXIT; Wine does
        # not pass that status on to its Unix parent, so the status is not checked there.
        a.killed_status = lambda sig: None
    else:
        a.signals = (signal.SIGINT, signal.SIGTERM)
        a.killed_status = lambda sig: -sig
    try:
        CASES[a.case](a)
    except E2EFailure as e:
        print(e, file=sys.stderr)
        return 1
    print("ok", a.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
