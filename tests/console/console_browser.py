#!/usr/bin/python3
"""Debian's chromium, headless, driven by Selenium, and velsark-host serving its console: start
them, open the console, take a screenshot.

Used by the browser test, and on its own to picture a console, either one that runs already or one
it starts on the built-in scene (tools/docs/console-screenshot.sh):
    tests/console/console_browser.py --url URL OUT.png [--size 1400x1200] [--settle 3]
    tests/console/console_browser.py --host build/velsark-host OUT.png [-- more run options]
The browser programs are found on PATH, or named by VELSARK_CHROMIUM and VELSARK_CHROMEDRIVER.
"""
import argparse
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time


class BrowserError(RuntimeError):
    """The browser could not start or did not do what was asked; the message says why."""


def find_program(setting, names):
    named = os.environ.get(setting)
    if named:
        if not (os.path.isfile(named) and os.access(named, os.X_OK)):
            raise BrowserError(f"{setting}={named} is not an executable program")
        return named
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    raise BrowserError(f"no {' or '.join(names)} on PATH: install the browser group "
                       f"(scripts/install-deps.sh test) or set {setting}")


def chromium_flags(user_data_dir, width, height):
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={user_data_dir}", f"--window-size={width},{height}"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # chromium refuses to run its sandbox as root
    return flags


class Browser:
    """One headless chromium with a fresh profile, removed again on close."""

    def __init__(self, width=1400, height=1200, log_dir=None):
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError as error:
            raise BrowserError(f"cannot import selenium ({error}): install the browser group "
                               "(scripts/install-deps.sh test), and run Debian's /usr/bin/python3") from error
        chromium = find_program("VELSARK_CHROMIUM", ["chromium", "chromium-browser"])
        chromedriver = find_program("VELSARK_CHROMEDRIVER", ["chromedriver"])
        self.profile = tempfile.mkdtemp(prefix="velsark-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in chromium_flags(self.profile, width, height):
            options.add_argument(flag)
        log_path = os.path.join(log_dir or self.profile, "chromedriver.log")
        try:
            self.driver = webdriver.Chrome(service=Service(executable_path=chromedriver, log_path=log_path),
                                           options=options)
        except Exception as error:
            shutil.rmtree(self.profile, ignore_errors=True)
            detail = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
            raise BrowserError(f"chromium did not start ({chromium} via {chromedriver}): {detail}; "
                               f"see {log_path}") from error
        self.driver.set_script_timeout(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def close_and_read_history(self):
        """Quits the browser (which writes its history down) and answers every URL its History
        database holds; the profile is removed after."""
        try:
            self.driver.quit()
            urls = []
            for root, _, files in os.walk(self.profile):
                if "History" in files:
                    copy = os.path.join(self.profile, "history-copy.db")
                    shutil.copy(os.path.join(root, "History"), copy)
                    with sqlite3.connect(copy) as db:
                        urls += [row[0] for row in db.execute("SELECT url FROM urls")]
            return urls
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def run(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait_for(self, what, condition, timeout=10.0, interval=0.05):
        """Polls condition() until it gives a true value, which is returned; fails with `what`."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            last = condition()
            if last:
                return last
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: not seen within {timeout:g} s")
            time.sleep(interval)


class ConsoleRun:
    """A program serving a console, as a child: the URL it prints once, from its stderr (kept in a
    file). stop() ends it as Ctrl-C would and answers its exit status."""

    URL_LINE = None  # a pattern whose group 1 is the URL

    def __init__(self, command, log_path, env=None, timeout=15.0):
        self.log_path = log_path
        self.command = command
        with open(log_path, "w") as log:
            self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            env={**os.environ, **(env or {})})
        deadline = time.monotonic() + timeout
        self.url = None
        while self.url is None:
            found = self.URL_LINE.search(self.log())
            if found:
                self.url = found.group(1)
            elif self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError(f"{' '.join(self.command)} printed no console URL: "
                                     f"{self.log().strip() or 'no output'}")
            else:
                time.sleep(0.02)
        self.port = int(re.match(r"http://(?:\[[^]]*\]|[^:/]*):(\d+)/", self.url).group(1))
        found = re.search(r"#login=([0-9a-f]+)$", self.url)
        self.login_code = found.group(1) if found else None

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def stop(self, timeout=20.0):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class HostRun(ConsoleRun):
    """velsark-host run serving its console."""

    URL_LINE = re.compile(r"^velsark-host: console: (http://\S+)$", re.M)

    def __init__(self, host, run_args, log_path, env=None, timeout=15.0):
        super().__init__([host, "run", *run_args], log_path, env, timeout)


class FixtureRun(ConsoleRun):
    """The test's console_fixture: a console serving made-up frames and status."""

    URL_LINE = re.compile(r"^console_fixture: console: (http://\S+)$", re.M)

    def __init__(self, fixture, args, log_path, env=None, timeout=15.0):
        super().__init__([fixture, *args], log_path, env, timeout)


def scene_run_args(serve="127.0.0.1:0", extra=()):
    """The built-in scene in real time, repeated, serving the console."""
    return ["--realtime", "--loop", "--serve", serve, *extra]


def wait_live(browser, timeout=15.0):
    browser.wait_for("the console's event stream", lambda: browser.run(
        "return document.getElementById('connection').textContent === 'live'"), timeout)


def open_console(browser, url, timeout=15.0):
    """Opens the page and waits until the stream is live and the first pictures are drawn."""
    browser.driver.get(url)
    wait_live(browser, timeout)
    browser.wait_for("the first pictures", lambda: browser.run(
        "return document.getElementById('pictures').dataset.frame !== undefined"), timeout)


def screenshot(url, path, width=1400, height=1200, settle=3.0):
    """Saves a PNG of the whole console page at `url`, `width` pixels wide, once it has run for
    `settle` seconds; `height` is the window's while it runs."""
    with Browser(width, height) as browser:
        open_console(browser, url)
        time.sleep(settle)  # lets the plots fill
        # The viewport as tall as the page, so that the picture holds every panel.
        full = browser.run("return document.documentElement.scrollHeight")
        browser.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                       {"width": width, "height": full, "deviceScaleFactor": 1, "mobile": False})
        time.sleep(0.5)  # a picture drawn at the new size
        if not browser.driver.save_screenshot(path):
            raise BrowserError(f"chromium could not save {path}")


def main():
    parser = argparse.ArgumentParser(description="Save a screenshot of a velsark console.")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--url", help="a console that runs already")
    where.add_argument("--host", help="velsark-host to start on the built-in scene, serving its console")
    parser.add_argument("out", help="PNG file to write")
    parser.add_argument("--size", default="1400x1200", help="window size WIDTHxHEIGHT")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds to let the plots fill")
    parser.add_argument("run_options", nargs="*", help="more options for velsark-host run (after --)")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    try:
        if args.url:
            screenshot(args.url, args.out, width, height, args.settle)
        else:
            with tempfile.TemporaryDirectory(prefix="velsark-console-") as work:
                with HostRun(args.host, scene_run_args(extra=args.run_options), os.path.join(work, "host.log")) as run:
                    screenshot(run.url, args.out, width, height, args.settle)
    except (BrowserError, AssertionError) as error:
        print(f"console_browser: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
