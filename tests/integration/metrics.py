# SPDX-License-Identifier: Apache-2.0
"""The server's metrics page, scraped and parsed, and a watch on /health and
/metrics while a test does its worst."""

import http.client
import threading
import time

from processes import wait_until
from ws_clients import get, request

# The gauge of the subscribers connected.
CONNECTED = "tidewhirl_server_subscribers_connected"


def scrape(port, path="/metrics"):
    r = get(port, path)
    assert r.status == 200, r
    return r.body.decode()


def parse_metrics(text):
    """Series text ('name' or 'name{label="v"}') -> integer value."""
    values = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        series, value = line.rsplit(" ", 1)
        values[series] = int(value)
    return values


def metric(port, series):
    return parse_metrics(scrape(port)).get(series)


def wait_metric(port, series, value, timeout=10):
    wait_until(lambda: metric(port, series) == value, timeout, what=f"{series} == {value}")


def wait_metrics(port, expected, timeout=5):
    """Waits until the whole page parses to `expected`; counters move only
    after a write completed, which may trail what a client has read."""
    deadline = time.monotonic() + timeout
    while (values := parse_metrics(scrape(port))) != expected and time.monotonic() < deadline:
        time.sleep(0.02)
    assert values == expected


class Watchdog:
    """Asks /health and /metrics in turn from a thread of its own while a
    test does its worst; keeps the failures and the slowest answer."""

    def __init__(self, port, interval=0.1, timeout=10):
        self.port = port
        self.interval = interval
        self.timeout = timeout
        self.failures = []
        self.slowest = 0.0
        self.answers = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            for path, statuses in (("/health", (200, 503)), ("/metrics", (200,))):
                started = time.monotonic()
                try:
                    status = request(self.port, "GET", path, timeout=self.timeout).status
                    if status not in statuses:
                        self.failures.append(f"{path}: status {status}")
                except (OSError, http.client.HTTPException) as e:
                    self.failures.append(f"{path}: {type(e).__name__}: {e}")
                self.slowest = max(self.slowest, time.monotonic() - started)
                self.answers += 1
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(self.timeout + 5)
        return self
