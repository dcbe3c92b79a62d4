# SPDX-License-Identifier: Apache-2.0
"""Faults from outside: a translator that dies, floods, stalls or lies about
frame sizes; subscribers that reset, stop reading or send junk; running out
of file descriptors; and abusive HTTP requests. The server must keep
serving everyone else."""

import contextlib
import dataclasses
import itertools
import os
import random
import resource
import socket
import struct
import threading
import time

import pytest

from events import PROBE_COLLECTION, event_matches, seq_event, seq_of
from fake_translator import BACKOFFS, LINK_ENDINGS, MALFORMED, Translator, event_body, frame, linked_server
from metrics import Watchdog, metric, parse_metrics, scrape, wait_metric
from processes import DEBUG_ENV, IPC, WS, Feed, Server, built_with_dictionary, rss_kib, timings_env, wait_until
from streams import Publisher, StreamReader, sync_readers
from ws_clients import RawWs, get, handshake_request, health_ok, masked_frame_header

POST = "app.tide.feed.post"


def subscriber_queries():
    """Plain, compressed (when the build has the dictionary) and filtered."""
    queries = [("", ()), (f"wantedCollections={POST},{PROBE_COLLECTION}", (POST,))]
    if built_with_dictionary():
        queries.append(("compress=true", ()))
    return queries


def expected_seqs(events, collections=()):
    return [seq_of(e) for e in events if event_matches(e, collections)]


def dropout_series(port):
    values = parse_metrics(scrape(port))
    return {k: v for k, v in values.items() if k.startswith("tidewhirl_server_subscriber_dropouts_total")}


# --------------------------------------------------------------------------
# Translator faults.

# The wait before each redial in initial back-offs, as the link ends in
# the order of LINK_ENDINGS: it doubles after each error and goes back to
# the initial one after a clean close.
REDIAL_WAITS = [1, 2, 1, 2, 1]


class Subscribed:
    """A server linked to a Translator, with a plain, a filtered and (when
    the build has the dictionary) a compressed subscriber receiving and a
    watchdog on /health and /metrics. Keeps the events written, so that
    what every subscriber got can be checked once the translator has done
    its worst."""

    def __init__(self, peer, srv):
        self.peer, self.srv = peer, srv
        self.link = peer.accept()
        srv.wait_for("connected to translator")
        self.queries = subscriber_queries()
        self.readers = [StreamReader(RawWs(srv.ws_port, q)) for q, _ in self.queries]
        sync_readers(self.link, self.readers)
        self.watchdog = Watchdog(srv.ws_port)
        self._seqs = itertools.count(1)
        self.sent = []

    def next_event(self):
        seq = next(self._seqs)
        return seq_event(seq, text_size=seq % 700)

    def send_events(self, n):
        events = [self.next_event() for _ in range(n)]
        self.link.send(*events)
        self.sent.extend(events)

    def check_subscribers(self):
        """Every subscriber got every matching event, in order, once, and is
        still connected; /health and /metrics answered throughout."""
        for reader, (query, collections) in zip(self.readers, self.queries):
            expected = expected_seqs(self.sent, collections)
            assert reader.wait_seq(expected[-1]), (query, reader.ending)
            assert reader.snapshot() == expected, query
            assert reader.ending is None
        self.watchdog.stop()
        assert not self.watchdog.failures and self.watchdog.slowest < 3.0, \
            (self.watchdog.failures, self.watchdog.slowest)
        assert metric(self.srv.ws_port, "tidewhirl_server_subscribers_connected") == len(self.readers)
        assert not any(dropout_series(self.srv.ws_port).values())
        for reader in self.readers:
            reader.stop()


@contextlib.contextmanager
def subscribed_server(env=None):
    with Translator() as peer, Server(ipc_path=peer.path, env={**DEBUG_ENV, **(env or {})}) as srv:
        subscribed = Subscribed(peer, srv)
        try:
            yield subscribed
        finally:
            subscribed.watchdog.stop()


