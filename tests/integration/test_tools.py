# SPDX-License-Identifier: Apache-2.0
"""The translator simulator (tidewhirl-feed) read by a plain Unix-socket
client, and the subscriber client (tidewhirl-tail) against a small
WebSocket server."""

import asyncio
import http
import itertools
import json
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import urllib.parse

import pytest
import websockets
import zstandard

from events import DICTIONARY, dictionary_id
from fake_translator import MAX_FRAME_BYTES, split_frames
from processes import REPO, Feed, Server, built_with_dictionary, check_sanitizers, short_tempdir, tool_binary

OVERSIZED = MAX_FRAME_BYTES + 1
KINDS = {"commit", "identity", "account"}


def is_event(body):
    """Whether a body holds the members every event needs, with their types."""
    try:
        value = json.loads(body)
    except ValueError:
        return False
    return (isinstance(value, dict) and isinstance(value.get("did"), str)
            and type(value.get("time_us")) is int and value.get("kind") in KINDS)


def socket_address(path):
    return "\0" + path[1:] if path.startswith("@") else path


def read_stream(path, timeout=10):
    """Connects, reads until the feed closes; returns (bodies, rest, seconds)."""
    with socket.socket(socket.AF_UNIX) as sock:
        sock.settimeout(timeout)
        sock.connect(socket_address(path))
        started = time.monotonic()
        chunks = []
        while chunk := sock.recv(1 << 20):
            chunks.append(chunk)
        bodies, rest = split_frames(b"".join(chunks))
        return bodies, rest, time.monotonic() - started


@pytest.fixture
def feed(tmp_path):
    """feed(*args, path=None) -> a started Feed (socket in tmp_path by default)."""
    started = []

    def start(*args, path=None):
        process = Feed(path or str(tmp_path / "feed.sock"), args)
        started.append(process)
        return process

    yield start
    for process in started:
        process.kill()


def strip_time(body):
    value = json.loads(body)
    del value["time_us"]
    return value


# --- tidewhirl-feed ---------------------------------------------------------

def test_feed_writes_counted_events_and_restarts_each_connection(feed, tmp_path):
    f = feed("--count", 40, "--rate", 0, "--max-connections", 2)
    first, rest, _ = read_stream(f.path)
    second, rest2, _ = read_stream(f.path)
    status, err = f.finish()

    assert len(first) == 40 and rest == b""
    assert all(is_event(body) for body in first)
    assert len({json.loads(body)["did"] for body in first}) > 1
    assert second == first and rest2 == b""
    assert status == 0
    assert "connection 1: 40 frames" in err and "connection 2: 40 frames" in err
    total_bytes = 2 * sum(4 + len(body) for body in first)
    assert f"total: 2 connections, 80 frames, {total_bytes} bytes" in err
    assert not (tmp_path / "feed.sock").exists()


def test_feed_seeds_give_different_streams(feed, tmp_path):
    a = feed("--count", 5, "--rate", 0, "--seed", 7, "--max-connections", 1, path=str(tmp_path / "a.sock"))
    b = feed("--count", 5, "--rate", 0, "--seed", 8, "--max-connections", 1, path=str(tmp_path / "b.sock"))
    assert read_stream(a.path)[0] != read_stream(b.path)[0]


def test_feed_malformed_every_and_close_after(feed):
    f = feed("--rate", 0, "--malformed-every", 2, "--close-after", 12, "--max-connections", 1)
    bodies, rest, _ = read_stream(f.path)
    status, err = f.finish()

    assert len(bodies) == 12 and rest == b""
    valid = [is_event(body) for body in bodies]
    assert valid == [True, False] * 6
    # The malformed bodies take turns among several kinds of fault.
    assert len(set(bodies[1::2])) == 6
    assert status == 0 and "connection 1: 12 frames" in err and "closed after 12 frames" in err


def test_feed_count_counts_events_not_malformed_frames(feed):
    f = feed("--rate", 0, "--count", 4, "--malformed-every", 3, "--max-connections", 1)
    bodies, _, _ = read_stream(f.path)
    assert [is_event(body) for body in bodies] == [True, True, False, True, True]


def test_feed_oversized_after(feed):
    f = feed("--rate", 0, "--oversized-after", 3, "--max-connections", 1)
    bodies, rest, _ = read_stream(f.path)
    assert len(bodies) == 3 and all(is_event(body) for body in bodies)
    # Nothing but the length field follows the third frame.
    assert rest == struct.pack("<I", OVERSIZED)
    assert f.finish()[0] == 0


