#!/usr/bin/python3
"""velsark-host's console in headless chromium, end to end: the built-in scene in real time and
repeated, served with --serve, its page read and driven by two browsers, what the page showed held
against the spreads.jsonl of the same run; the login off loopback, with a server on another port of
this host that must receive no credential; then the refusals, as plain HTTP against velsark-host
bound to another loopback address and to every address; and, on the test's console_fixture, the
page after a restart, its plots across a reconnect and its outlines badge, its blob table and
overlay labels by the host's verdicts, the prepared picture on request, the host stages' settings
with relearning, and the screen corners picked by clicks. Fails with the reason when the browser
cannot start; never skips.

    browser_test.py --host PATH --fixture PATH --work DIR [--screenshot OUT.png]
"""
import argparse
import http.client
import http.server
import json
import os
import re
import shutil
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_browser import (Browser, BrowserError, FixtureRun, HostRun, open_console, scene_run_args,  # noqa: E402
                             wait_live)

CHANGE_SECONDS = 1.0  # a parameter change shows in the picture and the count within this
TOKEN = "browser-test-token-0123456789abcdef"
ALLOWED_NAME = "tracker.example"

SNAPSHOT = """
const input = document.getElementById('input-picture');
return {frame: document.getElementById('pictures').dataset.frame, data: input.toDataURL('image/png')};
"""

# One reading of the page: the table's frame and count, its rows, the returned picture's white
# pixels (the overlay is drawn in colours that never count as white) and the Threshold shown.
READING = """
const returned = document.getElementById('returned-picture');
const pixels = returned.getContext('2d').getImageData(0, 0, returned.width, returned.height).data;
let white = 0;
for (let i = 0; i < pixels.length; i += 4) if (pixels[i] > 200 && pixels[i + 1] > 200 && pixels[i + 2] > 200) white++;
return {
  frame: Number(document.getElementById('blob-frame').textContent),
  count: Number(document.getElementById('blob-count').textContent),
  rows: document.querySelectorAll('#blob-table tbody tr').length,
  white: white,
  threshold: Number(document.querySelector('.param[data-name="Threshold"]').dataset.value),
  display: document.querySelector('.param[data-name="Threshold"] .display').textContent,
};
"""

PLOT_INK = """
const canvas = document.getElementById(arguments[0]);
const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
let ink = 0;  // the line colours: amber for blobs, blue for time
for (let i = 0; i < pixels.length; i += 4)
  if ((pixels[i] > 200 && pixels[i + 1] > 120 && pixels[i + 2] < 80) || (pixels[i] < 120 && pixels[i + 2] > 200)) ink++;
return {points: Number(canvas.dataset.points || 0), ink: ink};
"""

MOVE_THRESHOLD = """
const slider = document.querySelector('.param[data-name="Threshold"] input[type=range]');
slider.value = arguments[0];
slider.dispatchEvent(new Event('input', {bubbles: true}));
slider.dispatchEvent(new Event('change', {bubbles: true}));
return Number(slider.value);
"""

# Each parameter row: its name, whether its switch is ticked (null: no switch) and the verdict shown.
VERDICTS = """
return Array.from(document.querySelectorAll('.param')).map(p => {
  const box = p.querySelector('.switch');
  return [p.dataset.name, box ? box.checked : null, p.querySelector('.state').textContent];
});
"""

WHITE_SHARE = """
const returned = document.getElementById('returned-picture');
const pixels = returned.getContext('2d').getImageData(0, 0, returned.width, returned.height).data;
let white = 0;
for (let i = 0; i < pixels.length; i += 4) if (pixels[i] > 200 && pixels[i + 1] > 200 && pixels[i + 2] > 200) white++;
return white / (returned.width * returned.height);
"""

HINTS = """
return Array.from(document.querySelectorAll('.param')).map(p => [p.dataset.name, p.querySelector('.hint').textContent]);
"""


def check(condition, message):
    if not condition:
        raise AssertionError(message)
    print(f"ok: {message}")


def newer(reading, than):
    return reading if reading["frame"] > than else None


