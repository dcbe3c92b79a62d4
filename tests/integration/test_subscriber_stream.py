# SPDX-License-Identifier: Apache-2.0
"""What subscribers receive: filters, the exact JSON text, compression,
counters, and how streams end."""

import contextlib
import socket
import time

import pytest
import zstandard

from events import PROBE_COLLECTION, PROBE_DID, account, commit, dictionary_id, identity, is_probe, output_text
from fake_translator import linked_server
from metrics import parse_metrics, scrape, wait_metric, wait_metrics
from processes import WS, timings_env, wait_until
from streams import drain, overrun, overrun_count, send_buffer_max, sync
from ws_clients import RawWs, WsClient



@pytest.fixture(scope="module")
def server():
    with linked_server() as running:
        yield running


ALICE, BOB = "did:twl:alice", "did:twl:bob"
POST, LIKE = "app.tide.feed.post", "app.tide.feed.like"

FILTER_EVENTS = [
    commit(ALICE, POST, rkey="0"),
    commit(BOB, POST, rkey="1"),
    commit(ALICE, LIKE, rkey="2"),
    identity(ALICE, handle="alice.test"),
    account(ALICE),
    # kind identity carrying a commit payload: an identity event for the filters
    {"did": ALICE, "time_us": 5, "kind": "identity",
     "commit": {"rev": "r", "operation": "create", "collection": POST, "rkey": "5"}},
    {"did": ALICE, "time_us": 6, "kind": "commit"},  # commit without payload
    # the DID filter reads the top-level did only
    {"did": BOB, "time_us": 7, "kind": "account",
     "account": {"seq": 7, "did": ALICE, "time": "t", "active": False}},
    commit("did:twl:ALICE", "app.tide.feed.POST", rkey="8"),  # no case folding
]

# Probes must pass every filter, hence the probe entries in the lists.
COLLECTIONS = f"wantedCollections={POST},{PROBE_COLLECTION}"
DIDS = f"wantedDids={ALICE},{PROBE_DID}"


@pytest.mark.parametrize("query,delivered", [
    ("", [0, 1, 2, 3, 4, 5, 6, 7, 8]),
    (COLLECTIONS, [0, 1]),
    (DIDS, [0, 2, 3, 4, 5, 6]),
    (f"{COLLECTIONS}&{DIDS}", [0]),
    (f"wantedCollections=%20{POST}%09,,{PROBE_COLLECTION},%20", [0, 1]),
    (f"wantedCollections={LIKE},{POST},{PROBE_COLLECTION}&wantedDids={BOB},{PROBE_DID}", [1]),
    (f"wantedDids={BOB},{PROBE_DID}", [1, 7]),
    (f"wantedCollections=app.tide,{PROBE_COLLECTION}", []),
    (f"wantedDids=did:twl:,{PROBE_DID}", []),
])
def test_filters(server, query, delivered):
    srv, link = server
    client = WsClient(srv.ws_port, query)
    try:
        sync(link, [client])
        link.send(*FILTER_EVENTS)
        assert drain(link, [client]) == [[output_text(FILTER_EVENTS[i]) for i in delivered]]
    finally:
        client.close()


