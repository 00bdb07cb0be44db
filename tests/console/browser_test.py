#!/usr/bin/python3
"""The console's page in headless chromium, against console_driver (the built plugin on moving
shapes: three bright, two dim). Fails with the reason when the browser cannot start; never skips.

    browser_test.py --driver PATH --work DIR [--screenshot OUT.png]
"""
import argparse
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_browser import Browser, BrowserError, open_console  # noqa: E402

ALL_SHAPES, BRIGHT_SHAPES = 5, 3
CHANGE_SECONDS = 1.0  # a parameter change shows in the picture and the count within this


class Driver:
    """console_driver as a child: its URL from the first line of its output, its per-frame blob
    counts from its log. Closing its standard input ends it."""

    def __init__(self, path, work, name, extra=()):
        self.log_path = os.path.join(work, f"{name}-frames.log")
        self.err_path = os.path.join(work, f"{name}-stderr.log")
        with open(self.err_path, "w") as err:
            self.process = subprocess.Popen([path, "--frames-log", self.log_path, *extra], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=err, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 15)
        self.url = self.process.stdout.readline().strip() if ready else ""
        if not self.url.startswith("http://"):
            self.stop()
            with open(self.err_path) as err:
                raise AssertionError(f"console_driver gave no URL: {err.read().strip() or 'no output'}")

    def blobs_at(self, frame):
        with open(self.log_path) as log:
            for line in log:
                fields = line.split()
                if len(fields) == 2 and int(fields[0]) == frame:
                    return int(fields[1])
        raise AssertionError(f"frame {frame} is not in {self.log_path}")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


SNAPSHOT = """
const input = document.getElementById('input-picture');
return {frame: document.getElementById('pictures').dataset.frame, data: input.toDataURL('image/png')};
"""

# One reading of the page: the table's frame and count, its rows, and the returned picture's white
# pixels (the overlay is drawn in colours that never count as white).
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


def check(condition, message):
    if not condition:
        raise AssertionError(message)
    print(f"ok: {message}")


def table_matches_log(browser, driver, expected=None):
    """The table's count is the blob count of the very frame it names."""
    reading = browser.run(READING)
    if reading["frame"] <= 0:
        return None
    logged = driver.blobs_at(reading["frame"])
    if reading["count"] != logged or reading["rows"] != logged:
        raise AssertionError(f"frame {reading['frame']}: the table shows {reading['count']} blobs "
                             f"({reading['rows']} rows), the plugin gave {logged}")
    if expected is not None and logged != expected:
        return None
    return reading


def test_picture_table_and_plots(browser, driver):
    first = browser.run(SNAPSHOT)
    second = browser.wait_for("a newer picture", lambda: (lambda s: s if s["frame"] != first["frame"] else None)(
        browser.run(SNAPSHOT)), timeout=5)
    check(second["data"] != first["data"], f"the picture updates (frames {first['frame']} and {second['frame']} differ)")

    reading = browser.wait_for("the blob table", lambda: table_matches_log(browser, driver, ALL_SHAPES), timeout=5)
    check(True, f"the blob table shows frame {reading['frame']}'s {reading['count']} blobs, as the plugin gave them")

    for plot in ("plot-blobs", "plot-time"):
        ink = browser.wait_for(f"{plot} drawn", lambda: (lambda r: r if r["points"] > 1 and r["ink"] > 20 else None)(
            browser.run(PLOT_INK, plot)), timeout=5)
        check(True, f"{plot} draws ({ink['points']} points, {ink['ink']} pixels of line)")
    return reading


def test_threshold_change(browser, other, driver, before):
    other_before = other.run(READING)
    check(other_before["display"] == "0.500000", "the second browser shows Threshold's display text 0.500000")
    started = time.monotonic()
    value = browser.run(MOVE_THRESHOLD, "0.9")

    def settled(page):
        reading = table_matches_log(page, driver, BRIGHT_SHAPES)
        if reading and abs(reading["threshold"] - value) < 1e-6 and reading["white"] < 0.75 * before["white"]:
            return reading
        return None

    after = browser.wait_for("the change in the picture and the count", lambda: settled(browser), timeout=CHANGE_SECONDS)
    seen = time.monotonic() - started
    check(True, f"Threshold {value:.6f} took effect in {seen * 1000:.0f} ms: {after['count']} blobs, white pixels "
                f"{before['white']} -> {after['white']}, display text {after['display']}")
    theirs = other.wait_for("the change in the second browser", lambda: settled(other), timeout=CHANGE_SECONDS)
    check(theirs["display"] == after["display"],
          f"the second browser sees it too: Threshold {theirs['display']}, {theirs['count']} blobs")


def test_token_page(driver_path, work):
    """Off loopback: the token opens the page once, then the cookie carries it and the address bar
    no longer shows it; without it, 401."""
    token = "browser-test-token-0123456789abcdef"
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as f:
        f.write(token + "\n")
    driver = Driver(driver_path, work, "token", ["--host", "0.0.0.0", "--token-file", token_file])
    try:
        check(driver.url.endswith(f"?token={token}"), "a non-loopback console prints its URL with the token")
        port = driver.url.split(":")[2].split("/")[0]
        local = f"http://127.0.0.1:{port}/"
        with Browser() as browser:
            browser.driver.get(local)
            body = browser.run("return document.body.innerText")
            check("token is required" in body, "without the token the page is refused")
            open_console(browser, f"{local}?token={token}")
            check(browser.run("return location.search") == "", "the page took the token out of the address bar")
            check(token not in browser.run("return document.cookie"), "the token's cookie is HttpOnly")
            status = browser.run("return fetch('/api/state').then(r => r.status)")
            check(status == 200, "later requests carry the token in the cookie")
    finally:
        driver.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot", help="also save a PNG of the first browser at the end")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    driver = None
    try:
        driver = Driver(args.driver, args.work, "main")
        with Browser(log_dir=args.work) as browser, Browser() as other:
            open_console(browser, driver.url)
            before = test_picture_table_and_plots(browser, driver)
            open_console(other, driver.url)
            test_threshold_change(browser, other, driver, before)
            if args.screenshot:
                browser.driver.save_screenshot(args.screenshot)
        driver.stop()
        test_token_page(args.driver, args.work)
    except (BrowserError, AssertionError) as error:
        print(f"FAIL: {error}", file=sys.stderr)
        return 1
    finally:
        if driver:
            driver.stop()
    print("browser test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