def test_malformed_frames_are_logged_and_skipped_and_the_link_stays():
    """Hundreds of malformed frames between good ones: each is logged and
    skipped, the link stays, and subscribers get every good event."""
    with subscribed_server() as sub:
        sub.send_events(50)
        flood = [body for body, _ in MALFORMED] * 30
        sub.link.send(*flood)
        sub.send_events(50)
        sub.srv.wait_for("failed to deserialise event from IPC", count=len(flood), level="ERROR", target=IPC)
        sub.send_events(10)
        assert len(sub.peer.accept_times) == 1, "the link was dropped by a malformed frame"
        sub.check_subscribers()


def test_a_stall_inside_a_frame_keeps_the_link_and_others_are_served():
    """The translator stops for 2 s in the middle of a frame: the reader
    waits, /health answers meanwhile, and the frame counts once complete."""
    with subscribed_server() as sub:
        sub.send_events(50)
        stalled = sub.next_event()
        data = frame(stalled)
        sub.link.send_raw(data[:len(data) // 2])
        stall_started = time.monotonic()
        while time.monotonic() - stall_started < 2.0:
            assert get(sub.srv.ws_port, "/health").status == 200
            time.sleep(0.2)
        sub.link.send_raw(data[len(data) // 2:])
        sub.sent.append(stalled)
        sub.send_events(50)
        sub.check_subscribers()
        assert len(sub.peer.accept_times) == 1, "the link was dropped by a stall"


@pytest.mark.parametrize("backoff", BACKOFFS)
def test_link_endings_are_logged_and_redialled_after_the_backoff(backoff):
    """Cut frames, oversized lengths and closes end the link, each with its
    own log line, and the server dials again after the back-off delay;
    subscribers stay connected and miss nothing sent between the links."""
    with subscribed_server(backoff.env()) as sub:
        waits = []
        for number, (ending, units) in enumerate(zip(LINK_ENDINGS, REDIAL_WAITS, strict=True), start=2):
            sub.send_events(40)
            ended_at = ending.end(sub.link)
            wait = units * backoff.initial
            sub.link = sub.peer.accept(timeout=wait + 10)
            waits.append((ending.name, wait, round(sub.link.accepted_at - ended_at, 3)))
            sub.srv.wait_for("connected to translator", count=number)
        sub.send_events(40)
        for name, wait, waited in waits:
            assert wait - 0.05 <= waited <= wait + backoff.slack, waits

        errors = [l.fields["err"] for l in sub.srv.find("translator IPC error, reconnecting", level="DEBUG", target=IPC)]
        assert errors == [ending.err for ending in LINK_ENDINGS if ending.err]
        clean_closes = sum(ending.err is None for ending in LINK_ENDINGS)
        assert len(sub.srv.find("translator IPC closed cleanly, reconnecting", level="WARN")) == clean_closes
        sub.check_subscribers()


@pytest.mark.parametrize("backoff", BACKOFFS)
def test_a_translator_gone_for_a_while_is_dialled_until_it_is_back(backoff):
    """The translator dies in a frame and its socket is gone for twice the
    initial back-off: early eof, a wait, a failed attempt, a wait twice as
    long, connected; subscribers stay connected and miss nothing."""
    with subscribed_server(backoff.env()) as sub:
        sub.send_events(40)
        data = frame(seq_event(10 ** 9))
        sub.link.send_raw(data[:len(data) // 2])
        sub.peer.stop_listening()
        sub.link.close()
        died_at = time.monotonic()
        time.sleep(2 * backoff.initial)
        sub.peer.listen()
        sub.link = sub.peer.accept(timeout=15)
        waited = sub.link.accepted_at - died_at
        expected = 3 * backoff.initial
        assert expected - 0.05 <= waited <= expected + backoff.slack, waited
        sub.send_events(60)

        errors = [l.fields["err"] for l in sub.srv.find("translator IPC error, reconnecting", level="DEBUG", target=IPC)]
        assert errors[0] == "early eof" and len(errors) == 2, errors
        assert "No such file" in errors[1], errors
        sub.check_subscribers()


def feed_file(path, lines, *args):
    """tidewhirl-feed serving `lines` (a JSON-lines file) on `path`."""
    return Feed(path, ["--file", lines, *args])


def finished(feed, timeout=30):
    status, err = feed.finish(timeout)
    assert status == 0, err


def test_translator_process_dies_and_restarts(tmp_path):
    """The translator simulator as the peer, one process after another: cut
    frames with malformed ones among them, a clean close, a SIGKILL in full
    flow, then a steady stream. Subscribers connected before the first
    translator get each stream's events, in order."""
    with Server(env=DEBUG_ENV) as srv:
        queries = subscriber_queries()
        readers = [StreamReader(RawWs(srv.ws_port, q)) for q, _ in queries]
        wait_metric(srv.ws_port, "tidewhirl_server_subscribers_connected", len(readers))
        time.sleep(0.2)  # the gauge rises just before the stream subscribes
        streams = {}
        for base in (1000, 2000, 3000, 4000):
            streams[base] = [seq_event(base + i, text_size=i % 300) for i in range(400)]
            (tmp_path / f"{base}.jsonl").write_bytes(b"\n".join(event_body(e) for e in streams[base]) + b"\n")
        watchdog = Watchdog(srv.ws_port)
        plain = readers[0]

        # 120 frames, every 4th malformed: 90 events, then half a frame.
        finished(feed_file(srv.ipc_path, tmp_path / "1000.jsonl", "--rate", 2000, "--malformed-every", 4,
                           "--cut-after", 120, "--max-connections", 1))
        finished(feed_file(srv.ipc_path, tmp_path / "2000.jsonl", "--rate", 2000, "--close-after", 60,
                           "--max-connections", 1))
        killed = feed_file(srv.ipc_path, tmp_path / "3000.jsonl", "--rate", 300)
        try:
            plain.wait(lambda r: sum(1 for s in r.seqs[-50:] if s >= 3000) >= 50, timeout=30)
        finally:
            killed.kill()
        last = feed_file(srv.ipc_path, tmp_path / "4000.jsonl", "--rate", 2000, "--count", 50, "--hold")
        try:
            # The killed stream's events still in the socket were delivered
            # before the last stream's.
            assert plain.wait_seq(seq_of(streams[4000][49])), plain.ending
            received_from_killed = [s for s in plain.snapshot() if 3000 <= s < 4000]
            delivered = streams[1000][:90] + streams[2000][:60] + \
                streams[3000][:len(received_from_killed)] + streams[4000][:50]
            for reader, (query, collections) in zip(readers, queries):
                expected = expected_seqs(delivered, collections)
                assert reader.wait_seq(expected[-1]), (query, reader.ending)
                time.sleep(0.1)
                assert reader.snapshot() == expected, query
                assert reader.ending is None
            assert len(srv.find("failed to deserialise event from IPC", level="ERROR")) == 30
            errors = [l.fields["err"] for l in srv.find("translator IPC error, reconnecting")]
            assert "early eof" in errors
            assert srv.find("translator IPC closed cleanly, reconnecting")
            assert len(srv.find("connected to translator")) == 4
            watchdog.stop()
            assert not watchdog.failures and watchdog.slowest < 3.0, (watchdog.failures, watchdog.slowest)
            assert not any(dropout_series(srv.ws_port).values())
            for reader in readers:
                reader.stop()
        finally:
            last.kill()


# --------------------------------------------------------------------------
# Client faults.

def send_some(sock, data, seconds):
    """Writes as much of `data` as the peer takes within `seconds`; returns
    the number of bytes written. The socket's own mode is left alone, since
    a reader thread waits on it."""
    written, deadline = 0, time.monotonic() + seconds
    view = memoryview(data)
    while written < len(data) and time.monotonic() < deadline:
        try:
            written += sock.send(view[written:written + 65536], socket.MSG_DONTWAIT)
        except BlockingIOError:
            time.sleep(0.01)
    return written


def read_one_byte_a_second(client, stop):
    with contextlib.suppress(OSError):
        client.sock.settimeout(1)
        while not stop.is_set():
            with contextlib.suppress(socket.timeout):
                if not client.sock.recv(1):
                    return
            stop.wait(1)


JUNK = {"random": lambda: os.urandom(10 * 1024 * 1024),
        "2^63": lambda: masked_frame_header(0x2, 2 ** 63 - 1) + os.urandom(1 << 20),
        "2^64-1": lambda: masked_frame_header(0x1, 2 ** 64 - 1) + os.urandom(1 << 20)}


@dataclasses.dataclass
class HostileRun:
    srv: Server
    events: list  # what the translator wrote, in order
    healthy: dict  # name -> StreamReader of the clients that must miss nothing
    written: dict  # junk name -> bytes the server took
    first_drop: float  # seconds from the reset to the first "subscriber disconnected", or None

    def reasons(self):
        return [l.fields["reason"] for l in self.srv.find("subscriber disconnected", level="INFO", target=WS)]


@pytest.fixture(scope="module", params=[
    pytest.param(timings_env(send_timeout_ms=2000), id="2 s send limit"),
    pytest.param({}, id="30 s send limit", marks=pytest.mark.slow),
])
def hostile_run(request):
    """One run while events flow: a client resets its connection, one never
    reads, one reads a byte a second, and three send junk the server never
    reads (10 MB of random bytes, frames announcing 2^63 and 2^64-1 bytes),
    beside a fast subscriber. The clients do not depend on each other: the
    tests below each look at how one of them fared. Waits that run out are
    left for those tests to find."""
    with linked_server(env={**DEBUG_ENV, **request.param}) as (srv, link):
        port = srv.ws_port
        fast = StreamReader(RawWs(port))
        reset = StreamReader(RawWs(port))
        never = RawWs(port, rcvbuf=4096)
        trickle = RawWs(port, rcvbuf=4096)
        junk_readers = {name: StreamReader(RawWs(port)) for name in JUNK}
        healthy = {"fast": fast, **junk_readers}
        wait_metric(port, "tidewhirl_server_subscribers_connected", 7)
        time.sleep(0.2)  # the gauge rises just before the stream subscribes

        publisher = Publisher(link, lambda seq: seq_event(seq, text_size=1000 + seq % 500), rate=400)
        stop_trickle = threading.Event()
        threading.Thread(target=read_one_byte_a_second, args=(trickle, stop_trickle), daemon=True).start()
        written = {name: send_some(junk_readers[name].client.sock, make(), 3) for name, make in JUNK.items()}

        # The reset: SO_LINGER 0 turns close into RST while events arrive.
        reset.wait(lambda r: len(r.seqs) >= 100, timeout=30)
        reset.stop(reset=True)
        reset_at = time.monotonic()
        first_drop = None
        with contextlib.suppress(TimeoutError):
            first_drop = srv.wait_for("subscriber disconnected", timeout=15).t - reset_at
        # The two that do not read end once their write waits are bounded.
        with contextlib.suppress(TimeoutError):
            srv.wait_for("subscriber disconnected", count=3, timeout=60)
        events = publisher.stop()
        stop_trickle.set()
        never.close()
        trickle.close()
        for reader in healthy.values():
            reader.wait_seq(seq_of(events[-1]), timeout=30)
        run = HostileRun(srv, events, healthy, written, first_drop)
        print(f"hostile clients: {len(events)} events; junk written {written}; reasons {run.reasons()}")
        yield run
        for reader in healthy.values():
            reader.stop()


def test_a_client_that_resets_is_dropped_first_with_send_error(hostile_run):
    reasons = hostile_run.reasons()
    assert reasons and reasons[0] == "send_error", reasons
    assert hostile_run.first_drop is not None and hostile_run.first_drop < 5, hostile_run.first_drop


def test_clients_that_stop_reading_are_dropped_with_their_reason_logged_and_counted(hostile_run):
    """The client that never reads and the one that reads a byte a second
    end too, for lag or a failed write, each logged and counted once; the
    connected gauge comes back to the clients still served."""
    srv, reasons = hostile_run.srv, hostile_run.reasons()
    assert len(reasons) == 3 and set(reasons) <= {"lagged", "send_error"}, reasons
    lags = srv.find("subscriber lagged — slow client", level="WARN", target=WS)
    failures = srv.find("subscriber send failed, closing", level="DEBUG", target=WS)
    assert len(lags) == reasons.count("lagged") and len(failures) == reasons.count("send_error")
    assert all(f.fields["err"] for f in failures)
    drops = dropout_series(srv.ws_port)
    assert drops.get('tidewhirl_server_subscriber_dropouts_total{reason="send_error"}', 0) == \
        reasons.count("send_error")
    assert drops.get('tidewhirl_server_subscriber_dropouts_total{reason="lagged"}', 0) == reasons.count("lagged")
    wait_metric(srv.ws_port, "tidewhirl_server_subscribers_connected", len(hostile_run.healthy))


@pytest.mark.parametrize("name", ["fast", *JUNK])
def test_a_subscriber_that_reads_misses_nothing_whatever_it_sends(hostile_run, name):
    """The fast subscriber, and those whose junk the server never reads, get
    every event, in order, and stay connected."""
    if name in hostile_run.written:
        assert hostile_run.written[name] > 0, hostile_run.written
    reader = hostile_run.healthy[name]
    assert reader.snapshot() == [seq_of(e) for e in hostile_run.events], reader.ending
    assert reader.ending is None


def reset_during_handshake(port, read_answer):
    """Sends an upgrade request and resets the connection, before or just
    after the 101 answer has come."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(handshake_request())
    if read_answer:
        assert s.recv(4096).startswith(b"HTTP/1.1 101")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def test_clients_resetting_during_the_handshake_leave_the_counts_right():
    """A hundred clients reset their connection around the 101 answer while
    events flow: those that became subscribers are dropped with send_error,
    the connected gauge comes back to the one real subscriber, every opened
    stream is counted out once, and the real subscriber misses nothing."""
    with linked_server() as (srv, link):
        port = srv.ws_port
        subscriber = StreamReader(RawWs(port))
        sync_readers(link, [subscriber])
        publisher = Publisher(link, seq_event, rate=300)
        for n in range(100):
            reset_during_handshake(port, read_answer=n % 2 == 1)
        wait_metric(port, "tidewhirl_server_subscribers_connected", 1, timeout=20)
        events = publisher.stop()
        assert subscriber.wait_seq(seq_of(events[-1])), subscriber.ending
        assert subscriber.snapshot() == [seq_of(e) for e in events]
        values = parse_metrics(scrape(port))
        opened = values['tidewhirl_server_subscribers_total{outcome="opened"}']
        drops = dropout_series(port)
        assert set(drops) <= {'tidewhirl_server_subscriber_dropouts_total{reason="send_error"}'}, drops
        assert opened - sum(drops.values()) == values["tidewhirl_server_subscribers_connected"] == 1
        assert len(srv.find("subscriber disconnected", reason="send_error")) == sum(drops.values())
        # At least the fifty that read their 101 answer had a stream.
        assert opened >= 51, opened
        subscriber.stop()


# --------------------------------------------------------------------------
# File descriptors.

FD_LIMIT = 64


def lower_fd_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (FD_LIMIT, FD_LIMIT))


def test_descriptor_exhaustion_is_logged_once_a_second_and_passes():
    """With RLIMIT_NOFILE at 64, connections are opened until accept fails:
    "accept error: " is logged about once a second, not in a loop; the
    subscriber already connected keeps receiving; once the clients close,
    /health answers again without help."""
    with linked_server(preexec_fn=lower_fd_limit) as (srv, link):
        subscriber = StreamReader(RawWs(srv.ws_port))
        sync_readers(link, [subscriber])
        clients = []
        try:
            while not srv.find(level="ERROR"):
                assert len(clients) < 4 * FD_LIMIT, "accept never failed"
                clients.append(socket.create_connection(("127.0.0.1", srv.ws_port), timeout=5))
                time.sleep(0.01)
            first = srv.wait_for(level="ERROR")
            assert first.message.startswith("accept error: "), first.raw
            events = [seq_event(seq) for seq in range(1, 51)]
            link.send(*events)
            time.sleep(3.2)
            window = [l for l in srv.find(level="ERROR") if first.t <= l.t <= first.t + 3.2]
            assert all(l.message.startswith("accept error: ") for l in window)
            assert 2 <= len(window) <= 5, [round(l.t - first.t, 2) for l in window]
            gaps = [b.t - a.t for a, b in zip(window, window[1:])]
            assert min(gaps) >= 0.8, gaps
            assert subscriber.wait_seq(50, timeout=10)
            assert subscriber.snapshot() == [seq_of(e) for e in events]
            held = len(clients)
        finally:
            for client in clients:
                client.close()
        wait_until(lambda: health_ok(srv.ws_port), timeout=10, what="/health to answer again")
        errors_then = len(srv.find(level="ERROR"))
        time.sleep(1.5)
        assert len(srv.find(level="ERROR")) == errors_then, "accept errors go on after recovery"
        link.send(*[seq_event(seq) for seq in range(51, 61)])
        assert subscriber.wait_seq(60, timeout=10) and subscriber.ending is None
        subscriber.stop()
        print(f"descriptor exhaustion: {held} clients held, {len(window)} accept errors in 3.2 s")


# --------------------------------------------------------------------------
# Abusive HTTP requests.

def header_lines(n):
    return b"".join(b"X-Flood-%d: v\r\n" % i for i in range(n))


HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n"
CLOSE = b"Connection: close\r\n\r\n"
OK = b"HTTP/1.1 200 OK\r\n"

TOO_LARGE = b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
BODY_TOO_LARGE = b"HTTP/1.1 413 Payload Too Large\r\n"

# (name, bytes sent, 200 answers expected, the refusal that ends the answer,
# if any; with neither, the connection is closed without an answer)
ABUSIVE_REQUESTS = [
    ("2000 header lines", HEALTH + header_lines(2000) + CLOSE, 1, None),
    ("20000 header lines", HEALTH + header_lines(20000) + CLOSE, 0, TOO_LARGE),
    ("header value of 200 KB", HEALTH + b"X-Big: " + b"v" * 200_000 + b"\r\n" + CLOSE, 0, TOO_LARGE),
    ("request line of 1 MiB", b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\n" + CLOSE, 0, TOO_LARGE),
    ("random bytes", random.Random(7).randbytes(65536), 0, None),
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes.fromhex("000000040000000000"), 0, None),
    ("content-length of 10^12", HEALTH + b"Content-Length: 1000000000000\r\n\r\nabc", 0, BODY_TOO_LARGE),
    ("body of 1 MiB", HEALTH + b"Content-Length: 1048576\r\n\r\n" + b"b" * (1 << 20), 0, BODY_TOO_LARGE),
    ("chunk size 2^64-1", HEALTH + b"Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc", 0,
     BODY_TOO_LARGE),
    ("NUL in a header", b"GET /health HTTP/1.1\r\nHost: x\x00y\r\n" + CLOSE, 0, None),
    ("1000 pipelined requests", HEALTH + b"\r\n" + (HEALTH + b"\r\n") * 998 + HEALTH + CLOSE, 1000, None),
]


def exchange(port, data, timeout=10):
    """Sends `data` (as much as the server takes) and reads until it closes;
    returns what was read and how long it took."""
    started = time.monotonic()
    chunks = []
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        with contextlib.suppress(ConnectionResetError, BrokenPipeError):
            s.sendall(data)
        with contextlib.suppress(ConnectionResetError):
            while chunk := s.recv(65536):
                chunks.append(chunk)
    return b"".join(chunks), time.monotonic() - started


@pytest.fixture(scope="module")
def http_server():
    # Freed memory goes back at once, so that resident memory tells what is held.
    asan = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    with linked_server(env={"ASAN_OPTIONS": asan}) as (srv, link):
        yield srv


@pytest.mark.parametrize("data,answers,refusal", [r[1:] for r in ABUSIVE_REQUESTS],
                         ids=[r[0] for r in ABUSIVE_REQUESTS])
def test_abusive_request_is_answered_or_dropped_at_once(http_server, data, answers, refusal):
    out, elapsed = exchange(http_server.ws_port, data)
    assert elapsed < 5, elapsed
    assert out.count(OK) == answers
    if refusal:
        assert out.count(b"HTTP/1.1 ") == answers + 1 and refusal in out, out[:200]
    elif answers == 0:
        assert out == b"", out[:200]
    assert get(http_server.ws_port, "/health").status == 200


def hold_open(port, data):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    with contextlib.suppress(OSError):
        s.sendall(data)
    return s


def test_held_oversized_requests_do_not_balloon_memory(http_server):
    """Rounds of 150 connections held open at once, a third each with an
    unfinished 1 MiB request line, an unfinished header flood and an
    unfinished 1 MiB body: the server keeps no more than its header limit of
    each, none of the body, and gives it back."""
    port, pid = http_server.ws_port, http_server.proc.pid

    def held_round():
        held = [hold_open(port, b"GET /" + b"a" * (1 << 20)) for _ in range(50)]
        held += [hold_open(port, HEALTH + header_lines(20000)) for _ in range(50)]
        held += [hold_open(port, HEALTH + b"Content-Length: 1048576\r\n\r\n" + b"b" * ((1 << 20) - 1))
                 for _ in range(50)]
        assert get(port, "/health").status == 200
        peak = rss_kib(pid)
        for s in held:
            s.close()
        return peak

    # The allocator's first growth happens here: for one request of each
    # kind, then for a round of them at once.
    for _, data, _, _ in ABUSIVE_REQUESTS:
        exchange(port, data)
    held_round()
    before = rss_kib(pid)
    peaks = [held_round() for _ in range(3)]
    after = rss_kib(pid)
    print(f"held requests: VmRSS {before} KiB before, peaks {peaks}, {after} after")
    # Buffering what was sent would hold 50 MiB or more per round for each kind.
    assert max(peaks) - before < 16 * 1024, (before, peaks)
    assert after - before < 8 * 1024, (before, after)


def test_connections_that_send_nothing_hold_little_memory(http_server):
    """A reconnect storm leaves thousands of accepted connections whose
    requests have not come yet: until their first bytes each holds its
    socket and a timer, not a request's buffers and task."""
    port, pid = http_server.ws_port, http_server.proc.pid
    count = 2000
    before = rss_kib(pid)
    held = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(count)]
    try:
        assert get(port, "/health").status == 200  # every earlier one was accepted by now
        grown = rss_kib(pid) - before
        print(f"{count} silent connections: VmRSS +{grown} KiB")
        assert grown * 1024 / count < 2048, grown
    finally:
        for s in held:
            s.close()


def trickle(port, data, interval, stop):
    """Sends `data` one byte per `interval`; returns the socket."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)

    def run():
        with contextlib.suppress(OSError):
            for byte in data:
                if stop.is_set():
                    return
                s.send(bytes([byte]))
                stop.wait(interval)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return s, thread


def test_trickled_headers_do_not_hold_up_other_clients(http_server):
    """Forty clients trickle their headers a byte at a time; meanwhile
    other requests are answered at once, and each trickled request is
    answered when it is complete."""
    port = http_server.ws_port
    stop = threading.Event()
    request = HEALTH + b"X-Slow: " + b"s" * 20 + b"\r\n" + CLOSE
    slow = [trickle(port, request, 0.05, stop) for _ in range(40)]
    try:
        slowest = 0.0
        for _ in range(20):
            started = time.monotonic()
            assert get(port, "/health").status == 200
            slowest = max(slowest, time.monotonic() - started)
            time.sleep(0.1)
        assert slowest < 1.0, slowest
        for s, thread in slow:
            thread.join(30)
            s.settimeout(10)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
            assert answer.startswith(OK), answer[:100]
    finally:
        stop.set()
        for s, _ in slow:
            s.close()


@pytest.mark.slow
def test_unfinished_header_is_dropped_after_the_request_timeout(http_server):
    """A header that keeps trickling without end, and a connection that
    sends nothing, are both closed once the time to receive a request is
    up (30 s), while other clients are served."""
    port = http_server.ws_port
    stop = threading.Event()
    endless = HEALTH + b"X-Endless: " + b"e" * 1000
    trickler, _ = trickle(port, endless, 0.5, stop)
    idle = socket.create_connection(("127.0.0.1", port), timeout=10)
    started = time.monotonic()
    try:
        closed = {}
        for name, s in (("trickler", trickler), ("idle", idle)):
            s.settimeout(60)
            with contextlib.suppress(ConnectionResetError):
                assert s.recv(65536) == b""
            closed[name] = time.monotonic() - started
        assert get(port, "/health").status == 200
        assert all(25 <= t <= 40 for t in closed.values()), closed
    finally:
        stop.set()
        trickler.close()
        idle.close()