def test_feed_cut_after(feed):
    f = feed("--rate", 0, "--cut-after", 4, "--max-connections", 1)
    bodies, rest, _ = read_stream(f.path)
    assert len(bodies) == 4 and all(is_event(body) for body in bodies)
    (announced,) = struct.unpack_from("<I", rest)
    assert 0 < len(rest) - 4 < announced
    status, err = f.finish()
    assert status == 0 and "cut in the middle of a frame" in err


def test_feed_stamp_time_sets_send_time_and_keeps_the_rest(feed, tmp_path):
    plain = feed("--count", 30, "--rate", 0, "--max-connections", 1, path=str(tmp_path / "plain.sock"))
    stamped = feed("--count", 30, "--rate", 0, "--stamp-time", "--max-connections", 1,
                   path=str(tmp_path / "stamped.sock"))
    plain_bodies = read_stream(plain.path)[0]
    before = time.time_ns() // 1000
    stamped_bodies = read_stream(stamped.path)[0]
    after = time.time_ns() // 1000

    assert len(stamped_bodies) == 30 and all(is_event(body) for body in stamped_bodies)
    times = [json.loads(body)["time_us"] for body in stamped_bodies]
    assert all(before <= t <= after for t in times)
    assert [strip_time(b) for b in stamped_bodies] == [strip_time(b) for b in plain_bodies]


@pytest.mark.parametrize("args, frames, least_seconds", [
    (("--rate", 100, "--count", 25), 25, 0.2),
    (("--rate", 100, "--burst", 10, "--count", 30), 30, 0.18),
    (("--rate", 200, "--duration", 0.3), None, 0.25),
])
def test_feed_rate_limits(feed, args, frames, least_seconds):
    f = feed(*args, "--max-connections", 1)
    bodies, rest, seconds = read_stream(f.path)
    assert rest == b""
    if frames is None:  # bounded by time: at most rate * duration + 1
        assert 20 <= len(bodies) <= 61
    else:
        assert len(bodies) == frames
    assert seconds >= least_seconds


def test_feed_file_lines_once_looped_and_stamped(feed, tmp_path):
    lines = [
        b'{"did":"did:tw:one","time_us":5,"kind":"account"}',
        b'{ "kind":"identity", "time_us":6, "did":"did:tw:two", "extra":[1,{"x":null}] }',
        b'not an event at all',
    ]
    source = tmp_path / "events.jsonl"
    source.write_bytes(b"\n".join(lines) + b"\r\n\n")

    once = feed("--file", source, "--rate", 0, "--max-connections", 1, path=str(tmp_path / "once.sock"))
    assert read_stream(once.path)[:2] == (lines, b"")

    looped = feed("--file", source, "--loop", "--count", 7, "--rate", 0, "--max-connections", 1,
                  path=str(tmp_path / "loop.sock"))
    assert read_stream(looped.path)[0] == (lines * 3)[:7]

    stamped = feed("--file", source, "--stamp-time", "--rate", 0, "--max-connections", 1,
                   path=str(tmp_path / "stamp.sock"))
    bodies = read_stream(stamped.path)[0]
    # Events are written again in the compact form with the send time; a
    # line that is not an event goes out as it is.
    assert bodies[0].startswith(b'{"did":"did:tw:one","time_us":') and json.loads(bodies[0])["time_us"] > 10**15
    assert bodies[1].startswith(b'{"did":"did:tw:two","time_us":') and b"extra" not in bodies[1]
    assert bodies[2] == lines[2]


def test_feed_abstract_socket_and_clean_stop(feed):
    name = f"@tidewhirl-feed-test-{os.getpid()}"
    f = feed("--rate", 50, "--hold", path=name)
    with socket.socket(socket.AF_UNIX) as sock:
        sock.settimeout(5)
        sock.connect(socket_address(name))
        assert sock.recv(4)  # the stream has started
        status, err = f.stop()
    assert status == 0
    assert "connection 1:" in err and "stopped" in err and "total: 1 connections" in err


@pytest.mark.parametrize("written", ["@{}", "\\0{}", "\\u0000{}"], ids=["at_sign", "backslash_zero", "toml_escape"])
def test_feed_takes_the_abstract_forms_of_simulator_and_server(feed, written):
    name = f"tidewhirl-feed-form-{os.getpid()}"
    f = feed("--rate", 50, "--hold", path=written.format(name))
    # It says what the server's configuration must hold for this socket.
    assert f.first_line.rstrip().endswith(f'(server configuration: ipc_socket_path = "\\u0000{name}")'), f.first_line
    with socket.socket(socket.AF_UNIX) as sock:
        sock.settimeout(5)
        sock.connect("\0" + name)
        assert sock.recv(4)
    assert f.stop()[0] == 0


