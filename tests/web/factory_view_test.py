#!/usr/bin/env python3
"""The factory view as a supervisor sees it, in a real headless Chromium: two stations
serve the simulated fleets of two LANs (tools/netns-run --second-lan) with devices
failing on purpose, a day of another line is filled in through the ledger's own code,
and `sorbeckctl serve` shows it. The page's numbers must be what `sorbeckctl ledger`
says, hostile device texts show as text, a request beyond loopback without the access
token is refused, and a new record appears without a reload.

  factory_view_test.py --store sqlite|pg SORBECKCTL FILL_TOOL

Run inside tools/netns-run --devices 4 --second-lan 4; for pg, SORBECK_TEST_PG_HOST
names the test server's socket folder (tools/pg-test-server)."""
import csv
import io
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Browser, free_port  # noqa: E402

VERSION = "V9.9.9 build 20991231"
HOSTILE_FIRMWARE = "<script>x</script>\u202e1"
HOSTILE_SHOWN = "<script>x</script><U+202E>1"

passed, failed = 0, []


def check(condition, what):
    global passed
    if condition:
        passed += 1
    else:
        failed.append(what)
        print("FAILED: " + what, flush=True)


def sim(line, variable="SORBECK_SIM_CONTROL"):
    host, port = os.environ[variable].split(":")
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(line.encode() + b"\n")
        return s.makefile().readline().strip()


def mac(lan, i):
    return "02:5b:20:%02x:00:%02x" % (lan, i)


