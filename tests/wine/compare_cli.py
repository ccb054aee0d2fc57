#!/usr/bin/env python3
"""Runs ry-morvo.exe under Wine and the Linux ry-morvo with the same command lines and fails
unless standard output, standard error and the exit status are identical byte for byte.

The usage text's first line names the program as it was started, and Wine always hands a
Windows program its full DOS path as argv[0]; that one name is replaced by PROG on both sides
before the comparison. Nothing else is forgiven: a "\\r\\n" or a changed byte fails.

Usage: compare_cli.py LINUX_BINARY WINDOWS_EXE -- WINE_COMMAND...
"""
import os
import subprocess
import sys

# Command lines that end before any network use: help, option errors, a malformed -server.
CASES = [
    ("help", ["-h"]),
    ("help, two dashes", ["--help"]),
    ("malformed -server", ["-server", "/"]),
    ("malformed -server after other options", ["-cap", "10", "-no-pause", "-server", "http://"]),
    ("bad integer", ["-cap", "abc"]),
    ("integer out of range", ["-cap", "0x8000000000000000"]),
    ("unknown option", ["-nosuchflag"]),
    ("missing value", ["-cap"]),
    ("bad flag syntax", ["---cap"]),
    ("non-ASCII value", ["-cap", "五千"]),
    ("control character in value", ["-rate0", "1\t2"]),
]

TIMEOUT_S = 60


def run(argv, executable, env):
    proc = subprocess.run(argv, executable=executable, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=TIMEOUT_S)
    return proc.stdout, proc.stderr, proc.returncode


def windows_name(wine_cmd, exe, env):
    """The argv[0] that Wine gives the program: the DOS form of its path."""
    winepath = os.path.join(os.path.dirname(wine_cmd[-1]), "winepath")
    if not os.path.exists(winepath):
        winepath = "winepath"
    out = subprocess.run(wine_cmd[:-1] + [winepath, "-w", exe], env=env, capture_output=True,
                         stdin=subprocess.DEVNULL, timeout=TIMEOUT_S, check=True).stdout
    return out.decode("utf-8").strip()


def normalise(data, name):
    return data.replace(b"Usage of " + name.encode("utf-8") + b":", b"Usage of PROG:")


def show(data):
    return data.decode("utf-8", errors="backslashreplace")


def main():
    args = sys.argv[1:]
    if len(args) < 4 or args[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    linux_bin, win_exe, wine_cmd = os.path.abspath(args[0]), os.path.abspath(args[1]), args[3:]
    for path in (linux_bin, win_exe):
        if not os.path.isfile(path):
            print(f"FAIL: {path} does not exist", file=sys.stderr)
            return 1

    # The same locale on both sides; Wine reads the command line's bytes as UTF-8 under it.
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
    env.setdefault("WINEDEBUG", "-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    linux_name = "ry-morvo"
    win_name = windows_name(wine_cmd, win_exe, env)

    results = []
    for title, words in CASES:
        results.append((title, words, run([linux_name] + words, linux_bin, env),
                        run(wine_cmd + [win_exe] + words, None, env)))
    if all(lin == (b"", b"", 0) for _, _, lin, _ in results):
        # A client without its command line yet: nothing to compare. Reported as skipped
        # (CTest SKIP_RETURN_CODE), never as passed.
        print("SKIP: the Linux client prints nothing and exits 0 for every command line "
              "(no option parser in this build)")
        return 77

    failures = 0
    for title, words, lin, win in results:
        lin_out, lin_err = normalise(lin[0], linux_name), normalise(lin[1], linux_name)
        win_out, win_err = normalise(win[0], win_name), normalise(win[1], win_name)
        problems = []
        if b"\r\n" in win_out or b"\r\n" in win_err:
            problems.append("the Windows build wrote \\r\\n")
        if lin[2] != win[2]:
            problems.append(f"exit status: linux {lin[2]}, windows {win[2]}")
        if lin_out != win_out:
            problems.append(f"stdout differs:\n  linux:   {show(lin_out)!r}\n  windows: {show(win_out)!r}")
        if lin_err != win_err:
            problems.append(f"stderr differs:\n  linux:   {show(lin_err)!r}\n  windows: {show(win_err)!r}")
        if not lin_err and not lin_out:
            problems.append("the Linux build printed nothing for this command line")
        status = "ok" if not problems else "FAIL"
        print(f"{status}: {title}: {' '.join(words)} (exit {lin[2]})")
        for p in problems:
            print("    " + p)
        failures += bool(problems)

    if failures:
        print(f"FAIL: {failures} of {len(CASES)} command lines differ between Linux and Windows")
        return 1
    print(f"all {len(CASES)} command lines give identical bytes and exit statuses")
    return 0


if __name__ == "__main__":
    sys.exit(main())