@pytest.mark.parametrize("args, mode", [([], 0o660), (["--socket-mode", "0666"], 0o666), (["--socket-mode", "600"], 0o600)])
def test_feed_socket_mode_whatever_the_umask(feed, tmp_path, args, mode):
    """The socket file gets the mode asked for (by default the owner and
    the group may connect), not what the umask leaves."""
    old_umask = os.umask(0o077)
    try:
        f = feed("--rate", 0, *args)
    finally:
        os.umask(old_umask)
    assert os.stat(f.path).st_mode & 0o7777 == mode


def test_feed_stop_removes_the_socket_file(feed, tmp_path):
    f = feed("--rate", 0)
    assert (tmp_path / "feed.sock").exists()
    status, err = f.stop(signal.SIGINT)
    assert status == 0 and "total: 0 connections, 0 frames, 0 bytes" in err
    assert not (tmp_path / "feed.sock").exists()


@pytest.mark.parametrize("args, status, text", [
    (["--help"], 0, "--malformed-every"),
    (["--rate", "-1"], 2, "--rate"),
    (["--loop"], 2, "--file"),
    (["--file", "/nonexistent/events.jsonl"], 2, "/nonexistent/events.jsonl"),
    (["--no-such-option"], 2, "no-such-option"),
    (["--socket", "/nonexistent-dir/feed.sock"], 1,
     "cannot bind /nonexistent-dir/feed.sock: the directory /nonexistent-dir does not exist"),
    (["--socket-mode", "0780"], 2, "must be an octal mode from 0 to 0777: 0780"),
    (["--socket-mode", "1777"], 2, "must be an octal mode from 0 to 0777: 1777"),
    (["--socket-mode", "rw"], 2, "must be an octal mode from 0 to 0777: rw"),
])
def test_feed_usage_and_runtime_errors(args, status, text):
    result = subprocess.run([str(tool_binary("tidewhirl-feed")), *args], capture_output=True, text=True,
                            timeout=10)
    assert result.returncode == status
    assert text in result.stdout + result.stderr


@pytest.mark.parametrize("name", ["tidewhirl-feed", "tidewhirl-tail"])
def test_tools_name_themselves_and_report_the_project_version(build_dir, name):
    version = re.search(r"project\(tidewhirl-server VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text()).group(1)
    binary = str(tool_binary(name))
    for flag in ("--version", "-V"):
        result = subprocess.run([binary, flag], capture_output=True, text=True, timeout=10)
        assert (result.returncode, result.stdout) == (0, f"{name} {version}\n")
    # Called by a path, the usage line still names the program alone.
    result = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=10)
    assert result.returncode == 0 and f"Usage: {name} [OPTIONS]" in result.stdout, result.stdout
    assert str(build_dir) not in result.stdout


def test_feed_refuses_a_path_in_use(feed, tmp_path):
    feed("--rate", 0)
    result = subprocess.run([str(tool_binary("tidewhirl-feed")), "--socket", str(tmp_path / "feed.sock")],
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == 1 and "in use" in result.stderr


# --- tidewhirl-tail ---------------------------------------------------------

def compressor(dictionary_bytes):
    return zstandard.ZstdCompressor(level=3, dict_data=zstandard.ZstdCompressionDict(dictionary_bytes),
                                    write_content_size=False)


class WsServer:
    """A WebSocket server on a free port, in a thread of its own. Each
    connection records its request path and gets `messages`, then a Close
    unless `keep_open`; `refuse` answers the upgrade with (status, body)."""

    def __init__(self, messages, keep_open=False, refuse=None):
        self.messages, self.keep_open, self.refuse = messages, keep_open, refuse
        self.paths = []
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._stop = None
        self._thread = threading.Thread(target=self._loop.run_until_complete, args=(self._serve(),), daemon=True)
        self._thread.start()
        assert self._ready.wait(10)

    async def _serve(self):
        self._stop = asyncio.Event()
        async with websockets.serve(self._handle, "127.0.0.1", 0, process_request=self._check) as server:
            self.port = server.sockets[0].getsockname()[1]
            self._ready.set()
            await self._stop.wait()

    async def _check(self, path, headers):
        self.paths.append(path)
        if self.refuse:
            status, body = self.refuse
            return status, [("Content-Type", "text/plain; charset=utf-8")], body
        return None

    async def _handle(self, ws, path):
        for message in (self.messages() if callable(self.messages) else self.messages):
            await ws.send(message)
        if self.keep_open:
            await ws.wait_closed()

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)
        self._loop.close()


