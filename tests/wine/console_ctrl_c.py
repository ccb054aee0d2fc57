#!/usr/bin/env python3
"""Runs one Windows unit test on a console of its own: Wine makes a console of a pseudo-terminal,
so a Ctrl+C raised on it goes through the registered console control handler as on Windows.

Usage: console_ctrl_c.py TEST_EXE GTEST_FILTER -- WINE_COMMAND...
"""
import os
import pty
import re
import select
import subprocess
import sys
import time

TIMEOUT_S = 60
CURSOR_FORWARD = re.compile(rb"\x1b\[([0-9]*)C")
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def plain(raw):
    """The console's text without its control sequences; Wine draws blanks as cursor moves."""
    spaced = CURSOR_FORWARD.sub(lambda m: b" " * int(m.group(1) or b"1"), raw)
    return ANSI.sub(b"", spaced).replace(b"\r", b"").decode("utf-8", errors="backslashreplace")


def main():
    args = sys.argv[1:]
    if len(args) < 4 or args[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    exe, test_filter, wine_cmd = args[0], args[1], args[3:]
    env = dict(os.environ, MORVO_CONSOLE_EVENT_TEST="1", TERM="dumb")
    master, slave = pty.openpty()
    proc = subprocess.Popen(wine_cmd + [exe, "--gtest_filter=" + test_filter],
                            stdin=slave, stdout=slave, stderr=slave, env=env,
                            start_new_session=True)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + TIMEOUT_S
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the last process on the terminal has gone
                break
            if not chunk:
                break
            out += chunk
        elif proc.poll() is not None:
            break
    if proc.poll() is None:
        proc.kill()
        proc.wait(timeout=10)
        print(f"FAIL: no end within {TIMEOUT_S}s")
    os.close(master)
    text = plain(out)
    print(text)
    if proc.returncode != 0 or "[  PASSED  ] 1 test." not in text:
        print(f"FAIL: exit status {proc.returncode}; expected one test run and passed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
