#!/usr/bin/env python3
"""Whole runs of ry-morvo.exe under Wine against the Linux ry-morvo-service, beside the same
runs of the Linux client: a capped run and an emulated-limit run, with small caps.

Checks that both clients print the same console bytes (after the values that differ from run to
run are masked: the service's ports, timing-dependent counts, the progress lines), end with the
same status, and that the service received the same kinds of report from both, with a
User-Agent naming windows/amd64 for the Windows build.

Usage: whole_runs.py LINUX_BUILD WINDOWS_EXE -- WINE_COMMAND...
Exit status 77 (skipped) when the Linux build has no service binary.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "e2e"))
from morvo_e2e import (ClientRun, E2EFailure, Service, check,  # noqa: E402
                       check_final_report, check_plain_output, result_screen, run_client,
                       screen_count, screen_value)

SCENARIOS = [
    # name, service options, client options, expected conclusion, mask every number?
    ("capped", [], ["-cap", "100", "-hold", "1", "-miss", "2", "-dropwin", "2"],
     "未触到上限", False),
    ("evict limit", ["--nat-limit", "150", "--nat-mode", "evict"],
     ["-cap", "600", "-rate0", "50", "-rateinc", "10", "-hold", "1", "-miss", "2",
      "-dropwin", "2"],
     "运营商限制：已建立的连接被成批中断", True),
]


def masked(out, svc, all_numbers):
    lines = []
    for line in out.split("\n"):
        if line.startswith("["):  # progress lines: their count and values depend on timing
            continue
        lines.append(line)
    text = "\n".join(lines)
    text = text.replace(str(svc.port), "PORT")
    for first, last in svc.slices():
        text = re.sub(r"%d\.\.%d" % (first, last), "BASE..LAST", text)
    if all_numbers:
        text = re.sub(r"\d+", "N", text)
    return text


def run_with_env(client_cmd, svc, client_args, env):
    c = ClientRun(client_cmd[0], client_cmd[1:] + ["-server", svc.server_arg] + client_args,
                  env=env)
    try:
        return c.finish(180)
    finally:
        c.kill()


def main():
    args = sys.argv[1:]
    if len(args) < 4 or args[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    linux_build, win_exe, wine_cmd = os.path.abspath(args[0]), os.path.abspath(args[1]), args[3:]
    service_bin = os.path.join(linux_build, "server", "ry-morvo-service")
    linux_client = os.path.join(linux_build, "src", "ry-morvo")
    if not os.path.isfile(service_bin):
        print("SKIPPED: no %s" % service_bin, file=sys.stderr)
        return 77
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")

    failed = 0
    for name, svc_args, client_args, conclusion, mask_all in SCENARIOS:
        try:
            with Service(service_bin, svc_args) as lsvc:
                lrc, lout, lerr = run_client(linux_client, ["-server", lsvc.server_arg]
                                             + client_args, seconds=120)
                lrep = lsvc.reports()
                lmask = masked(lout, lsvc, mask_all)
            with Service(service_bin, svc_args) as wsvc:
                wrc, wout, werr = run_with_env(wine_cmd + [win_exe], wsvc, client_args, env)
                wrep = wsvc.reports()
                wmask = masked(wout, wsvc, mask_all)
            check(lrc == 0 and wrc == 0, "%s: both exit 0 (linux %d, windows %d)" % (name, lrc, wrc),
                  lout + lerr + "\n=====\n" + wout + werr)
            check_plain_output(wout)
            check(screen_value(result_screen(wout), "结论") == conclusion,
                  "%s: Windows conclusion" % name, wout)
            # The release waits for the closed connections' readers: nothing is left held.
            for side, o in (("linux", lout), ("windows", wout)):
                check(screen_count(result_screen(o), "结束保持") == 0,
                      "%s: %s shows no connection held after the release" % (name, side), o)
            check(lmask == wmask, "%s: same console bytes" % name,
                  "--- linux ---\n" + lmask + "\n--- windows ---\n" + wmask)
            reason = "done" if conclusion == "未触到上限" else "limit_detected"
            check_final_report(lrep, reason, lout)
            wf = check_final_report(wrep, reason, wout)
            check(wf["ua"] == "ry-morvo/1.2.0 windows/amd64",
                  "%s: Windows User-Agent in the report (%r)" % (name, wf["ua"]))
            check(all(r.get("ua") == wf["ua"] for r in wrep), "%s: every report names windows" % name)
            print("ok", name)
        except E2EFailure as e:
            print(e, file=sys.stderr)
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
