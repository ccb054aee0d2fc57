#!/usr/bin/env python3
"""The service's results store and page against the real client, on loopback only.

Usage: results_test.py --client PATH --service PATH [--shot FILE] CASE
  client_run: one whole run leaves one row with the client's reason, its final counters and
              the service's estimate from the report series.
  browser:    after two whole runs and a session with a hostile User-Agent, headless Chromium
              loads the page: histogram bars, table rows, the caller's rows highlighted (the
              style allowed by the page's policy), the hostile text shown as text; a screenshot
              is saved to FILE for a person to look at.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from morvo_e2e import E2EFailure, Service, check, final_reports, run_client  # noqa: E402

SHORT = ["-miss", "2", "-dropwin", "2"]
HOSTILE_UA = ("<img src=x onerror=\"document.title='pwned'\">"
              "<script>document.title='pwned'</script>&amp;\"'")


def http_json(svc, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (svc.port, path), data=data,
                                 headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=10) as res:
        return json.loads(res.read())


def rows(svc, want=0, limit=50, seconds=5.0):
    """The rows, newest first; waits (bounded) until there are `want`: the writer is async."""
    deadline = time.monotonic() + seconds
    while True:
        got = http_json(svc, "/api/results?limit=%d" % limit)["results"]
        if len(got) >= want or time.monotonic() > deadline:
            return got
        time.sleep(0.05)


def series_estimate(reports):
    """The live of the last report before the first whose broken or rejected rose."""
    last_live, broken, rejected = None, 0, 0
    for r in reports:
        b, j = r.get("broken"), r.get("rejected")
        if (b is not None and b > broken) or (j is not None and j > rejected):
            return last_live
        if b is not None:
            broken = b
        if j is not None:
            rejected = j
        if r.get("live") is not None:
            last_live = r["live"]
    return None


def reject_run(svc, client):
    rc, out, err = run_client(client, ["-server", svc.server_arg, "-no-pause", "-cap", "1000",
                                       "-rate0", "50", "-rateinc", "10", "-hold", "1"] + SHORT,
                              seconds=90)
    check(rc == 0, "exit status 0 (got %d)" % rc, out + err)
    return out


def capped_run(svc, client):
    """A cap below the emulated limit: the run ends "done" without an estimate."""
    rc, out, err = run_client(client, ["-server", svc.server_arg, "-no-pause", "-cap", "150",
                                       "-hold", "1"] + SHORT, seconds=60)
    check(rc == 0, "exit status 0 (got %d)" % rc, out + err)
    return out


def case_client_run(a, tmp):
    n = 200
    db = os.path.join(tmp, "results.db")
    with Service(a.service, ["--db", db, "--nat-limit", str(n), "--nat-mode", "reject"]) as svc:
        out = reject_run(svc, a.client)
        reports = svc.reports()
        finals = final_reports(reports)
        check(len(finals) == 1, "one final report", out)
        f = finals[0]
        got = rows(svc, 1)
        check(len(got) == 1, "exactly one row (got %d)" % len(got), json.dumps(got))
        r = got[0]
        check(r["reason"] == f["reason"] == "limit_detected", "reason %r" % r["reason"])
        for k in ("opened", "failed", "live", "broken", "rejected"):
            check(r[k] == f[k], "final %s %r == %r" % (k, r[k], f[k]), json.dumps(r))
        want = series_estimate(reports)
        check(want is not None, "the series has a rise", json.dumps(reports[-6:]))
        check(r["estimate"] == want, "estimate %r == %r" % (r["estimate"], want), json.dumps(r))
        check(n * 8 // 10 <= r["estimate"] <= n, "estimate %d near the limit %d"
              % (r["estimate"], n), json.dumps(r))
        peak = max(x["live"] for x in reports if "live" in x)
        check(r["peakLive"] == peak, "peak live %r == %r" % (r["peakLive"], peak))
        check(r["reports"] == len(reports), "reports %r == %r" % (r["reports"], len(reports)))
        check(r["tierAsked"] == 1000, "tier asked")
        check(r["userAgent"].startswith("ry-morvo/"), "user agent %r" % r["userAgent"])
        check(r["network"] == "127.0.0.0/24", "network")
        check(r["emulator"] == {"natLimit": n, "natMode": "reject", "sporadicCuts": None,
                                "cutEveryMs": None}, "emulator settings", json.dumps(r))
        dp = r["dataPlane"]
        # Rejection admits exactly the limit; every refused connection was one the client opened.
        check(dp["admitted"] == n and dp["refused"] >= 1
              and dp["admitted"] + dp["refused"] <= f["opened"]
              and dp["evicted"] == 0 and dp["cut"] == 0,
              "data plane tally %r against opened %d" % (dp, f["opened"]))
    # The service wrote the row for good: a fresh start of it reads the same file.
    with Service(a.service, ["--db", db]) as svc:
        again = rows(svc)
        check(again == got, "the row after a restart", json.dumps(again))


def case_browser(a, tmp):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService
    from selenium.webdriver.common.by import By

    db = os.path.join(tmp, "results.db")
    with Service(a.service, ["--db", db, "--nat-limit", "200", "--nat-mode", "reject"]) as svc:
        reject_run(svc, a.client)
        capped_run(svc, a.client)
        s = http_json(svc, "/api/start", {"browserUa": HOSTILE_UA, "tier": 50})
        http_json(svc, "/api/report", {"sessionId": s["sessionId"], "token": s["token"],
                                       "live": 0, "opened": 0, "phase": "done",
                                       "reason": "client_interrupt"})
        check(len(rows(svc, 3)) == 3, "three rows before the page is loaded")

        opts = webdriver.ChromeOptions()
        opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1100,1400",
                     "--user-data-dir=" + os.path.join(tmp, "chromium-profile")):
            opts.add_argument(flag)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        driver = webdriver.Chrome(service=DriverService(executable_path=driver_path),
                                  options=opts)
        try:
            driver.set_page_load_timeout(30)
            driver.get("http://127.0.0.1:%d/" % svc.port)
            check(driver.title == "ry-morvo 测试结果", "page title %r" % driver.title)
            bars = driver.find_elements(By.CSS_SELECTOR, "svg.histogram rect.bar")
            check(len(bars) >= 1, "histogram bars (%d)" % len(bars))
            tall = [b for b in bars if float(b.get_attribute("height")) > 0]
            check(len(tall) >= 1, "a bar with a height")
            trs = driver.find_elements(By.CSS_SELECTOR, "table.latest tbody tr")
            check(len(trs) == 3, "three table rows (%d)" % len(trs))
            mine = driver.find_elements(By.CSS_SELECTOR, "table.latest tbody tr.mine")
            check(len(mine) == 3, "the caller's rows highlighted (%d)" % len(mine))
            bg = mine[0].value_of_css_property("background-color")
            check(bg == "rgba(255, 244, 214, 1)", "the page's style applies (%s)" % bg)
            uas = [td.text for td in driver.find_elements(By.CSS_SELECTOR, "td.ua")]
            check(HOSTILE_UA in uas, "the hostile User-Agent shown as text", repr(uas))
            check(driver.find_elements(By.CSS_SELECTOR, "main img, main script") == [],
                  "no element injected")
            check(driver.title != "pwned", "no injected script ran")
            reasons = driver.find_elements(By.CSS_SELECTOR, "table.reasons tbody tr")
            check(len(reasons) == 3, "three end reasons (%d)" % len(reasons))
            blocked = [e for e in driver.get_log("browser")
                       if "Content Security Policy" in e.get("message", "")]
            check(blocked == [], "nothing blocked by the page's policy", repr(blocked))
            os.makedirs(os.path.dirname(os.path.abspath(a.shot)), exist_ok=True)
            check(driver.save_screenshot(a.shot), "screenshot saved to " + a.shot)
            print("screenshot: " + a.shot)
        finally:
            driver.quit()


CASES = {"client_run": case_client_run, "browser": case_browser}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("--service", required=True)
    p.add_argument("--shot", default="results-page.png")
    p.add_argument("case", choices=sorted(CASES))
    a = p.parse_args()
    tmp = tempfile.mkdtemp(prefix="morvo-results-")
    try:
        CASES[a.case](a, tmp)
    except E2EFailure as e:
        print(e, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("results %s: passed" % a.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
