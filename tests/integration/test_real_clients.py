# SPDX-License-Identifier: Apache-2.0
"""The clients people use, against the built server: headless Chromium
showing examples/browser/ (zstd through a WebAssembly decoder), Node.js with
`ws`, and Python `websockets`. Each must receive what a raw subscriber
receives, in order, plain and compressed, and must see a clean close (1005)
when the server drops it for lag after it has exchanged Pings and sent a
megabyte of messages of its own."""

import contextlib
import functools
import http.server
import json
import os
import pathlib
import queue
import signal
import subprocess
import threading
import time
import urllib.parse

import pytest

from events import DICTIONARY, commit, output_text, seq_event
from fake_translator import MAX_FRAME_BYTES, linked_server
from metrics import metric
from processes import REPO, free_ports, short_tempdir
from streams import drain, overrun_count, sync
from ws_clients import RawWs

CLIENTS_DIR = pathlib.Path(__file__).resolve().parent / "clients"
PAGE_DIR = REPO / "examples" / "browser"
# Installed by scripts/test (npm install --prefix build/npm ...).
NPM_DIR = pathlib.Path(os.environ.get("TIDEWHIRL_NPM_DIR", REPO / "build" / "npm"))
NODE_MODULES = NPM_DIR / "node_modules"

CLIENTS = ["chromium", "node-ws", "python-websockets"]

# Short keep-alive so that every client has answered a server Ping before it
# falls behind; a long write bound so that the drop is for lag alone, and a
# long Close bound so that the Close waits for a client that pauses reading.
TEST_TIMINGS = "keepalive_idle_ms=300,send_timeout_ms=30000,close_timeout_ms=15000,linger_ms=2000"


@pytest.fixture(scope="module")
def node_modules():
    for package in ("ws", "playwright-core", "@bokuweb/zstd-wasm"):
        if not (NODE_MODULES / package / "package.json").exists():
            pytest.fail(f"{package} is not installed under {NODE_MODULES}: run scripts/test, which installs it")
    return NODE_MODULES


class _PageFiles(http.server.SimpleHTTPRequestHandler):
    """examples/browser/ as a client author would lay it out: the page, its
    node_modules and the event dictionary beside it."""

    def translate_path(self, path):
        path = urllib.parse.unquote(urllib.parse.urlsplit(path).path)
        if path.startswith("/node_modules/"):
            return str(NODE_MODULES / path[len("/node_modules/"):])
        if path == "/events.dict":
            return str(DICTIONARY)
        return str(PAGE_DIR / path.lstrip("/"))

    def log_message(self, *_):
        pass


@pytest.fixture(scope="module")
def page_server(node_modules):
    port = free_ports(1)[0]
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), _PageFiles)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{port}"
    httpd.shutdown()
    httpd.server_close()


class _Received:
    def __init__(self, text):
        self.text = text


class Client:
    """One real client in a process of its own (and its own process group,
    which holds Chromium too), speaking JSON lines on standard output."""

    def __init__(self, kind, ws_url, page_url=None, extra_env=None):
        # Chromium's profile, and whatever the clients leave in a temporary
        # directory, go where the test run removes them.
        env = {**os.environ, "NODE_PATH": str(NODE_MODULES), "TMPDIR": short_tempdir(), **(extra_env or {})}
        if kind == "chromium":
            query = urllib.parse.urlencode({"server": ws_url.split("?")[0], "connect": "1",
                                            **dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(ws_url).query))})
            args = ["node", str(CLIENTS_DIR / "browser_client.js"), f"{page_url}/index.html?{query}"]
        elif kind == "node-ws":
            args = ["node", str(CLIENTS_DIR / "node_ws_client.js"), ws_url, str(DICTIONARY)]
        else:
            args = ["/usr/bin/python3", str(CLIENTS_DIR / "python_ws_client.py"), ws_url, str(DICTIONARY)]
        self.kind = kind
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, start_new_session=True, text=True)
        self.lines = queue.Queue()
        self.texts = []
        self.closed = None
        self.sent = 0  # bytes of its own messages, once all are sent
        self.errors = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.lines.put(json.loads(line))
            except ValueError:
                self.lines.put({"error": f"not a JSON line: {line[:200]!r}"})
        self.lines.put(None)

    def _line(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"{self.kind}: nothing within {timeout}s") from None
        if line is None:
            raise EOFError(f"{self.kind} ended: {self.proc.stderr.read() if self.proc.poll() is not None else ''}")
        if "error" in line:
            self.errors.append(line["error"])
        if "close" in line:
            self.closed = line
        if "sent" in line:
            self.sent = line["sent"]
        return line

    def wait_open(self, timeout=30):
        while "open" not in self._line(timeout):
            pass

    def next(self, timeout=10):
        """The next message, as the harness's sync and drain expect."""
        while True:
            line = self._line(timeout)
            if "text" in line:
                self.texts.append(line["text"])
                return _Received(line["text"])
            if "close" in line:
                raise EOFError(f"{self.kind} closed: {line}")

    def wait_closed(self, timeout=60):
        """Reads every remaining message until the close; returns the close."""
        while self.closed is None:
            line = self._line(timeout)
            if "text" in line:
                self.texts.append(line["text"])
        return self.closed

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)


