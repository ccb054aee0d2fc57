#!/usr/bin/env python3
"""End-to-end cases: the real ry-morvo against the real ry-morvo-service on loopback.

Usage: run_case.py --client PATH --service PATH CASE
Each case checks the console lines, the exit status and the reports the service received.
Standard output of the client is a pipe here, so no Enter prompt and no control sequence may
appear in any case.
"""

import argparse
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from morvo_e2e import (HYPHENS, ClientRun, E2EFailure, Service, check,  # noqa: E402
                       check_final_report, check_plain_output, estimate_of, final_reports,
                       free_port, result_screen, run_client, screen_count, screen_value)

CONNECTED = " ✓ 已连接测试服务\n"
UNREACHABLE = " ✗ 连不上测试服务：请检查网络，或确认服务端正常。\n"
LOST = "\n ⚠ 与服务器失联超过 10 秒，立即释放全部连接\n"
LIMIT_LINE = "\n ⏹ 已探到上限（%s），立即停止加压。\n"
SHORT = ["-miss", "2", "-dropwin", "2"]


def hold_line(peak, hold):
    return "\n ✓ 已建立 %d 条并全部稳住，保持 %d 秒确认没有连接被掐断…\n" % (peak, hold)


def data_plane_line(first, last):
    return " 数据面    127.0.0.1:%d..%d（强制 IPv4）\n%s\n" % (first, last, HYPHENS)


def check_startup(out, svc):
    """The connected line, and the data-plane line with the ports of one shard."""
    check(CONNECTED in out, "connected line", out)
    lines = [data_plane_line(f, l) for f, l in svc.slices()]
    check(any(line in out for line in lines), "data-plane line (one of %r) and separator"
          % svc.slices(), out)


def check_status_reports(reports, phases_wanted, out):
    status = [r for r in reports if "reason" not in r]
    check(len(status) >= 2, "status reports received (%d)" % len(status), out)
    for r in status:
        check("rate" in r, "status report carries rate")
        check(r.get("ua", "").startswith("ry-morvo/1.2.0 "), "status report ua", str(r))
    seen = {r.get("phase") for r in status}
    for p in phases_wanted:
        check(p in seen, "a status report with phase %r (seen %r)" % (p, sorted(seen)), out)


def case_capped(a):
    with Service(a.service) as svc:
        rc, out, err = run_client(a.client, ["-server", svc.server_arg, "-cap", "300",
                                             "-hold", "1"] + SHORT, seconds=60)
        check(rc == 0, "exit status 0 (got %d)" % rc, out + err)
        check_plain_output(out)
        check_startup(out, svc)
        check(hold_line(300, 1) in out, "hold line with peak 300 and 1 s", out)
        screen = result_screen(out)
        check(screen_value(screen, "结论") == "未触到上限", "conclusion cap reached", screen)
        check(screen_value(screen, "估计上限") == "≥ 300 条（本次加压没有触到你的上限）",
              "not-reached estimate line", screen)
        check(screen_count(screen, "建立峰值") == 300, "peak 300", screen)
        check(screen_count(screen, "被中断") == 0, "no break", screen)
        check(out.endswith(screen), "the screen is the last output", out)
        reports = svc.reports()
        check_status_reports(reports, ["ramp"], out)
        f = check_final_report(reports, "done", out)
        check(f["opened"] == 300 and f["failed"] == 0, "final counters", str(f))