@pytest.fixture
def ws_server():
    servers = []

    def start(messages=(), **kwargs):
        server = WsServer(messages if callable(messages) else list(messages), **kwargs)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


@pytest.fixture
def tail():
    """tail(*args) -> CompletedProcess with text output."""
    binary = tool_binary("tidewhirl-tail")

    def run(*args, timeout=10):
        result = subprocess.run([str(binary), *map(str, args)], capture_output=True, text=True, timeout=timeout,
                                stdin=subprocess.DEVNULL)
        check_sanitizers(result.stderr)
        return result

    return run


EVENTS = [
    '{"did":"did:tw:a","time_us":1,"kind":"commit"}',
    '{"did":"did:tw:b","time_us":2,"kind":"identity","identity":{"seq":1,"did":"did:tw:b","time":"t"}}',
    '{"did":"did:tw:c","time_us":3,"kind":"account"}',
]


def test_tail_prints_text_and_compressed_messages(ws_server, tail):
    dictionary = DICTIONARY.read_bytes()
    zstd = compressor(dictionary)
    server = ws_server([EVENTS[0], zstd.compress(EVENTS[1].encode()), EVENTS[2]])
    result = tail("--port", server.port)
    if built_with_dictionary():
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == EVENTS
        assert "server closed the stream (code 1000)" in result.stderr
    else:
        assert result.returncode == 1
        assert result.stdout.splitlines() == EVENTS[:1]
        assert f"dictionary ID {dictionary_id(dictionary)}" in result.stderr
        assert "this build has no dictionary" in result.stderr


def test_tail_refuses_a_frame_made_with_another_dictionary(ws_server, tail):
    # The same dictionary under another ID.
    dictionary = bytearray(DICTIONARY.read_bytes())
    struct.pack_into("<I", dictionary, 4, 0x2468ACE1)
    server = ws_server([EVENTS[0], compressor(bytes(dictionary)).compress(EVENTS[1].encode()), EVENTS[2]])
    result = tail("--port", server.port)
    assert result.returncode == 1
    assert result.stdout.splitlines() == EVENTS[:1]
    assert "cannot decode a compressed message" in result.stderr
    assert f"dictionary ID {0x2468ACE1}" in result.stderr


def test_tail_refuses_a_binary_message_that_is_not_zstd(ws_server, tail):
    server = ws_server([b"\x01\x02\x03 not zstd"])
    result = tail("--port", server.port)
    assert result.returncode == 1 and result.stdout == ""
    assert "cannot decode a compressed message" in result.stderr


def test_tail_query_options_are_percent_encoded(ws_server, tail):
    server = ws_server()
    collections, dids = "app.tidewhirl.feed.post, odd/name&x=y", "did:tw:a,did:tw:ü"
    result = tail("--port", server.port, "--collections", collections, "--dids", dids, "--compress",
                  "--cursor", -5, "--require-hello")
    assert result.returncode == 0, result.stderr
    (path,) = server.paths
    assert path.startswith("/subscribe?")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, keep_blank_values=True)
    assert query == {"wantedCollections": [collections], "wantedDids": [dids], "compress": ["true"],
                     "cursor": ["-5"], "requireHello": ["true"]}
    assert " " not in path and "ü" not in path
    assert "wantedDids=did:tw:a,did:tw:%C3%BC" in path  # separators and colons as they are


def test_tail_names_2000_accounts_within_the_request_limit(feed, tail, tmp_path):
    """2,000 account identifiers fit one request: the server streams the
    events of the named account to the tail."""
    dids = [f"did:tw:{i:024d}" for i in range(2000)]
    wanted = dids[1234]
    source = tmp_path / "events.jsonl"
    source.write_text(json.dumps({"did": wanted, "time_us": 5, "kind": "identity",
                                  "identity": {"seq": 1, "did": wanted, "time": "2024-06-01T00:00:00.000Z"}}) + "\n")
    workdir = short_tempdir()
    f = feed("--file", source, "--loop", "--rate", 50, "--hold", path=f"{workdir}/feed.sock")
    with Server(ipc_path=f.path, workdir=workdir) as server:
        server.wait_for("connected to translator")
        result = tail("--port", server.ws_port, "--dids", ",".join(dids), "--count", 3)
    assert result.returncode == 0, result.stderr
    assert [json.loads(line)["did"] for line in result.stdout.splitlines()] == [wanted] * 3