# Frame body as the translator writes it -> text the subscriber receives.
OUTPUT_FORMS = [
    pytest.param(b'{"did":"did:a","time_us":-5,"kind":"account"}',
                 '{"did":"did:a","time_us":-5,"kind":"account"}', id="bare-account"),
    pytest.param(b'{"kind":"commit","x":{"y":[1,{"z":null}],"w":true},"commit":{"record":{"b":1.50,"d":1E2,'
                 b'"c":[-0,1e300,0.5,-7,18446744073709551615,-9223372036854775808,null,"s"],"a":1,"a":{"dup":[]},'
                 b'"\xc3\xa9":1,"Z":2},"cid":null,"rkey":"k","collection":"app.x","operation":"update","rev":"r",'
                 b'"more":"x"},"time_us":9223372036854775807,"did":"did:b","identity":null,"account":null}\n',
                 '{"did":"did:b","time_us":9223372036854775807,"kind":"commit","commit":{"rev":"r",'
                 '"operation":"update","collection":"app.x","rkey":"k","record":{"Z":2,"a":{"dup":[]},"b":1.5,'
                 '"c":[-0.0,1e300,0.5,-7,18446744073709551615,-9223372036854775808,null,"s"],"d":100.0,"\u00e9":1}}}',
                 id="reordered-commit"),
    pytest.param(b'{"did":"did:c","time_us":0,"kind":"identity","identity":{"handle":null,"time":"t",'
                 b'"did":"did:c","seq":3}}',
                 '{"did":"did:c","time_us":0,"kind":"identity","identity":{"seq":3,"did":"did:c","time":"t"}}',
                 id="identity-without-handle"),
    pytest.param(b'["did:d",7,"commit",null,null,null]', '{"did":"did:d","time_us":7,"kind":"commit"}',
                 id="positional"),
    pytest.param(b'["did:e",-9223372036854775808,{"account":null},["r","delete","c","k","cid",[]],'
                 b'[1,"did:e","t",false,"deactivated"],[2,"did:e","t","h"]]',
                 '{"did":"did:e","time_us":-9223372036854775808,"kind":"account","commit":{"rev":"r",'
                 '"operation":"delete","collection":"c","rkey":"k","cid":"cid","record":[]},"account":{"seq":1,'
                 '"did":"did:e","time":"t","active":false,"status":"deactivated"},"identity":{"seq":2,'
                 '"did":"did:e","time":"t","handle":"h"}}',
                 id="positional-payloads"),
    pytest.param(b'{"did":"did:f","time_us":1,"kind":{"commit":null},"commit":{"rev":"r","operation":{"create":null},'
                 b'"collection":"c","rkey":"k","record":"text"}}',
                 '{"did":"did:f","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create",'
                 '"collection":"c","rkey":"k","record":"text"}}', id="variant-objects"),
    pytest.param(rb'{"did":"q\"b\\c\u000b\u001F\b\f\n\r\t\/\u00e9\ud83d\ude00\u007f","time_us":1,"kind":"identity"}',
                 r'{"did":"q\"b\\c\u000b\u001f\b\f\n\r\t/' + "\u00e9\U0001F600\x7f" + r'","time_us":1,"kind":"identity"}',
                 id="string-escapes"),
]


@pytest.mark.parametrize("body,text", OUTPUT_FORMS)
def test_output_form(server, body, text):
    srv, link = server
    client = WsClient(srv.ws_port)
    try:
        sync(link, [client])
        link.send(body)
        assert drain(link, [client]) == [[text]]
        assert not client.messages[-2].binary
    finally:
        client.close()


def test_events_before_subscribing_are_not_delivered():
    events = [account(f"did:twl:{n}", time_us=n) for n in range(4)]
    with linked_server() as (srv, link):
        link.send(events[0])  # nobody subscribed at all
        link.wait_drained()
        first = WsClient(srv.ws_port)
        sync(link, [first])
        link.send(events[1], events[2])  # held in the hub for the first subscriber
        assert drain(link, [first]) == [[output_text(events[1]), output_text(events[2])]]
        second = WsClient(srv.ws_port)
        sync(link, [second])
        link.send(events[3])
        assert drain(link, [first, second]) == [[output_text(events[3])]] * 2
        assert all(is_probe(m.text) for m in second.messages[:-2])
        first.close()
        second.close()


def test_client_messages_are_never_read(server):
    srv, link = server
    client = WsClient(srv.ws_port)
    try:
        client.send_text("hello")
        client.send_ping()
        sync(link, [client])
        event = commit(ALICE, POST)
        link.send(event)
        assert drain(link, [client]) == [[output_text(event)]]
    finally:
        client.close()


def test_plain_and_compressed_side_by_side():
    events = [commit(ALICE, POST, rkey=str(n), record={"langs": ["en"], "text": f"post {n}"}) for n in range(5)]
    events += [identity(BOB, handle="bob.test"), account(BOB, active=False),
               commit(BOB, POST, rkey="big", record={"text": "y" * 200_000})]  # 8-byte frame length
    with linked_server() as (srv, link):
        if not srv.dict_available:
            pytest.skip("built without the event dictionary; test_admission covers the refusal")
        plain = WsClient(srv.ws_port)
        compressed = RawWs(srv.ws_port, "compress=true")
        srv.wait_for("subscriber connected", level="INFO", target=WS, compress=True)
        srv.wait_for("subscriber connected", level="INFO", target=WS, compress=False)
        sync(link, [plain, compressed])
        link.send(*events)
        expected = [output_text(e) for e in events]
        assert drain(link, [plain, compressed]) == [expected, expected]

        assert not any(m.binary for m in plain.messages)
        assert all(m.binary for m in compressed.messages)
        for m in compressed.messages:
            assert m.payload[:4] == b"\x28\xb5\x2f\xfd"
            params = zstandard.get_frame_parameters(m.payload)
            assert params.dict_id == dictionary_id()
            assert params.content_size == zstandard.CONTENTSIZE_UNKNOWN
            assert not params.has_checksum
        with pytest.raises(zstandard.ZstdError):
            zstandard.ZstdDecompressor().decompressobj().decompress(compressed.messages[0].payload)

        expected_metrics = {
            'tidewhirl_server_events_sent_total{compressed="false"}': len(plain.messages),
            'tidewhirl_server_events_sent_total{compressed="true"}': len(compressed.messages),
            'tidewhirl_server_bytes_sent_total{compressed="false"}': sum(len(m.payload) for m in plain.messages),
            'tidewhirl_server_bytes_sent_total{compressed="true"}': sum(len(m.payload) for m in compressed.messages),
            'tidewhirl_server_subscribers_total{outcome="opened"}': 2,
            "tidewhirl_server_subscribers_connected": 2,
            "tidewhirl_server_translator_connected": 1,
        }
        wait_metrics(srv.ws_port, expected_metrics)
        plain.close()
        compressed.close()