@contextlib.contextmanager
def real_client(kind, port, query, page_url):
    client = Client(kind, f"ws://127.0.0.1:{port}/subscribe" + (f"?{query}" if query else ""), page_url)
    try:
        client.wait_open()
        yield client
    finally:
        client.stop()


def largest_message_frame():
    """A translator frame of the largest size whose message is as large as
    messages get: numbers that are written out at 3.8 times their length."""
    head = (b'{"did":"did:twl:max","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create",'
            b'"collection":"app.max","rkey":"m1","record":{"n":[')
    tail = b"]}}}"
    count = (MAX_FRAME_BYTES - len(head) - len(tail) + 1) // 5
    return head + b",".join([b"1e15"] * count) + tail


def varied_events():
    """Every kind, text that needs escaping, numbers that are rewritten, a
    few large events and the largest message there can be."""
    events = [seq_event(n) for n in range(1, 40)]
    events += [
        commit("did:twl:u", "app.text", rkey="u1", record={"text": "naïve – ☃ 𝄞 \"quoted\" \\ \n\t\u0001"}),
        commit("did:twl:n", "app.numbers", rkey="n1", record={"big": 1e15, "small": 1.5e-7, "neg": -0.0, "int": 42}),
        commit("did:twl:l", "app.large", rkey="l1", record={"text": "x" * 300_000}),
        seq_event(99, text_size=70_000),
        largest_message_frame(),
    ]
    return events


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "compressed"])
@pytest.mark.parametrize("kind", CLIENTS)
def test_client_receives_what_a_raw_subscriber_receives(kind, compress, page_server):
    query = "compress=true" if compress else ""
    with linked_server() as (srv, link):
        if compress and not srv.dict_available:
            pytest.fail("this build has no event dictionary; the real-client suite needs one")
        raw = RawWs(srv.ws_port, query)
        with real_client(kind, srv.ws_port, query, page_server) as client:
            sync(link, [raw, client], timeout=30)
            events = varied_events()
            link.send(*events)
            raw_texts, client_texts = drain(link, [raw, client], timeout=30)
            assert client_texts == raw_texts
            assert raw_texts[:39] == [output_text(e) for e in events[:39]]
            assert len(client_texts) == len(events)
            assert len(client_texts[-1]) > 15 * 1024 * 1024  # the largest message went through
            assert all(m.binary == compress for m in raw.messages)
            assert not client.errors
        raw.close()


def flood_events(count, size=4000):
    return [commit("did:twl:flood", "app.flood", rkey=str(n), record={"text": "x" * size}) for n in range(count)]


# What a client sends before it falls behind: the server reads none of it
# while streaming, and all of it after its Close.
SENT_BY_CLIENT = 1_000_000


@pytest.mark.parametrize("kind", CLIENTS)
def test_client_that_sent_a_megabyte_then_lagged_sees_every_written_message_then_a_clean_close(kind, page_server):
    with linked_server(env={"TIDEWHIRL_TEST_TIMINGS": TEST_TIMINGS}) as (srv, link):
        with real_client(kind, srv.ws_port, "", page_server) as client:
            sync(link, [client], timeout=30)
            if kind != "chromium":
                client.command("ping")  # a Ping of its own, never answered nor read
            time.sleep(1.0)  # idle: the server Pings and the client answers
            client.command(f"send {SENT_BY_CLIENT}")
            client.command("pause 6000")
            time.sleep(0.3)
            events = flood_events(overrun_count())
            for start in range(0, len(events), 500):
                link.send(*events[start:start + 500])
            link.wait_drained()
            srv.wait_for("subscriber disconnected", reason="lagged", timeout=60)
            closed = client.wait_closed(timeout=60)
            sent = metric(srv.ws_port, 'tidewhirl_server_events_sent_total{compressed="false"}')

        # A reset instead of the Close frame shows here as 1006, and takes
        # with it what the client had not read yet.
        assert (closed["close"], closed["clean"]) == (1005, True), (closed, len(client.texts), sent)
        assert not client.errors
        assert client.sent == SENT_BY_CLIENT
        flood = [json.loads(t)["commit"]["rkey"] for t in client.texts if '"did:twl:flood"' in t]
        # In order and without a gap, from the first flood event on.
        assert flood == [str(n) for n in range(len(flood))]
        # Every message the server counted as sent, and no other.
        assert len(client.texts) == sent