def test_tail_url_form_with_its_own_query(ws_server, tail):
    server = ws_server()
    result = tail(f"ws://localhost:{server.port}/subscribe?wantedDids=did:tw:x", "--collections", "a,b")
    assert result.returncode == 0, result.stderr
    assert server.paths == ["/subscribe?wantedDids=did:tw:x&wantedCollections=a,b"]


def test_tail_count_stops_after_that_many_messages(ws_server, tail):
    server = ws_server(EVENTS * 3, keep_open=True)
    result = tail("--port", server.port, "--count", 4)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == (EVENTS * 2)[:4]


def test_tail_ends_at_once_on_sigint_while_the_stream_is_busy(ws_server):
    server = ws_server(lambda: itertools.cycle(EVENTS))
    process = subprocess.Popen([str(tool_binary("tidewhirl-tail")), "--port", str(server.port)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() in EVENTS
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        # Keep draining standard output so the tail is never held up by the pipe.
        drained = threading.Thread(target=process.stdout.read, daemon=True)
        drained.start()
        assert process.wait(timeout=5) == 0
        check_sanitizers(process.stderr.read())
    finally:
        process.kill()
        process.wait()


def test_tail_reports_a_refused_upgrade(ws_server, tail):
    server = ws_server(refuse=(http.HTTPStatus.SERVICE_UNAVAILABLE, b"at subscriber capacity"))
    result = tail("--port", server.port)
    assert result.returncode == 1 and result.stdout == ""
    assert "HTTP 503" in result.stderr and "at subscriber capacity" in result.stderr


def test_tail_stats_measure_latency_from_send_times(ws_server, tail):
    def stamped():  # made when the client connects: 50 sent 10 ms ago, 49 100 ms ago, one 1 s ago
        now = time.time_ns() // 1000
        ages = [10_000] * 50 + [100_000] * 49 + [1_000_000]
        return [json.dumps({"did": f"did:tw:{i}", "time_us": now - age, "kind": "commit"}) for i, age in enumerate(ages)]

    server = ws_server(stamped)
    result = tail("--port", server.port, "--stats", "--quiet")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    summary = next(line for line in result.stderr.splitlines() if "total 100 messages" in line)
    figures = dict(re.findall(r"(p50|p99|max) ([0-9.]+) ms", summary))
    slack = 500.0  # delivery time on a loaded machine
    assert 10.0 <= float(figures["p50"]) < 10.0 + slack
    assert 100.0 <= float(figures["p99"]) < 100.0 + slack
    assert 1000.0 <= float(figures["max"]) < 1000.0 + slack


def test_tail_stats_without_send_times(ws_server, tail):
    server = ws_server(EVENTS)  # times from 1970: not send times
    result = tail("--port", server.port, "--stats", "--quiet")
    assert result.returncode == 0
    assert "total 3 messages" in result.stderr and "latency n/a" in result.stderr


@pytest.mark.parametrize("args, status, text", [
    (["--help"], 0, "--collections"),
    (["wss://example.invalid/subscribe"], 2, "wss:// is not supported"),
    (["http://127.0.0.1:1/subscribe"], 2, "not a ws:// URL"),
    (["ws://127.0.0.1:1/subscribe", "--port", "2"], 2, "--port"),
    (["--count", "many"], 2, "--count"),
    (["--port", "1"], 1, "cannot connect to 127.0.0.1:1"),
])
def test_tail_usage_and_connection_errors(tail, args, status, text):
    result = tail(*args)
    assert result.returncode == status
    assert text in result.stdout + result.stderr


# --- together with the server -----------------------------------------------

def test_feed_through_server_to_tail(feed, tail):
    workdir = short_tempdir()
    f = feed("--rate", 500, "--stamp-time", "--hold", path=f"{workdir}/feed.sock")
    with Server(ipc_path=f.path, workdir=workdir) as server:
        server.wait_for("connected to translator")
        compress = ["--compress"] if server.dict_available else []
        result = tail("--port", server.ws_port, "--count", 20, "--stats", *compress)
        assert result.returncode == 0, result.stderr
        lines = result.stdout.splitlines()
        assert len(lines) == 20 and all(is_event(line) for line in lines)
        summary = next(line for line in result.stderr.splitlines() if "total 20 messages" in line)
        assert "latency p50" in summary