def test_picture_table_and_plots(browser, readings):
    first = browser.run(SNAPSHOT)
    second = browser.wait_for("a newer picture", lambda: (lambda s: s if s["frame"] != first["frame"] else None)(
        browser.run(SNAPSHOT)), timeout=5)
    check(second["data"] != first["data"], f"the picture updates (frames {first['frame']} and {second['frame']} differ)")

    reading = browser.wait_for("the blob table", lambda: (lambda r: r if r["frame"] > 0 and r["count"] > 0 else None)(
        browser.run(READING)), timeout=5)
    readings.append(reading)
    # A few more, frame after frame, for the comparison with the spreads at the end.
    for _ in range(3):
        readings.append(browser.wait_for("a newer blob table", lambda: newer(browser.run(READING), readings[-1]["frame"]),
                                         timeout=5))

    for plot in ("plot-blobs", "plot-time"):
        ink = browser.wait_for(f"{plot} drawn", lambda: (lambda r: r if r["points"] > 1 and r["ink"] > 20 else None)(
            browser.run(PLOT_INK, plot)), timeout=5)
        check(True, f"{plot} draws ({ink['points']} points, {ink['ink']} pixels of line)")

    hints = dict(browser.run(HINTS))
    check("0.5 is off" in hints["Unique ID"] and "\u22121 is on" in hints["Scaled Values"],
          "the page hints that \"Unique ID\" 0.5 is off and \"Scaled Values\" \u22121 is on")
    return readings[-1]


def test_threshold_change(browser, other, before, readings):
    other_before = other.run(READING)
    check(other_before["display"] == "0.500000", "the second browser shows Threshold's display text 0.500000")
    started = time.monotonic()
    value = browser.run(MOVE_THRESHOLD, "0.9")

    def settled(page):
        reading = page.run(READING)
        if (abs(reading["threshold"] - value) < 1e-6 and reading["count"] < before["count"]
                and reading["white"] < 0.25 * before["white"]):
            return reading
        return None

    after = browser.wait_for("the change in the picture and the count", lambda: settled(browser), timeout=CHANGE_SECONDS)
    seen = time.monotonic() - started
    readings.append(after)
    check(True, f"Threshold {value:.6f} took effect in {seen * 1000:.0f} ms: {before['count']} -> {after['count']} blobs, "
                f"white pixels {before['white']} -> {after['white']}, display text {after['display']}")
    theirs = other.wait_for("the change in the second browser", lambda: settled(other), timeout=CHANGE_SECONDS)
    readings.append(theirs)
    check(theirs["display"] == after["display"],
          f"the second browser sees it too after {(time.monotonic() - started) * 1000:.0f} ms: "
          f"Threshold {theirs['display']}, {theirs['count']} blobs")
    return after, value


def spreads_of(out):
    frames = {}
    with open(os.path.join(out, "spreads.jsonl")) as f:
        for line in f:
            record = json.loads(line)
            frames[record["frame"]] = record
    return frames


def test_page_against_spreads(out, readings, before, after, value):
    """Every table the page showed holds the blobs of the frame it names, as spreads.jsonl has them,
    and the change is recorded at a frame between the last reading before it and the first after."""
    frames = spreads_of(out)
    for r in readings:
        record = frames.get(r["frame"])
        if record is None:
            raise AssertionError(f"frame {r['frame']}, which the page showed, is not in spreads.jsonl")
        blobs = len(record["outputs"]["ID"])
        if r["count"] != blobs or r["rows"] != min(blobs, 200):
            raise AssertionError(f"frame {r['frame']}: the table shows {r['count']} blobs ({r['rows']} rows), "
                                 f"spreads.jsonl {blobs}")
    check(True, f"the blob table's count is the spreads' of the same frame, in all {len(readings)} readings "
                f"(frames {readings[0]['frame']} to {readings[-1]['frame']})")
    changed = [n for n, record in frames.items()
               if any(c["name"] == "Threshold" and c["by"] == "console" for c in record.get("changes", []))]
    check(len(changed) == 1 and before["frame"] < changed[0] <= after["frame"],
          f"spreads.jsonl records the console's change at frame {changed[0] if changed else None}, "
          f"between the frames the page showed before ({before['frame']}) and after ({after['frame']})")
    record = frames[changed[0]]
    change = next(c for c in record["changes"] if c["name"] == "Threshold")
    check(abs(change["value"] - value) < 1e-6 and change["display"] == after["display"],
          f"with the slider's value ({value:.6f}, its step nearest 0.9) and the display text the page showed")


