#!/usr/bin/python3
"""Slow and greedy clients against a running velsark-host console, with real sockets: what the
security page's figures come from (docs/security.md), measured on any build.

    slow_clients.py --host build/velsark-host [--seconds 20]

starts velsark-host on its built-in scene with --serve on loopback and measures, one after another:
  lock-out   8 and 64 connections that each send a header line every 4 seconds, from 127.0.0.1; how
             long a viewer's GET /api/state from 127.0.0.2 takes (the median of 20, each given up
             after 10 s), and how many of the slow connections the console still holds after 8 s
  memory     one connection that sends 8 KiB header lines as fast as the console takes them, for
             --seconds: the bytes it sent before the console answered it, and the growth of the
             host's resident memory
  range      GET /app.js with an 8 KiB Range header of "0-," ranges: the bytes that come back
"""
import argparse
import os
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def connect_from(source, port, address="127.0.0.1", timeout=5.0):
    """A TCP connection to address:port whose own end is bound to `source` (any 127.0.0.0/8
    address works on Linux's loopback)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect((address, port))
    return sock


def closed_by_peer(sock, wait=0.0):
    """True once the other end closed (or reset) the connection; waits up to `wait` seconds."""
    readable, _, _ = select.select([sock], [], [], wait)
    if not readable:
        return False
    try:
        return sock.recv(65536, socket.MSG_PEEK) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except BlockingIOError:
        return False


class SlowDrip:
    """Connections that send a request's head one line at a time, a line every `period` seconds,
    and never finish it; all driven by one thread."""

    def __init__(self, port, count, source="127.0.0.1", period=4.0):
        self.port, self.period = port, period
        self.socks = []
        for _ in range(count):
            try:
                sock = connect_from(source, port)
                sock.sendall(f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
                self.socks.append(sock)
            except OSError:
                pass
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._drip, daemon=True)
        self.thread.start()

    def _drip(self):
        line = 0
        while not self.stopping.wait(self.period):
            line += 1
            for sock in self.socks:
                try:
                    sock.sendall(f"X-Slow-{line}: {'a' * 20}\r\n".encode())
                except OSError:
                    pass

    def still_open(self):
        return sum(1 for s in self.socks if not closed_by_peer(s))

    def close(self):
        self.stopping.set()
        self.thread.join()
        for sock in self.socks:
            sock.close()


def timed_state(port, source="127.0.0.2", limit=10.0):
    """Seconds until a GET /api/state sent from `source` is answered whole; `limit` if it is not."""
    started = time.monotonic()
    try:
        sock = connect_from(source, port, timeout=limit)
    except OSError:
        return limit
    try:
        sock.sendall(f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while time.monotonic() - started < limit:
            sock.settimeout(max(0.01, limit - (time.monotonic() - started)))
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
        ok = answer.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    finally:
        sock.close()
    return min(limit, time.monotonic() - started) if ok else limit


def lock_out(port, connections, samples=20):
    """The median seconds a viewer waits while `connections` slow-drip connections are open, and
    how many of them the console still held after 8 s."""
    drip = SlowDrip(port, connections)
    try:
        time.sleep(0.5)
        waits = [timed_state(port) for _ in range(samples)]
        time.sleep(max(0.0, 8.0 - 0.5 - sum(waits)))
        held = drip.still_open()
    finally:
        drip.close()
    return statistics.median(waits), max(waits), held


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M).group(1))


def header_flood(port, pid, seconds):
    """One connection sending 8 KiB header lines for `seconds`: the bytes sent before the console
    answered or closed it (most of them wait in the two ends' socket buffers), its answer's status
    line, and the host's memory growth in KiB."""
    before = resident_kib(pid)
    sock = connect_from("127.0.0.1", port)
    sock.sendall(f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
    line = b"X-Flood: " + b"f" * (8 * 1024 - 11) + b"\r\n"
    sent, ended = 0, time.monotonic() + seconds
    sock.settimeout(1.0)
    peak = before
    while time.monotonic() < ended:
        try:
            sock.sendall(line)
            sent += len(line)
        except socket.timeout:
            pass
        except OSError:
            break
        if closed_by_peer(sock):
            break
        peak = max(peak, resident_kib(pid))
    try:
        sock.settimeout(1.0)
        answer = sock.recv(200).split(b"\r\n", 1)[0].decode("latin-1")
    except OSError:
        answer = "(no answer)"
    sock.close()
    return sent, answer, max(peak, resident_kib(pid)) - before


def range_amplification(port):
    ranges = ",".join(["0-"] * ((8 * 1024 - 13) // 3))
    sock = connect_from("127.0.0.1", port, timeout=10)
    sock.sendall(f"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nRange: bytes={ranges}\r\nConnection: close\r\n\r\n"
                 .encode())
    received = b""
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            received += chunk
    except OSError:
        pass
    sock.close()
    head, _, body = received.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode("latin-1"), len(body)


def start_host(host, log_path):
    log = open(log_path, "w")
    process = subprocess.Popen([host, "run", "--realtime", "--loop", "--serve", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with open(log_path) as text:
            found = re.search(r"console: http://127\.0\.0\.1:(\d+)/", text.read())
        if found:
            return process, int(found.group(1))
        if process.poll() is not None:
            break
        time.sleep(0.05)
    process.kill()
    raise RuntimeError(f"{host} printed no console URL")


def main():
    parser = argparse.ArgumentParser(description="Measure slow and greedy clients against velsark-host's console.")
    parser.add_argument("--host", required=True)
    parser.add_argument("--seconds", type=float, default=20.0, help="how long the header flood goes on")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="velsark-slow-") as work:
        process, port = start_host(args.host, os.path.join(work, "host.log"))
        try:
            for connections in (8, 64):
                median, worst, held = lock_out(port, connections)
                print(f"lock-out, {connections} slow connections: viewer's /api/state median {1e3 * median:.1f} ms, "
                      f"worst {1e3 * worst:.1f} ms (10000 ms = no answer); slow connections still open after 8 s: {held}")
            sent, answer, grown = header_flood(port, process.pid, args.seconds)
            print(f"memory, 8 KiB header lines: {sent / 1024:.0f} KiB sent before the console answered and closed "
                  f"(answer: {answer or '(none)'}); resident memory grew by {grown / 1024:.1f} MiB")
            status, size = range_amplification(port)
            print(f"range, 8 KiB of '0-,' ranges on /app.js: {status}, {size} bytes of body")
            drip = SlowDrip(port, 64)
            time.sleep(0.5)
            started = time.monotonic()
            process.send_signal(signal.SIGINT)
            try:
                process.wait(timeout=60)
                print(f"stop with 64 slow connections open: {time.monotonic() - started:.2f} s from SIGINT to exit "
                      f"(status {process.returncode})")
            except subprocess.TimeoutExpired:
                print("stop with 64 slow connections open: no exit within 60 s of SIGINT")
            drip.close()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
