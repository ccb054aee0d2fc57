#!/usr/bin/env python3
"""Runs the built client for its command line, banner, server address and exit statuses:
the bytes on standard output and standard error, the exit status, and whether it waits for
Enter (only when standard output is a terminal and -no-pause is not given).

Usage: cli_test.py <path of ry-morvo> <default server name>
No network is used: every run ends before the client would contact a service.
"""
import os
import pty
import select
import socket
import subprocess
import sys
import tempfile
import time
import tty
import unittest

BINARY = ""
DEFAULT_SERVER = ""
TIMEOUT = 10  # seconds; every run here normally ends in milliseconds

FAIL_LINE = " ✗ --server 格式不正确\n".encode()
PROMPT = "\n按回车键退出…".encode()


def usage(program):
    text = (
        f"Usage of {program}:\n"
        "  -api string\n"
        "    \t接口前缀（一般不用填，会自动识别）\n"
        "  -cap int\n"
        "    \t软件上限：最多建立多少条连接 (default 4000)\n"
        "  -datahost string\n"
        "    \t数据端口所在主机（默认由服务端下发）\n"
        "  -dropn int\n"
        "    \t判定「成批异常」的最少条数 (default 25)\n"
        "  -dropwin int\n"
        "    \t成批异常的统计窗口（秒） (default 3)\n"
        "  -hold int\n"
        "    \t达到上限后额外保持的秒数（看是否有连接被掐断） (default 8)\n"
        "  -miss int\n"
        "    \t连续多少秒收不到心跳就判定连接被掐断 (default 3)\n"
        "  -no-pause\n"
        "    \t结束时不等按键（自动化用）\n"
        "  -rate0 int\n"
        "    \t起始加压速率（条/秒） (default 100)\n"
        "  -rateinc int\n"
        "    \t每秒提升的加压速率（条/秒） (default 40)\n"
        "  -server string\n"
        f"    \t测试服务器域名 (default \"{DEFAULT_SERVER}\")\n"
        "  -tier int\n"
        "    \t（已废弃）旧版档位参数，仅为兼容旧命令而保留\n"
        "  -window int\n"
        "    \t并发建连窗口上限 (default 200)\n"
    )
    return text.encode()


def banner(server, rate0=100, rateinc=40, cap=4000):
    return (
        "=" * 46 + "\n"
        " CGNAT 会话数在线测试 · 客户端 v1.2.0\n"
        + "=" * 46 + "\n"
        f" 服务器    {server}\n"
        f" 加压方式  自动提速：{rate0} 条/秒 起步，每秒 +{rateinc}，最高到 {cap} 条\n"
        " 停止条件  一旦发现「已建立的连接被成批掐断」就立即停止（这就是上限）\n"
        " 提示      随时按 Ctrl+C 可立即中止并释放全部连接\n"
        + "-" * 46 + "\n"
    ).encode()


def run_piped(args, stdout=subprocess.PIPE):
    """Runs with standard input an open pipe that never delivers anything, so a run that waits
    for Enter hangs and fails by the time-out instead of passing on end of input."""
    rfd, wfd = os.pipe()
    try:
        proc = subprocess.Popen([BINARY] + args, stdin=rfd, stdout=stdout,
                                stderr=subprocess.PIPE)
        os.close(rfd)
        try:
            out, err = proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise AssertionError(f"{args}: still running after {TIMEOUT}s (waiting for Enter?)")
        return proc.returncode, out, err
    finally:
        os.close(wfd)