def case_evict(a):
    n = 300
    with Service(a.service, ["--nat-limit", str(n), "--nat-mode", "evict"],
                 heartbeat_ms=100) as svc:
        rc, out, err = run_client(a.client, ["-server", svc.server_arg, "-cap", "2000",
                                             "-rate0", "50", "-rateinc", "10", "-hold", "1"]
                                  + SHORT, seconds=90)
        check(rc == 0, "exit status 0 (got %d)" % rc, out + err)
        check_plain_output(out)
        check_startup(out, svc)
        check(LIMIT_LINE % "已建立的连接被成批掐断" in out, "broken limit line", out)
        screen = result_screen(out)
        check(screen_value(screen, "结论") == "运营商限制：已建立的连接被成批中断",
              "conclusion broken batch", screen)
        est, low, high = estimate_of(screen)
        # The trace-back lands below N by up to the ramp rate times (heartbeat + sample period).
        check(abs(est - n) <= n * 15 // 100, "estimate %d within 15%% of %d" % (est, n), screen)
        check(low <= n <= high, "N inside the interval %d ~ %d" % (low, high), screen)
        check(" 说明：加压过程中，先前已建立、一直正常的连接开始成批收不到心跳\n" in screen,
              "broken note", screen)
        check_final_report(svc.reports(), "limit_detected", out)


def case_reject(a):
    n = 200
    with Service(a.service, ["--nat-limit", str(n), "--nat-mode", "reject"]) as svc:
        rc, out, err = run_client(a.client, ["-server", svc.server_arg, "-cap", "1000",
                                             "-rate0", "50", "-rateinc", "10", "-hold", "1"]
                                  + SHORT, seconds=90)
        check(rc == 0, "exit status 0 (got %d)" % rc, out + err)
        check_plain_output(out)
        check(LIMIT_LINE % "新连接被成批拒绝" in out, "reject limit line", out)
        screen = result_screen(out)
        check(screen_value(screen, "结论") == "运营商限制：新连接被成批拒绝",
              "conclusion reject batch", screen)
        est, low, high = estimate_of(screen)
        check(low == high, "no interval for rejections", screen)
        check(abs(est - n) <= n * 5 // 100, "estimate %d within 5%% of %d" % (est, n), screen)
        check(" 说明：新连接在大批地被拒绝，说明运营商已经不再给你分配新会话。\n" in screen,
              "reject note", screen)
        check(screen_count(screen, "被拒绝") >= 25, "a batch of rejections counted", screen)
        f = check_final_report(svc.reports(), "limit_detected", out)
        check(f["rejected"] >= 25, "final report counts the rejections", str(f))


def case_unreachable_ports(a):
    # The data plane listens on 127.0.0.1 only; 127.0.0.2 (loopback too) refuses every port.
    with Service(a.service) as svc:
        rc, out, err = run_client(a.client, ["-server", svc.server_arg, "-cap", "300",
                                             "-hold", "1", "-datahost", "127.0.0.2"] + SHORT,
                                  seconds=60)
        check(rc == 0, "exit status 0 (got %d)" % rc, out + err)
        check_plain_output(out)
        check(LIMIT_LINE % "新连接被成批拒绝" in out, "failed dials end the ramp as a batch", out)
        screen = result_screen(out)
        check(screen_value(screen, "结论") == "异常：一条都没连上", "conclusion none", screen)
        want = (" 估计上限   不可用（这不代表你的宽带上限是 0）\n"
                "\n"
                " 说明：一条都没建起来，通常是网络屏蔽了高位端口（公司网 / 校园网常见），\n"
                "       或者测试服务不可达。换一个网络环境再试。\n")
        check(want in screen, "unavailable estimate and explanation lines", screen)
        check(" 评级 " not in screen, "no rating line", screen)
        check(screen_count(screen, "建连失败") >= 25, "failures counted", screen)
        f = check_final_report(svc.reports(), "limit_detected", out)
        check(f["opened"] == 0 and f["failed"] >= 25, "final counters", str(f))


def case_interrupt(a):
    with Service(a.service) as svc:
        c = ClientRun(a.client, ["-server", svc.server_arg, "-cap", "300", "-hold", "30"]
                      + SHORT)
        try:
            hl = hold_line(300, 30).encode()
            check(c.read_until(hl, 40), "hold line appears", c.out.decode("utf-8", "replace"))
            time.sleep(0.3)
            c.signal(signal.SIGINT)
            rc, out, err = c.finish(20)
        finally:
            c.kill()
        check(rc == 0, "exit status 0 after SIGINT (got %d)" % rc, out + err)
        check_plain_output(out)
        screen = result_screen(out)
        hold_end = out.index(hold_line(300, 30)) + len(hold_line(300, 30))
        between = out[hold_end:out.index(screen)]
        check(between.startswith("\n") or "\n\n" in between,
              "an empty line before the result screen", out)
        check(screen_value(screen, "结论") == "未触到上限", "conclusion", screen)
        reports = svc.reports()
        check_status_reports(reports, ["hold"], out)
        check_final_report(reports, "client_interrupt", out)


def case_lost_server(a):
    svc = Service(a.service).start()
    try:
        # The killed service takes the data connections with it; a large -dropn keeps those
        # deaths from counting as a batch, so only the silence of the control plane ends the run.
        c = ClientRun(a.client, ["-server", svc.server_arg, "-cap", "300", "-hold", "60",
                                 "-dropn", "100000"] + SHORT)
        try:
            check(c.read_until(hold_line(300, 60).encode(), 40), "hold line appears",
                  c.out.decode("utf-8", "replace"))
            # Let the service hear the hold first, then let it vanish.
            deadline = time.monotonic() + 5
            while (time.monotonic() < deadline
                   and not any(r.get("phase") == "hold" for r in svc.reports())):
                time.sleep(0.1)
            svc.kill()
            killed_at = time.monotonic()
            rc, out, err = c.finish(45)
        finally:
            c.kill()
        took = time.monotonic() - killed_at
        check(rc == 0, "exit status 0 (got %d)" % rc, out + err)
        check_plain_output(out)
        check(LOST in out, "lost-service line", out)
        check(took >= 9.0, "no give-up before 10 s of silence (%.1f s)" % took, out)
        screen = result_screen(out)
        check(out.index(LOST) < out.index(screen), "lost line before the screen", out)
        reports = svc.reports()
        check_status_reports(reports, ["hold"], out)
        check(final_reports(reports) == [], "the dead service received no final report")
    finally:
        svc.stop()
        svc.tmp.cleanup()


def case_refused_session(a):
    # One session allowed, and another client holds it: the next /start is refused.
    with Service(a.service, ["--max-sessions", "1"]) as svc:
        svc.start_session()
        rc, out, err = run_client(a.client, ["-server", svc.server_arg, "-cap", "300"], 30)
        check(rc == 1, "exit status 1 (got %d)" % rc, out + err)
        check_plain_output(out)
        check(CONNECTED in out, "connected line", out)
        check(re.search(r"^ ✗ 服务器拒绝： \S.*\n\Z", out, re.M) is not None,
              "refusal line ends the output", out)
        check(svc.reports() == [], "no report on a refused session")


def case_budget(a):
    # A budget of 700 connections: a run of 400 holds all of its connections, the next run of
    # 400 is refused at once instead of being admitted short, and once the first run ends its
    # connections serve the next one.
    with Service(a.service, ["--max-connections", "700"]) as svc:
        first = ClientRun(a.client, ["-server", svc.server_arg, "-cap", "400", "-hold", "30"]
                          + SHORT)
        try:
            hl = hold_line(400, 30).encode()
            check(first.read_until(hl, 60), "first run holds all 400",
                  first.out.decode("utf-8", "replace"))
            rc, out, err = run_client(a.client, ["-server", svc.server_arg, "-cap", "400"], 30)
            check(rc == 1, "second run: exit status 1 (got %d)" % rc, out + err)
            check_plain_output(out)
            check(re.search(r"^ ✗ 服务器拒绝： \S.*\n\Z", out, re.M) is not None,
                  "second run: refusal line ends the output", out)
            time.sleep(1.0)  # the first run's connections keep their heartbeats meanwhile
            first.signal(signal.SIGINT)
            rc, out, err = first.finish(20)
        finally:
            first.kill()
        check(rc == 0, "first run: exit status 0 after SIGINT (got %d)" % rc, out + err)
        screen = result_screen(out)
        check(screen_value(screen, "结论") == "未触到上限", "first run: no limit met", screen)
        check_final_report(svc.reports(), "client_interrupt", out)
        rc, out, err = run_client(a.client, ["-server", svc.server_arg, "-cap", "600",
                                             "-hold", "1"] + SHORT, seconds=60)
        check(rc == 0, "third run: exit status 0 (got %d)" % rc, out + err)
        screen = result_screen(out)
        check(screen_value(screen, "结论") == "未触到上限", "third run: no limit met", screen)
        check(re.search(r"session \S+ start .*tier=400", svc.stderr_text()) is not None,
              "first session logged", svc.stderr_text())


def case_unreachable_service(a):
    port = free_port()  # nothing listens there
    rc, out, err = run_client(a.client, ["-server", "127.0.0.1:%d" % port, "-cap", "300"], 60)
    check(rc == 1, "exit status 1 (got %d)" % rc, out + err)
    check_plain_output(out)
    check(out.endswith(UNREACHABLE), "cannot-connect line ends the output", out)
    check(CONNECTED not in out, "no connected line", out)


def case_two_shards(a):
    """Two whole runs at once against two data-plane threads: each session gets its own
    shard's ports, and both end with their full peak held."""
    with Service(a.service, threads=2) as svc:
        args = ["-server", svc.server_arg, "-cap", "400", "-hold", "1"] + SHORT
        runs = [ClientRun(a.client, args) for _ in range(2)]
        try:
            results = [r.finish(90) for r in runs]
        finally:
            for r in runs:
                r.kill()
        ranges = []
        for rc, out, err in results:
            check(rc == 0, "exit status 0 (got %d)" % rc, out + err)
            check_plain_output(out)
            check_startup(out, svc)
            ranges += [sl for sl in svc.slices() if data_plane_line(*sl) in out]
            screen = result_screen(out)
            check(screen_value(screen, "结论") == "未触到上限", "conclusion cap reached", screen)
            check(screen_count(screen, "建立峰值") == 400, "peak 400", screen)
            check(screen_count(screen, "被中断") == 0, "no break", screen)
        check(sorted(ranges) == sorted(svc.slices()),
              "the two sessions on different shards (%r of %r)" % (ranges, svc.slices()))
        finals = [r for r in svc.reports() if r.get("reason") == "done"]
        check(len(finals) == 2, "two final reports", str(finals))


CASES = {
    "two_shards": case_two_shards,
    "capped": case_capped,
    "evict": case_evict,
    "reject": case_reject,
    "unreachable_ports": case_unreachable_ports,
    "interrupt": case_interrupt,
    "lost_server": case_lost_server,
    "refused_session": case_refused_session,
    "budget": case_budget,
    "unreachable_service": case_unreachable_service,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("--service", required=True)
    p.add_argument("case", choices=sorted(CASES))
    a = p.parse_args()
    try:
        CASES[a.case](a)
    except E2EFailure as e:
        print(e, file=sys.stderr)
        return 1
    print("ok", a.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