def request(port, method, path, address="127.0.0.1", headers=None, body=None):
    connection = http.client.HTTPConnection(address, port, timeout=5)
    try:
        all_headers = {"Host": f"{address}:{port}", **(headers or {})}
        connection.request(method, path, body=body, headers=all_headers)
        answer = connection.getresponse()
        return answer.status, answer.read().decode("utf-8", "replace")
    finally:
        connection.close()


def threshold_of(port, address, headers=None):
    status, body = request(port, "GET", "/api/state", address, headers)
    if status != 200:
        raise AssertionError(f"GET /api/state answered {status}: {body.strip()}")
    return next(p["value"] for p in json.loads(body)["parameters"] if p["name"] == "Threshold")


def post_threshold(port, address, value, origin, headers=None):
    return request(port, "POST", "/api/params", address,
                   {"Content-Type": "application/json", "Origin": origin, **(headers or {})}, json.dumps({"Threshold": value}))


def refuse_some(port):
    """Twenty connections from 127.0.0.9, of which the console holds 16 (its default per address),
    one request with 101 header fields and one with a 9 KiB target. Answers the connections held."""
    held = []
    for _ in range(20):
        sock = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.0.9", 0))
        sock.sendall(f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
        held.append(sock)
    fields = {f"X-Field-{i}": "v" for i in range(100)}
    status, _ = request(port, "GET", "/api/state", headers=fields)
    check(status == 431, "a request with 101 header fields gets 431")
    status, _ = request(port, "GET", "/api/state?" + "q" * 9216)
    check(status == 414, "a request with a 9 KiB target gets 414")
    return held


def test_refusals_counted(out, log):
    """What the console refused is in the summary and in run.json's live object."""
    with open(os.path.join(out, "run.json")) as f:
        live = json.load(f)["live"]
    counted = {k: live[k] for k in ("console_431_answers", "console_414_answers", "console_refused_per_address",
                                    "console_refused_connections")}
    check(counted == {"console_431_answers": 1, "console_414_answers": 1, "console_refused_per_address": 4,
                      "console_refused_connections": 0} and re.fullmatch(r"127\.0\.0\.1:\d+", live["console"] or ""),
          f"run.json counts the console's refusals: {counted}, at {live['console']}")
    line = next((l for l in log.splitlines() if l.startswith("console:")), "")
    check("refused 4 connections (4 for their address), 1 with 431, 1 with 414" in line, f"and so does the summary: {line!r}")


def test_another_loopback_address(host, work):
    """127.0.0.2 is loopback: no token, but the Origin and Host rules hold."""
    with HostRun(host, scene_run_args("127.0.0.2:0"), os.path.join(work, "loopback.log")) as run:
        check(run.url == f"http://127.0.0.2:{run.port}/", f"a console on 127.0.0.2 prints {run.url}, without a token")
        address, own = "127.0.0.2", f"http://127.0.0.2:{run.port}"
        check(threshold_of(run.port, address) == 0.5, "on 127.0.0.2 the state answers without a token")
        status, body = post_threshold(run.port, address, 0.2, "http://evil.example")
        check(status == 403 and threshold_of(run.port, address) == 0.5,
              f"a cross-origin POST is refused ({status}: {body.strip()}) and changes nothing")
        status, _ = request(run.port, "GET", "/api/state", address, {"Host": f"rebound.example:{run.port}"})
        check(status == 403, f"a Host not on the allow-list is refused ({status})")
        status, _ = post_threshold(run.port, address, 0.2, own)
        check(status == 200 and threshold_of(run.port, address) == 0.2, "a POST from the console's own origin changes it")


def test_verdicts(host, work, browser):
    """The page shows what the host says the plugin makes of each value, and works nothing out
    itself: "Invert" at inf is on, as the returned picture shows (the scene's black background
    turns white), "Unique ID" at 0.5 is off (its whole part is 0), "Max Countours" at 64.75 is 64."""
    settings = ["--set", "Invert=inf", "--set", "Unique ID=0.5", "--set", "Max Countours=64.75"]
    with HostRun(host, scene_run_args(extra=settings), os.path.join(work, "verdicts.log")) as run:
        open_console(browser, run.url)

        def shown():
            rows = {name: (ticked, text) for name, ticked, text in browser.run(VERDICTS)}
            return rows if rows.get("Max Countours", (None, ""))[1] == "read as 64" else None

        rows = browser.wait_for("the parameters as the run holds them", shown)
        check(rows["Invert"] == (True, "on (inf)"), f"Invert=inf is ticked and shown as on (inf): {rows['Invert']}")
        share = browser.wait_for("the inverted picture", lambda: (lambda w: w if w > 0.5 else None)(browser.run(WHITE_SHARE)))
        check(share > 0.5, f"and the plugin did invert: {share:.0%} of the returned picture is white")
        check(rows["Unique ID"] == (False, "off (0.5)"), f"Unique ID=0.5 is not ticked and shown as off (0.5): {rows['Unique ID']}")
        check(rows["Scaled Values"] == (True, "on (1)"), f"Scaled Values at its default is on (1): {rows['Scaled Values']}")


class RecordingServer:
    """Another web server on this host, on a port of its own: it records every request's path and
    header fields and answers a small page."""

    def __init__(self):
        self.requests = []
        recorded = self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                recorded.append((self.path, dict(self.headers.items())))
                body = b"<!doctype html><title>elsewhere</title><p>another server"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


LOGIN_SHOWN = """
const box = document.getElementById('login');
return box.hidden ? null : document.getElementById('login-message').textContent;
"""

TYPE_TOKEN = """
document.getElementById('login-token').value = arguments[0];
document.getElementById('login-form').requestSubmit();
"""

STORAGE = "return Object.fromEntries(Object.keys(localStorage).map(k => [k, localStorage.getItem(k)]));"


def test_every_address(host, work):
    """Bound to every address, the console needs its token (here from VELSARK_SERVE_TOKEN). Its
    printed link carries a one-time code, which the page trades for a session kept in localStorage
    and sent as a Bearer header: no cookie, nothing another server on this host receives, and the
    link is useless once it is spent."""
    run = HostRun(host, scene_run_args("0.0.0.0:0", ["--serve-allow-host", ALLOWED_NAME]), os.path.join(work, "open.log"),
                  env={"VELSARK_SERVE_TOKEN": TOKEN})
    with run, RecordingServer() as other:
        code = run.login_code
        check(code is not None and re.fullmatch(r"[0-9a-f]{32}", code) and run.url.endswith(f":{run.port}/#login={code}"),
              f"bound to 0.0.0.0 it prints a login link with a one-time code: {run.url}")
        check(TOKEN not in run.log(), "the token, given by the environment, is printed nowhere")
        port, bearer = run.port, {"Authorization": f"Bearer {TOKEN}"}
        for what, headers, path in [("without a session", {}, "/api/state"),
                                    ("with a wrong Bearer token", {"Authorization": "Bearer not-the-token"}, "/api/state"),
                                    ("with the token as ?token=", {}, f"/api/state?token={TOKEN}"),
                                    ("with the token in a cookie", {"Cookie": f"velsark_console_{port}={TOKEN}"}, "/api/state"),
                                    ("for the stream without a session", {}, "/api/events")]:
            status, _ = request(port, "GET", path, headers=headers)
            check(status == 401, f"a request {what} gets 401")
        status, _ = request(port, "GET", "/")
        check(status == 200, "the page itself needs no session")
        check(threshold_of(port, "127.0.0.1", bearer) == 0.5, "with the token as a Bearer header the state answers")
        status, _ = post_threshold(port, "127.0.0.1", 0.3, f"http://127.0.0.1:{port}")
        check(status == 401 and threshold_of(port, "127.0.0.1", bearer) == 0.5, "a POST without a session gets 401, nothing changes")
        status, _ = post_threshold(port, "127.0.0.1", 0.3, "http://evil.example", bearer)
        check(status == 403 and threshold_of(port, "127.0.0.1", bearer) == 0.5,
              "a cross-origin POST with the token is refused (403), nothing changes")
        status, _ = request(port, "GET", "/api/state", headers={"Host": f"rebound.example:{port}", **bearer})
        check(status == 403, "a Host not on the allow-list is refused even with the token (403)")
        status, _ = request(port, "GET", "/api/state", headers={"Host": f"{ALLOWED_NAME}:{port}", **bearer})
        check(status == 200, f"a Host named by --serve-allow-host is accepted ({ALLOWED_NAME})")

        local = f"http://127.0.0.1:{port}/"
        link = f"{local}#login={code}"
        browser = Browser()
        try:
            open_console(browser, link)
            check(browser.run("return location.href") == local, "the page took the code out of the address bar")
            stored = browser.run(STORAGE)
            session = stored.get("velsark-console-session", "")
            check(re.fullmatch(r"[0-9a-f]{32}", session) and session not in (TOKEN, code),
                  "it keeps a session of its own in localStorage, neither the token nor the code")
            check(browser.run("return document.cookie") == "", "and sets no cookie")
            check(browser.run("return fetch('/api/state').then(r => r.status)") == 401
                  and browser.run("return fetch('/api/state', {headers: {Authorization: 'Bearer ' + arguments[0]}})"
                                  ".then(r => r.status)", session) == 200,
                  "requests get in with the session as a Bearer header, and only with it")
            status, _ = request(port, "POST", "/api/login", headers={"Content-Type": "application/json",
                                                                    "Origin": f"http://127.0.0.1:{port}"},
                                body=json.dumps({"code": code}))
            check(status == 401, "the link's code is spent: trading it again gets 401")
            browser.driver.get(local)
            wait_live(browser)
            check(True, "opened again without the code, the page is live on its kept session")

            browser.driver.get(other.url + "elsewhere")
            browser.wait_for("the other server's page", lambda: browser.run("return document.title") == "elsewhere")
            check(browser.run("return localStorage.length") == 0, "another port is another origin: its page sees no session")
            secrets = (TOKEN, code, session)
            leaked = [(path, name) for path, headers in other.requests for name, value in headers.items()
                      if name.lower() in ("cookie", "authorization") or any(secret in value for secret in secrets)]
            check(other.requests and not leaked,
                  f"a server on another port of this host, visited by the same browser, receives no credential "
                  f"({len(other.requests)} requests, header fields {sorted({n for _, h in other.requests for n in h})})")
        finally:
            urls = browser.close_and_read_history()
        check(not any(TOKEN in u or session in u for u in urls),
              f"neither the token nor the session is in the browser's history ({len(urls)} URLs); the link is, "
              f"{'with its spent code' if any(code in u for u in urls) else 'not even that'}")

        with Browser() as fresh:
            fresh.driver.get(link)
            message = fresh.wait_for("the login form", lambda: fresh.run(LOGIN_SHOWN))
            check("used already" in message, f"the spent link in another browser shows the login form: {message!r}")
            fresh.run(TYPE_TOKEN, "not-the-token")
            fresh.wait_for("the refusal", lambda: "Not logged in" in (fresh.run(LOGIN_SHOWN) or ""))
            fresh.run(TYPE_TOKEN, TOKEN)
            wait_live(fresh)
            stored = fresh.run(STORAGE)
            check(TOKEN not in json.dumps(stored) and re.fullmatch(r"[0-9a-f]{32}", stored.get("velsark-console-session", "")),
                  "the token typed into the form gives a session; the token itself is not kept")


def test_restart(fixture, work):
    """Off loopback, a page whose run was restarted (new sessions) says so and how to get in again,
    instead of retrying for ever."""
    token_file = os.path.join(work, "fixture-token")
    with open(token_file, "w") as f:
        f.write(TOKEN + "\n")
    args = ["--host", "0.0.0.0", "--token-file", token_file]
    with FixtureRun(fixture, args, os.path.join(work, "fixture-before.log")) as before, Browser() as browser:
        browser.driver.get(before.url)
        wait_live(browser)
        port = before.port
        before.stop()
        with FixtureRun(fixture, [*args, "--port", str(port)], os.path.join(work, "fixture-after.log")):
            message = browser.wait_for("the page after the restart", lambda: browser.run(LOGIN_SHOWN), timeout=10)
            check("restarted" in message and "login link" in message and "token" in message,
                  f"after a restart the page says why it is out and how to get in: {message!r}")
            check(browser.run("return document.getElementById('connection').textContent") == "not logged in",
                  "and it stops retrying")


PLOTTED = """
return {samples: state.samples.map(s => [s[0], s[2]]), points: Number(document.getElementById('plot-blobs').dataset.points || 0)};
"""


def test_plots_and_badge(fixture, work):
    """On the fixture's made-up frames (each one's plugin time is its number): after the page
    reconnects, twice, its plots hold each frame once, in time order; and while outlines are being
    dropped, a badge says how many."""
    with FixtureRun(fixture, ["--outlines-dropped", "12"], os.path.join(work, "fixture-badge.log")) as run, Browser() as browser:
        browser.driver.get(run.url)
        wait_live(browser)
        badge = browser.wait_for("the badge", lambda: browser.run(
            "const b = document.getElementById('outlines-dropped'); return b.hidden ? null : b.textContent"))
        check(badge == "Max Countours: 12 outlines dropped", f"a status with 12 dropped outlines shows the badge {badge!r}")
        browser.wait_for("plot points", lambda: len(browser.run(PLOTTED)["samples"]) > 30)
        for _ in range(2):
            browser.run("connect()")  # what a dropped connection does
            time.sleep(0.6)
        wait_live(browser)
        time.sleep(0.5)
        plotted = browser.run(PLOTTED)
        frames = [s[1] for s in plotted["samples"]]
        times = [s[0] for s in plotted["samples"]]
        check(all(b > a for a, b in zip(times, times[1:])) and frames == list(range(int(frames[0]), int(frames[0]) + len(frames))),
              f"after two reconnects the plots hold frames {frames[0]:g} to {frames[-1]:g}, each once, in time order")
    with FixtureRun(fixture, ["--outlines-dropped", "0"], os.path.join(work, "fixture-nobadge.log")) as run, Browser() as browser:
        browser.driver.get(run.url)
        wait_live(browser)
        browser.wait_for("the status", lambda: browser.run(
            "return document.querySelector('#status dd') && document.querySelector('#status dd').textContent === 'made-up frames'"))
        check(browser.run("return document.getElementById('outlines-dropped').hidden"), "without dropped outlines, no badge")


FIXTURE_TABLE = """
return {
  frame: Number(document.getElementById('blob-frame').textContent),
  selected: Number(document.getElementById('blob-selected').textContent),
  rows: Array.from(document.querySelectorAll('#blob-table tbody tr')).map(r =>
    [r.cells[0].textContent, r.cells[1].textContent, r.classList.contains('unselected')]),
};
"""

FIXTURE_PICTURE = """
const canvas = document.getElementById('returned-picture');
const pixel = canvas.getContext('2d').getImageData(320, 100, 1, 1).data;
return {frame: Number(document.getElementById('pictures').dataset.frame), shows: document.getElementById('pictures').dataset.shows,
        labels: canvas.dataset.labels, pixel: [pixel[0], pixel[1], pixel[2]],
        caption: document.getElementById('returned-caption').textContent};
"""

SET_NUMBER = """
const input = document.querySelector(arguments[0]);
input.value = arguments[1];
input.dispatchEvent(new Event('input', {bubbles: true}));
input.dispatchEvent(new Event('change', {bubbles: true}));
"""

HOST_ROWS = """
return Array.from(document.querySelectorAll('#host-settings .param')).map(p =>
  [p.dataset.name, p.querySelector('.display').textContent, !!p.querySelector('button.relearn')]);
"""

CANVAS_BOX = """
const canvas = document.getElementById(arguments[0]);
canvas.scrollIntoView({block: 'center'});
const box = canvas.getBoundingClientRect();
return {left: box.left, top: box.top, width: box.width, height: box.height, frameWidth: canvas.width, frameHeight: canvas.height};
"""

CORNERS_SHOWN = """
const box = document.getElementById('corners');
return {count: Number(box.dataset.count || 0), bad: box.classList.contains('bad'),
        prompt: document.getElementById('corners-prompt').textContent,
        option: document.getElementById('corners-option').textContent};
"""


def fixture_rows(n):
    """The fixture's frame of n blobs as the table should list them: blob k has ID 50 + k, area
    growing with k, track 100 + k for even k, and is selected but for k = 1; the selected ones
    first, each part largest first."""
    order = [k for k in reversed(range(n)) if k != 1] + ([1] if n > 1 else [])
    return [[str(100 + k) if k % 2 == 0 else "", str(50 + k), k == 1] for k in order]


def fixture_labels(n, most):
    """The labels the overlay should draw: the first `most` selected blobs of the table, each with
    its track when it has one."""
    selected = [k for k in reversed(range(n)) if k != 1]
    return " ".join(f"T{100 + k}" if k % 2 == 0 else str(50 + k) for k in selected[:most])


def click_at(browser, x, y):
    """A real mouse click at (x, y) of the viewport, in CSS pixels."""
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    builder = ActionBuilder(browser.driver)
    builder.pointer_action.move_to_location(x, y)
    builder.pointer_action.click()
    builder.perform()


def pick_corners(browser, canvas, points):
    """Clicks the frame points (in frame pixels) on the canvas and answers the frame pixels each
    click lands on, by the geometry of the canvas's box: the picture fills it, scaled alike on both
    axes."""
    browser.driver.find_element("id", "pick-corners").click()
    box = browser.run(CANVAS_BOX, canvas)  # once the prompt above the pictures shows
    scale = box["width"] / box["frameWidth"]
    check(abs(box["height"] - box["frameHeight"] * scale) < 1.0,
          f"the {canvas} box is the picture's shape ({box['width']:.1f} x {box['height']:.1f} CSS pixels "
          f"for {box['frameWidth']} x {box['frameHeight']})")
    landed = []
    for x, y in points:
        cx, cy = round(box["left"] + x * scale), round(box["top"] + y * scale)
        click_at(browser, cx, cy)
        landed.append((round((cx - box["left"]) / scale), round((cy - box["top"]) / scale)))
    return landed


def host_takes_corners(host, option, work):
    """velsark-host's own answer to the option on its 640 x 480 built-in scene: its exit status and
    its error line."""
    import subprocess
    out = os.path.join(work, "corners-out")
    run = subprocess.run([host, "run", "--limit", "1", "--frames", "none", "--out", out, "--force", *option.split(" ", 1)],
                         capture_output=True, text=True, timeout=60)
    return run.returncode, run.stderr.strip()


def test_fixture_views(fixture, host, work):
    """On the fixture's known blobs and pictures: the table lists the selected blobs first, each part
    largest first, with their tracks, and dims the others; the overlay labels only the largest N;
    the second picture is the one the page asks the server for; the host settings sit apart with a
    Relearn button, and a value the run refuses shows its reason; four clicks on the picture print
    the --screen-corners option of the frame pixels clicked, which velsark-host takes, and corners
that cross are refused as velsark-host refuses them."""
    with FixtureRun(fixture, [], os.path.join(work, "fixture-views.log")) as run, Browser() as browser:
        open_console(browser, run.url)
        table = browser.wait_for("a frame of six blobs in the table",
                                 lambda: (lambda t: t if len(t["rows"]) == 6 else None)(browser.run(FIXTURE_TABLE)))
        check(table["rows"] == fixture_rows(6) and table["selected"] == 5,
              f"the table lists the selected blobs first, largest first, with their tracks, the one left out last "
              f"and dimmed: {table['rows']}")

        browser.run(SET_NUMBER, "#label-count", "3")

        def labelled():
            shown = browser.run(FIXTURE_PICTURE)
            n = shown["frame"] % 7
            return shown if n >= 4 and shown["labels"] == fixture_labels(n, 3) else None

        shown = browser.wait_for("three labels", labelled)
        check(True, f"with 3 labels asked for, frame {shown['frame']} ({shown['frame'] % 7} blobs) labels {shown['labels']!r}")
        check(shown["shows"] == "returned" and min(shown["pixel"]) > 240, "the second picture is the returned one (white)")

        browser.run("document.getElementById('second-picture').value = 'prepared';"
                    "document.getElementById('second-picture').dispatchEvent(new Event('change'));")
        prepared = browser.wait_for("the prepared picture", lambda: (lambda p: p if p["shows"] == "prepared" else None)(
            browser.run(FIXTURE_PICTURE)))
        check(all(abs(v - 128) <= 8 for v in prepared["pixel"]) and "Prepared" in prepared["caption"],
              f"asked for the prepared picture, the server sends it: gray {prepared['pixel']}, captioned {prepared['caption']!r}")

        rows = browser.wait_for("the host settings", lambda: browser.run(HOST_ROWS))
        check([r[0] for r in rows] == ["velsark-host/blur", "velsark-host/background"] and rows[1][2] and not rows[0][2]
              and not browser.run("return document.getElementById('host-panel').hidden"),
              f"the host settings sit in their own panel, the background with a Relearn button: {rows}")
        browser.driver.find_element("css selector", "#host-settings button.relearn").click()
        browser.wait_for("the background learning", lambda: browser.run(HOST_ROWS)[1][1] == "learning")
        check(True, "the Relearn button asks the run to learn the background again, and the page shows it learning")
        browser.run(SET_NUMBER, '#host-settings .param[data-name="velsark-host/blur"] .number', "99")
        error = browser.wait_for("the refusal", lambda: browser.run("return document.getElementById('change-error').textContent"))
        check(error == "Not changed (400): velsark-host/blur: expects 0 to 50, got 99", f"a value the run refuses shows why: {error!r}")
        browser.run(SET_NUMBER, '#host-settings .param[data-name="velsark-host/blur"] .number', "5")
        browser.wait_for("blur 5", lambda: browser.run(HOST_ROWS)[0][1] == "5 px")
        check(browser.run("return document.getElementById('change-error').textContent") == "", "a value it takes shows as taken")

        frame_points = [(64, 48), (576, 40), (600, 440), (40, 420)]
        landed = pick_corners(browser, "returned-picture", frame_points)
        shown = browser.wait_for("the option", lambda: (lambda c: c if c["count"] == 4 else None)(browser.run(CORNERS_SHOWN)))
        expected = "--screen-corners " + ",".join(f"{x},{y}" for x, y in landed)
        check(shown["option"] == expected and not shown["bad"],
              f"four clicks print the option in frame pixels: {shown['option']!r} (clicked near {frame_points})")
        status, err = host_takes_corners(host, shown["option"], work)
        check(status == 0, f"velsark-host runs with it (status {status}{': ' + err if status else ''})")
        for what, reason, points in [("cross", "cross over", [frame_points[k] for k in (0, 1, 3, 2)]),
                                     ("dent the quadrilateral", "dented at the bottom-right", [*frame_points[:2], (300, 150), frame_points[3]])]:
            clicked = pick_corners(browser, "input-picture", points)
            shown = browser.wait_for("the refusal", lambda: (lambda c: c if c["count"] == 4 else None)(browser.run(CORNERS_SHOWN)))
            check(shown["bad"] and shown["option"] == "" and reason in shown["prompt"],
                  f"corners that {what} ({clicked}) print no option: {shown['prompt']!r}")
            status, err = host_takes_corners(host, "--screen-corners " + ",".join(f"{x},{y}" for x, y in clicked), work)
            check(status == 2 and reason in err, f"and velsark-host refuses them alike (status {status}): {err!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True, help="the built velsark-host")
    parser.add_argument("--fixture", required=True, help="the built console_fixture")
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot", help="also save a PNG of the first browser after the change")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    out = os.path.join(args.work, "main-out")
    shutil.rmtree(out, ignore_errors=True)
    try:
        readings = []
        with HostRun(args.host, scene_run_args(extra=["--frames", "none", "--out", out]),
                     os.path.join(args.work, "main.log")) as run:
            check(run.url == f"http://127.0.0.1:{run.port}/", f"velsark-host serves its console on loopback at {run.url}")
            with Browser(log_dir=args.work) as browser, Browser() as other:
                open_console(browser, run.url)
                before = test_picture_table_and_plots(browser, readings)
                open_console(other, run.url)
                after, value = test_threshold_change(browser, other, before, readings)
                if args.screenshot:
                    browser.driver.save_screenshot(args.screenshot)
                test_verdicts(args.host, args.work, other)
            held = refuse_some(run.port)
            status = run.stop()
            check(status == 130, f"velsark-host ends on Ctrl-C with its results in place (status {status})")
            for sock in held:
                sock.close()
            test_refusals_counted(out, run.log())
        test_page_against_spreads(out, readings, before, after, value)
        test_another_loopback_address(args.host, args.work)
        test_every_address(args.host, args.work)
        test_restart(args.fixture, args.work)
        test_plots_and_badge(args.fixture, args.work)
        test_fixture_views(args.fixture, args.host, args.work)
    except (BrowserError, AssertionError, OSError, http.client.HTTPException) as error:
        print(f"FAIL: {error}", file=sys.stderr)
        return 1
    print("browser test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