class Terminal:
    """The client with standard input and output on a pseudo-terminal in raw mode (bytes pass
    unchanged) and standard error on a pipe."""

    def __init__(self, args):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.proc = subprocess.Popen([BINARY] + args, stdin=slave, stdout=slave,
                                     stderr=subprocess.PIPE, close_fds=True)
        os.close(slave)
        self.seen = b""

    def read_until(self, suffix, seconds=TIMEOUT):
        deadline = time.monotonic() + seconds
        while not self.seen.endswith(suffix):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                break
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # the client closed the terminal
                break
            if not chunk:
                break
            self.seen += chunk
        return self.seen

    def finish(self):
        try:
            self.proc.wait(timeout=TIMEOUT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.read_until(b"\0", seconds=0.2)  # whatever is left
            os.close(self.master)
        err = self.proc.stderr.read()
        self.proc.stderr.close()
        return self.proc.returncode, err


class CommandLine(unittest.TestCase):
    def test_help_writes_usage_to_stderr_with_status_0(self):
        for args in (["-h"], ["--help"], ["-cap", "300", "-help", "-cap", "x"]):
            with self.subTest(args=args):
                status, out, err = run_piped(args)
                self.assertEqual(status, 0)
                self.assertEqual(out, b"")
                self.assertEqual(err, usage(BINARY))

    def test_errors_write_message_and_usage_to_stderr_with_status_2(self):
        rows = [
            (["-cap", "abc"], 'invalid value "abc" for flag -cap: parse error'),
            (["-cap", "9223372036854775808"],
             'invalid value "9223372036854775808" for flag -cap: value out of range'),
            (["-no-pause=x"], 'invalid boolean value "x" for -no-pause: parse error'),
            (["-rate0"], "flag needs an argument: -rate0"),
            (["--Cap=1"], "flag provided but not defined: -Cap"),
            (["---cap"], "bad flag syntax: ---cap"),
            (["-api", "x", "-中"], "flag provided but not defined: -中"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                status, out, err = run_piped(args)
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                self.assertEqual(err, message.encode() + b"\n" + usage(BINARY))

    def test_invalid_utf8_value_is_quoted_bytewise(self):
        status, out, err = run_piped([b"-cap", b"\xff\x01\xe4\xb8\xad"])
        self.assertEqual(status, 2)
        self.assertEqual(out, b"")
        self.assertEqual(err.split(b"\n")[0],
                         b'invalid value "\\xff\\x01\xe4\xb8\xad" for flag -cap: parse error')


def closed_loopback_port():
    """A loopback port that nothing listens on (bound once, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StartUp(unittest.TestCase):
    # After the server address the run goes on to contact the service; with nothing listening on
    # the address given, that ends with status 1 at the latest, never with a wait for Enter here.
    def test_banner_shows_clamped_values(self):
        server = f"127.0.0.1:{closed_loopback_port()}"
        rows = [
            (["-cap", "99", "-rate0", "9", "-rateinc=-1", "-server", server,
              "-no-pause", "false", "-h"], dict(rate0=10, rateinc=0, cap=4000)),
            (["-rate0", "0x20", "-cap", "1_000", "-server", server], dict(rate0=32, cap=1000)),
            (["--rateinc", "0b11", "-cap=20000", f"--server={server}"], dict(rateinc=3, cap=20000)),
        ]
        for args, values in rows:
            with self.subTest(args=args):
                status, out, err = run_piped(args)
                self.assertIn(status, (0, 1))
                self.assertTrue(out.startswith(banner(server, **values)), out)
                self.assertEqual(err, b"")

    def test_malformed_server_without_terminal_ends_without_prompt(self):
        for server in ["", "/", "http://", ":8080", "[]:80"]:
            with self.subTest(server=server):
                status, out, err = run_piped(["-server", server])
                self.assertEqual(status, 2)
                self.assertEqual(out, banner(server) + FAIL_LINE)
                self.assertEqual(err, b"")

    def test_file_and_null_device_are_no_terminal(self):
        with tempfile.TemporaryFile() as f:
            status, _, err = run_piped(["-server", "/"], stdout=f)
            f.seek(0)
            self.assertEqual(f.read(), banner("/") + FAIL_LINE)
        self.assertEqual(status, 2)
        self.assertEqual(err, b"")
        status, _, err = run_piped(["-server", "/"], stdout=subprocess.DEVNULL)
        self.assertEqual(status, 2)
        self.assertEqual(err, b"")

    def test_malformed_server_on_terminal_waits_for_enter(self):
        term = Terminal(["-server", "http://"])
        seen = term.read_until(PROMPT)
        self.assertEqual(seen, banner("http://") + FAIL_LINE + PROMPT)
        time.sleep(0.2)
        self.assertIsNone(term.proc.poll(), "ended before Enter was pressed")
        os.write(term.master, b"\n")
        status, err = term.finish()
        self.assertEqual(status, 2)
        self.assertEqual(err, b"")

    def test_no_pause_on_terminal_ends_at_once(self):
        term = Terminal(["-no-pause", "-server", ":8080"])
        seen = term.read_until(FAIL_LINE)
        status, err = term.finish()
        self.assertEqual(status, 2)
        self.assertEqual(seen, banner(":8080") + FAIL_LINE)
        self.assertEqual(err, b"")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: cli_test.py <ry-morvo binary> <default server>")
    BINARY = sys.argv[1]
    DEFAULT_SERVER = sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