class Run:
    def __init__(self, store, ctl, fill):
        self.ctl, self.fill = ctl, fill
        self.dir = tempfile.mkdtemp(prefix="sorbeck-web-")
        self.env = dict(os.environ, TZ="UTC", XDG_CONFIG_HOME=self.dir + "/config")
        if store == "pg":
            database = "web_%d" % os.getpid()
            host = os.environ["SORBECK_TEST_PG_HOST"]
            subprocess.run(["psql", "-qX", "postgresql:///postgres?host=%s&user=sorbeck" % host, "-c",
                            "CREATE DATABASE " + database], check=True, stdout=subprocess.DEVNULL)
            self.ledger = "postgresql:///%s?host=%s&user=sorbeck" % (database, host)
        else:
            self.ledger = self.dir + "/ledger.sqlite"

    def ledger_csv(self, *args):
        out = subprocess.run([self.ctl, "ledger", "--ledger", self.ledger, "--csv", "--pool", self.dir] + list(args),
                             env=self.env, check=True, capture_output=True, text=True).stdout
        return out, list(csv.DictReader(io.StringIO(out)))

    def script(self, station, lines):
        path = "%s/script-%s-%f" % (self.dir, station, time.time())
        with open(path, "w") as f:
            f.write("".join("\t".join(fields) + "\n" for fields in lines))
        subprocess.run([self.fill, "--ledger", self.ledger, "--spool-dir", self.dir, "--script", path,
                        "--station", station], env=self.env, check=True)

    def package(self):
        data = bytearray((i * 2654435761 >> 13) & 255 for i in range(64 * 1024))
        data[4:36] = VERSION.encode().ljust(32, b"\0")
        path = self.dir + "/firmware.bin"
        with open(path, "wb") as f:
            f.write(data)
        return path

    def station(self, name, target, port):
        pool = "%s/pool-%s" % (self.dir, name)
        os.makedirs(pool + "/Encrypts")
        os.makedirs(pool + "/UsedEncrypts")
        return subprocess.Popen(
            [self.ctl, "station", "--json", "--package", self.package(), "--sync-time", "--retries", "0",
             "--stop-after", "4", "--ledger", self.ledger, "--station", name, "--pool", pool, "--probe-target",
             target, "--listen-port", str(port)],
            env=dict(self.env, SORBECK_CYCLE_MS="300"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def serve(self, *args):
        process = subprocess.Popen([self.ctl, "serve", "--ledger", self.ledger, "--pool", self.dir] + list(args),
                                   env=self.env, stderr=subprocess.PIPE, text=True)
        said = []
        wide = "--listen" in args
        while not said or " at http" not in said[-1] or (wide and not re.search(r"\?token=|kept in", "".join(said[1:]))):
            line = process.stderr.readline()
            if not line:
                raise RuntimeError("serve ended: " + "".join(said))
            said.append(line)
            if wide and " at http" in line:
                said.append(process.stderr.readline() + process.stderr.readline())
                break
        token = re.search(r"\?token=([0-9a-f]{64})", "".join(said))
        return process, token.group(1) if token else None


def station_results(process):
    out, err = process.communicate(timeout=180)
    latest = {}
    for line in out.splitlines():
        event = json.loads(line)
        if event.get("event") == "device":
            latest[event["mac"]] = event
    return latest, err


def http(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


READY = "return document.getElementById('view').dataset.ready || null;"


def show(browser, url):
    """Opens `url` and waits for its view, drawn anew."""
    before = browser.run(READY) if browser.run("return location.href.split('#')[0];") == url.split("#")[0] else None
    browser.open(url)
    return browser.wait("return (document.getElementById('view').dataset.ready || null) !== arguments[0] && "
                        "document.getElementById('view').dataset.ready;", 15, before)


def main():
    store, ctl, fill = sys.argv[2], sys.argv[3], sys.argv[4]
    run = Run(store, ctl, fill)
    day_start = int(time.time() // 86400 * 86400)  # the browser runs in UTC too
    since = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(day_start))

    # A device refusing the upgrade on the first LAN, one coming back with its old
    # version on the second, and one whose firmware text would run as markup.
    check(sim("up-refuse 1 start") == "ok", "the simulator takes up-refuse")
    check(sim("up-keep-version 2 on", "SORBECK_SIM_CONTROL2") == "ok", "the simulator takes up-keep-version")
    check(sim("set 3 firmware " + HOSTILE_FIRMWARE).startswith("ok"), "the simulator takes a hostile firmware text")
    a = run.station("bench-a", "10.77.255.255", 5556)
    b = run.station("bench-b", "10.78.255.255", 5557)
    results = {}
    for name, process in (("bench-a", a), ("bench-b", b)):
        latest, err = station_results(process)
        results[name] = latest
        check(process.returncode == 1 and len(latest) == 4, "%s served its 4 devices, one failing (%s)" % (name, err))
    # The day before of another line, with records that break the rules.
    subprocess.run([fill, "--ledger", run.ledger, "--spool-dir", run.dir, "--records", "3000", "--days", "1", "--heartbeat-s", "300",
                    "--stations", "2", "--end-ms", str(int(time.time() * 1000) - 60_000)], env=run.env, check=True,
                   stdout=subprocess.DEVNULL)

    port = free_port()
    loopback, _ = run.serve("--port", str(port))
    wide_port = free_port()
    wide, token = run.serve("--listen", "10.77.0.1", "--port", str(wide_port), "--token-file",
                            run.dir + "/token/serve-token")
    check(token is not None, "a new access token is shown once")
    check(oct(os.stat(run.dir + "/token/serve-token").st_mode & 0o777) == "0o600", "the token file is owner-only")
    base = "http://127.0.0.1:%d/" % port
    browsers = []
    try:
        zh = Browser("zh-CN")
        browsers.append(zh)
        show(zh, base + "#throughput")
        check(zh.run("return document.getElementById('title').textContent;") == "工厂视图", "Chinese for zh-CN")
        en = Browser("en-US")
        browsers.append(en)
        show(en, base + "#throughput")
        check(en.run("return document.getElementById('title').textContent;") == "Factory view", "English for en-US")

        # Throughput: each station's day, as the station itself counted it.
        totals = en.run("return [...document.querySelectorAll('#throughput-totals tbody tr')].map("
                        "r => [...r.cells].map(c => c.textContent));")
        by_station = {row[0]: row for row in totals}
        for name, latest in results.items():
            want = [str(sum(e["state"] == s for e in latest.values())) for s in ("done", "failed", "gone")]
            check(by_station.get(name, [None])[1:4] == want, "%s's done, failed, gone: %s, page %s" % (
                name, want, by_station.get(name)))
        check(en.run("return !!document.querySelector('#throughput-chart') && !!window.Chart;"),
              "the chart is drawn with the program's own chart code")

        # Failures by cause: what sorbeckctl ledger says of the day.
        causes = defaultdict(lambda: [0, set()])
        for outcome in ("failed", "refused"):
            for row in run.ledger_csv("--since", since, "--outcome", outcome, "--limit", "100000000")[1]:
                causes[row["cause"]][0] += 1
                causes[row["cause"]][1].add(row["mac"])
        show(en, base + "#failures")
        page = en.run("return [...document.querySelectorAll('details')].map(d => [d.querySelector('summary span')"
                      ".textContent, +d.dataset.failures, +d.dataset.devices]);")
        check(sorted(page) == sorted([c, n, len(m)] for c, (n, m) in causes.items()) and len(page) >= 2,
              "failures by cause equal sorbeckctl ledger's: page %s, ledger %s" % (
                  page, {c: (n, len(m)) for c, (n, m) in causes.items()}))
        check(any("refused start" in p[0] for p in page), "the refused upgrade is among the causes")
        opened = en.run("const d = document.querySelector('details'); d.open = true;"
                        "return [...d.querySelectorAll('tbody tr')].length;")
        check(opened == page[0][2] if page else False, "a cause opens the list of its devices")

        # Alerts: from the UID and label records sorbeckctl ledger lists.
        uids = run.ledger_csv("--operation", "uid", "--outcome", "ok", "--limit", "100000000")[1]
        labels = run.ledger_csv("--operation", "print", "--outcome", "ok", "--limit", "100000000")[1]
        per_mac, per_digest, per_label = defaultdict(set), defaultdict(set), defaultdict(int)
        for row in uids:
            per_mac[row["mac"]].add(row["uid_sha256"])
            per_digest[row["uid_sha256"]].add(row["mac"])
        for row in labels:
            per_label[row["uid_file"]] += 1
        show(en, base + "#alerts")
        rows = en.run("return [...document.querySelectorAll('#alerts tbody tr')].map(r => [r.dataset.kind, "
                      "r.cells[1].textContent, r.cells[2].textContent]);")
        kinds = defaultdict(set)
        for kind, subject, _ in rows:
            kinds[kind].add(subject)
        check(kinds["two-uids"] == {m for m, d in per_mac.items() if len(d) > 1}, "devices with two UIDs")
        check(len(kinds["uid-on-two-devices"]) == sum(len(m) > 1 for m in per_digest.values()), "UIDs on two devices")
        check(kinds["label-twice"] == {u for u, n in per_label.items() if n > 1}, "labels printed twice")
        check("<script>alert(1)</script><U+202E>KQZ-1234" in kinds["uid-on-two-devices-reported"],
              "a UID two devices report, spelled out")

        # A device's page, found by its address: its whole history, hostile texts as text.
        hostile_mac = mac(0, 3)
        show(en, base + "#device?q=10.77.1.4")
        en.wait("return location.hash.includes('mac=');")
        en.wait("return document.querySelector('#history') !== null;")
        want_csv, want_rows = run.ledger_csv("--mac", hostile_mac, "--limit", "100000000")
        shown = en.run("return [...document.querySelectorAll('#history tbody tr')].map(r => [...r.cells].map("
                       "c => c.textContent));")
        check(len(shown) == len(want_rows) and len(shown) >= 2, "the device's history, as long as sorbeckctl's")
        check(any(HOSTILE_SHOWN in cell for row in shown for cell in row), "a firmware text with markup shows as text")
        check(en.run("return document.scripts.length;") == 2 and en.alert_text() is None,
              "no device text ran as a script")
        got_csv = en._session("POST", "/execute/async", {
            "script": "const done = arguments[1]; fetch(arguments[0]).then(r => r.text()).then(done);",
            "args": ["/api/device.csv?mac=" + hostile_mac]})
        check(got_csv.replace("\r\n", "\n") == want_csv.replace("\r\n", "\n"), "the device's CSV is sorbeckctl's")

        # Firmware below a version, among every device seen.
        cli = {row["mac"] for row in run.ledger_csv("--firmware-below", "V9")[1]}
        show(en, base + "#firmware?below=V9")
        count = en.run("return +document.getElementById('firmware-count').dataset.count;")
        check(count > len(cli) and len(cli) > 0,
              "devices only seen count too: page %s, changed ones %d" % (count, len(cli)))
        macs = set(en.run("return [...document.querySelectorAll('#firmware tbody tr')].map(r => r.cells[0]"
                          ".textContent);"))
        check(cli <= macs or count > len(macs), "every device sorbeckctl knows below V9 is listed")

        # Stations: name, version, counts.
        show(en, base + "#stations")
        stations = en.run("return [...document.querySelectorAll('#stations tbody tr')].map(r => [...r.cells].map("
                          "c => c.textContent));")
        names = {row[0]: row for row in stations}
        check({"bench-a", "bench-b", "line-1", "line-2"} <= set(names), "every station is listed: %s" % list(names))
        for name in ("line-1", "bench-a", "bench-b"):
            check(names.get(name, [""] * 3)[2] == "stopped", "%s, which said goodbye, is stopped: %s" % (
                name, names.get(name)))

        # Live: a new record shows without a reload.
        show(en, base + "#failures")
        en.run("window.sorbeckMarker = 41;")
        cause = "dropped off the bench %d" % os.getpid()
        run.script("bench-a", [["change", mac(0, 0), "10.77.1.1", "reboot", "failed", cause]])
        appeared = en.wait("return document.body.innerText.includes(arguments[0]);", 15, cause)
        check(appeared and en.run("return window.sorbeckMarker;") == 41, "a new failure appears without a reload")

        # Beyond loopback: the token, or nothing.
        wide_base = "http://10.77.0.1:%d/" % wide_port
        check(http(wide_base + "api/alerts")[0] == 401, "no token: refused")
        check(http(wide_base + "api/alerts", {"Authorization": "Bearer " + "0" * 64})[0] == 401, "wrong token: refused")
        check(http(wide_base + "api/alerts", {"Authorization": "Bearer " + token})[0] == 200, "the token: answered")
        check(http(wide_base + "?token=" + "0" * 64)[0] == 401, "a wrong token in the address: refused")
        check(http(base, {"Host": "sorbeck.example.com"})[0] == 403, "loopback answers only loopback names")
        request = urllib.request.Request(base + "api/alerts", data=b"x", method="POST")
        try:
            urllib.request.urlopen(request, timeout=10)
            check(False, "a POST is refused")
        except urllib.error.HTTPError as e:
            check(e.code == 405, "a POST is refused")
        en.open(wide_base + "#alerts")
        check(en.wait("return document.body.innerText.includes('access token');"), "the page says it needs the token")
        en.open(wide_base + "?token=" + token)
        check(en.wait("return document.getElementById('title') && "
                      "document.getElementById('title').textContent === 'Factory view';"), "the token opens the page")
        check(en.run("return location.search;") == "" and "sorbeck_token" not in en.run("return document.cookie;"),
              "the token leaves the address and stays out of the page's reach")
        if os.environ.get("SORBECK_WEB_SHOTS"):
            shots(run, base)
    finally:
        for browser in browsers:
            browser.close()
        for process in (loopback, wide):
            process.terminate()
            process.wait(10)
    print("%d passed, %d failed" % (passed, len(failed)))
    return 1 if failed else 0


def shots(run, base):
    """The README's pictures: each view in both languages."""
    folder = os.environ["SORBECK_WEB_SHOTS"]
    views = ["throughput", "failures", "alerts", "firmware?below=V5.4.0", "stations", "device?mac=02:5d:00:00:00:05"]
    for language, suffix in (("zh-CN", "cn"), ("en-US", "en")):
        browser = Browser(language, 1360, 980)
        try:
            for view in views:
                show(browser, base + "#" + view)
                if view == "failures":
                    browser.run("document.querySelector('details').open = true;")
                time.sleep(0.5)
                browser.screenshot("%s/factory-%s-%s.png" % (folder, view.split("?")[0], suffix))
        finally:
            browser.close()


if __name__ == "__main__":
    sys.exit(main())