@pytest.mark.parametrize("per_subscriber_buffer,capacity", [(None, 1024), (0, 1024), (1025, 2048)])
def test_slow_client_is_dropped_for_lag(per_subscriber_buffer, capacity):
    """A client that stops reading falls more than the hub's capacity
    behind and lags there, while it still reads nothing; once it reads again
    it gets what was already on its way, then a Close frame, and the stream
    ends as lagged. A client that keeps up meanwhile gets every event."""
    with linked_server(per_subscriber_buffer=per_subscriber_buffer) as (srv, link):
        slow = RawWs(srv.ws_port, rcvbuf=4096)
        fast = RawWs(srv.ws_port)
        sync(link, [slow, fast])
        fast_texts = []

        def keep_up(n):
            while len(fast_texts) < n:
                fast_texts.append(fast.next(timeout=30).text)

        events, frames = overrun(link, slow, count=overrun_count(capacity), chunk=500, between=keep_up)
        slow.close()
        assert frames[-1] == (0x8, b""), "the stream must end with an empty Close frame"
        assert all(opcode in (0x1, 0x9) for opcode, _ in frames[:-1])
        data = [payload for opcode, payload in frames[:-1] if opcode == 0x1]
        assert [d.decode() for d in data] == [output_text(e) for e in events[:len(data)]]

        warn = srv.wait_for("subscriber lagged — slow client", level="WARN", target=WS)
        assert list(warn.fields) == ["message", "lag"]
        # Lagged once the first event it still needed was a capacity behind
        # the newest: it missed `lag` events then, and more came after.
        assert warn.fields["lag"] >= 1
        assert len(data) + warn.fields["lag"] + capacity <= len(events)
        srv.wait_for("subscriber disconnected", level="INFO", target=WS, reason="lagged")

        assert fast_texts == [output_text(e) for e in events]
        assert drain(link, [fast]) == [[]]
        sent = slow.messages + fast.messages
        wait_metrics(srv.ws_port, {
            'tidewhirl_server_events_sent_total{compressed="false"}': len(sent) + len(data),
            'tidewhirl_server_bytes_sent_total{compressed="false"}':
                sum(len(m.payload) for m in sent) + sum(len(d) for d in data),
            'tidewhirl_server_subscriber_dropouts_total{reason="lagged"}': 1,
            'tidewhirl_server_subscribers_total{outcome="opened"}': 2,
            "tidewhirl_server_subscribers_connected": 1,
            "tidewhirl_server_translator_connected": 1,
        })
        fast.close()


def test_vanished_client_ends_with_send_error():
    with linked_server(env={"TIDEWHIRL_LOG": "debug"}) as (srv, link):
        client = RawWs(srv.ws_port)
        sync(link, [client])
        client.close()
        # The first write after the close may still succeed.
        filler = commit(ALICE, POST)
        wait_until(lambda: link.send(filler) or srv.find("subscriber disconnected"), interval=0.05)
        line = srv.wait_for("subscriber disconnected", level="INFO", target=WS)
        assert line.fields == {"message": "subscriber disconnected", "reason": "send_error"}
        failures = srv.find("subscriber send failed, closing")
        assert len(failures) == 1 and failures[0].matches(level="DEBUG", target=WS)
        assert list(failures[0].fields) == ["message", "err"] and failures[0].fields["err"]
        wait_metric(srv.ws_port, "tidewhirl_server_subscribers_connected", 0)
        values = parse_metrics(scrape(srv.ws_port))
        assert values['tidewhirl_server_subscriber_dropouts_total{reason="send_error"}'] == 1
        assert [k for k in values if k.startswith("tidewhirl_server_subscriber_dropouts_total")] == [
            'tidewhirl_server_subscriber_dropouts_total{reason="send_error"}']


# The time limits below are shortened for the tests through the server's
# test timings; `LIMIT_SLACK` is what a loaded machine (or a sanitizer
# build) may add to a limit, still far below the server's own values.
LIMIT_SLACK = 1.5

# (server environment, how long the clients are watched, the window in
# which the quiet one's Ping is due, in seconds after it connected)
KEEPALIVES = [
    pytest.param(timings_env(keepalive_idle_ms=1000), 1.9, (0.95, 1.75), id="1 s"),
    pytest.param({}, 34, (29.5, 32), id="30 s", marks=pytest.mark.slow),
]


@pytest.mark.parametrize("env,watch,window", KEEPALIVES)
def test_streams_sent_nothing_for_the_keepalive_time_get_a_ping(env, watch, window):
    """A subscriber whose filter matches nothing while events flow gets an
    empty Ping once nothing was written to it for the keep-alive time; one
    that keeps getting events gets none."""
    with linked_server(env=env) as (srv, link):
        quiet = RawWs(srv.ws_port, "wantedDids=did:twl:nobody")
        connected = time.monotonic()
        busy = RawWs(srv.ws_port)
        try:
            assert quiet.status == busy.status == 101
            sync(link, [busy])
            pinged = None
            while time.monotonic() - connected < watch:
                link.send(commit(ALICE, POST))
                fin, opcode, _ = busy.read_frame()
                assert (fin, opcode) == (True, 0x1), "a subscriber that is written to got something else"
                with contextlib.suppress(socket.timeout):
                    frame = quiet.read_frame(timeout=min(0.25, watch / 40))
                    assert frame == (True, 0x9, b"") and pinged is None, frame
                    pinged = time.monotonic() - connected
            assert pinged is not None and window[0] <= pinged <= window[1], pinged
        finally:
            quiet.close()
            busy.close()


@contextlib.contextmanager
def stalled_subscriber(**timings):
    """A server with these timings and a subscriber that stops reading while
    events of 100 KB arrive: more of them than the socket buffers in
    between can hold, so that the server's write to it blocks, and far
    fewer than the hub's capacity, so that it does not lag. Yields (server,
    client, when the events began, when the server had read them all)."""
    size = 100_000
    events = [commit(ALICE, POST, rkey=str(n), record={"text": "x" * size})
              for n in range(2 * send_buffer_max() // size + 20)]
    with linked_server(env={**timings_env(**timings), "TIDEWHIRL_LOG": "debug"}) as (srv, link):
        stalled = RawWs(srv.ws_port, rcvbuf=4096)
        sync(link, [stalled])
        flooded = time.monotonic()
        link.send(*events)
        link.wait_drained()
        yield srv, stalled, flooded, time.monotonic()
        stalled.close()


def test_a_subscriber_that_stops_reading_is_dropped_after_the_send_limit():
    """With a send limit of 0.5 s: once a client that stopped reading holds
    up a write, the write is given up 0.5 s later, logged with the timeout
    as its error, and the stream ends as send_error, counted once."""
    with stalled_subscriber(send_timeout_ms=500, close_timeout_ms=400) as (srv, _, flooded, drained):
        failure = srv.wait_for("subscriber send failed, closing", level="DEBUG", target=WS, timeout=10)
        # The write blocked after the flood began and before it was all read.
        assert flooded + 0.5 <= failure.t <= drained + 0.5 + LIMIT_SLACK, (failure.t - flooded, drained - flooded)
        assert failure.fields["err"] == "The socket was closed due to a timeout", failure.fields
        srv.wait_for("subscriber disconnected", level="INFO", target=WS, reason="send_error")
        assert not srv.find("subscriber lagged — slow client")
        wait_metric(srv.ws_port, "tidewhirl_server_subscribers_connected", 0)
        values = parse_metrics(scrape(srv.ws_port))
        assert [(k, v) for k, v in values.items() if k.startswith("tidewhirl_server_subscriber_dropouts_total")] == [
            ('tidewhirl_server_subscriber_dropouts_total{reason="send_error"}', 1)]


def test_a_client_that_never_reads_the_close_is_cut_after_the_close_limit():
    """With a Close limit of 0.4 s: a client that stopped reading, dropped
    at the send limit, never reads the rest of the frame in flight nor the
    Close frame; its connection is cut 0.4 s after the drop, its place is
    freed, and what it finally reads ends without a Close frame."""
    with stalled_subscriber(send_timeout_ms=500, close_timeout_ms=400) as (srv, stalled, _, _):
        failure = srv.wait_for("subscriber send failed, closing", level="DEBUG", target=WS, timeout=10)
        cut = srv.wait_for("subscriber disconnected", level="INFO", target=WS, reason="send_error", timeout=10)
        assert 0.4 - 0.05 <= cut.t - failure.t <= 0.4 + LIMIT_SLACK, cut.t - failure.t
        wait_metric(srv.ws_port, "tidewhirl_server_subscribers_connected", 0)
        opcodes = []
        with contextlib.suppress(EOFError, ConnectionResetError):
            while True:
                opcodes.append(stalled.read_frame(timeout=10)[1])
        assert opcodes and 0x8 not in opcodes, opcodes[-5:]
