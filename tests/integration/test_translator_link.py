# SPDX-License-Identifier: Apache-2.0
"""The IPC link to the translator: connect, frames, errors and back-off."""

import re
import struct
import time
import uuid

import pytest

from events import account, commit, output_text
from fake_translator import MAX_FRAME_BYTES, PRODUCTION_BACKOFF, SHORT_BACKOFF, Translator, linked_server
from metrics import metric
from processes import Server, wait_until
from streams import drain, sync
from ws_clients import WsClient, get

IPC = "tidewhirl_server::ipc_client"
DEBUG_ENV = {"TIDEWHIRL_LOG": "debug"}


@pytest.mark.parametrize("path", ["/tmp/tw-absent-{}/translator.sock", "/tmp/{}" + "x" * 80])
def test_absent_translator(path):
    path = path.format(uuid.uuid4().hex)
    with Server(ipc_path=path, env=DEBUG_ENV) as server:
        failures = server.wait_for("translator IPC error, reconnecting", count=2, level="DEBUG", target=IPC)
        assert failures.fields["err"]
        assert not server.find("connected to translator")
        assert not [l for l in server.lines if l.target == IPC and l.level != "DEBUG"]
        health = get(server.ws_port, "/health")
        assert (health.status, health.body) == (503, b"translator disconnected")
        assert metric(server.ws_port, "tidewhirl_server_translator_connected") == 0


def test_absent_translator_logs_nothing_at_info():
    with Translator(listen=False) as peer, Server(ipc_path=peer.path) as server:
        time.sleep(0.7)  # covers the first two attempts
        assert [l.message for l in server.lines if l.target == IPC] == []
        peer.listen()
        peer.accept(timeout=5)
        line = server.wait_for("connected to translator")
        assert line.matches(level="INFO", target=IPC, path=peer.path)
        assert list(line.fields) == ["message", "path"]
        wait_until(lambda: get(server.ws_port, "/health").status == 200)
        assert metric(server.ws_port, "tidewhirl_server_translator_connected") == 1


@pytest.mark.parametrize("abstract", [False, True], ids=["file", "abstract"])
def test_connects_and_health_turns_ok(abstract):
    path = f"\0tw-test-{uuid.uuid4().hex}" if abstract else None
    with Translator(path) as peer, Server(ipc_path=peer.path) as server:
        link = peer.accept()
        assert server.wait_for("connected to translator").matches(level="INFO", target=IPC, path=peer.path)
        wait_until(lambda: get(server.ws_port, "/health").status == 200)
        health = get(server.ws_port, "/health")
        assert health.body == b"ok"
        assert health.headers["content-type"] == "text/plain; charset=utf-8"
        assert metric(server.ws_port, "tidewhirl_server_translator_connected") == 1
        link.close()


def test_clean_close_turns_health_down_through_the_wait_then_reconnects():
    with Translator() as peer, Server(ipc_path=peer.path) as server:
        peer.accept().close()
        warn = server.wait_for("translator IPC closed cleanly, reconnecting", level="WARN", target=IPC)
        assert list(warn.fields) == ["message"]
        # The link is known lost: no "ok" while the server waits to redial.
        health = get(server.ws_port, "/health")
        assert (health.status, health.body) == (503, b"translator disconnected")
        assert metric(server.ws_port, "tidewhirl_server_translator_connected") == 0
        second = peer.accept()
        assert 0.35 < second.accepted_at - warn.t < 1.5
        server.wait_for("connected to translator", count=2)
        wait_until(lambda: get(server.ws_port, "/health").status == 200)
        second.close()


def test_health_goes_down_as_soon_as_the_link_is_lost():
    with Translator() as peer, Server(ipc_path=peer.path) as server:
        link = peer.accept()
        wait_until(lambda: get(server.ws_port, "/health").status == 200)
        peer.stop_listening()
        link.close()
        warn = server.wait_for("translator IPC closed cleanly, reconnecting")
        wait_until(lambda: get(server.ws_port, "/health").status == 503, timeout=5)
        assert time.monotonic() - warn.t < 0.35, "still answering ok during the back-off wait"
        assert metric(server.ws_port, "tidewhirl_server_translator_connected") == 0


# What the peer writes, whether it then closes, and the line that follows.
LINK_ENDINGS = [
    pytest.param(struct.pack("<I", 10) + b'{"did"', True, "DEBUG", "translator IPC error, reconnecting",
                 "early eof", id="cut-inside-body"),
    pytest.param(struct.pack("<I", MAX_FRAME_BYTES + 1), False, "DEBUG", "translator IPC error, reconnecting",
                 "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304", id="oversized-length"),
    pytest.param(b"\x05\x00", True, "WARN", "translator IPC closed cleanly, reconnecting", None,
                 id="cut-inside-length"),
]


@pytest.mark.parametrize("data,close,level,message,err", LINK_ENDINGS)
def test_link_endings(data, close, level, message, err):
    with Translator() as peer, Server(ipc_path=peer.path, env=DEBUG_ENV) as server:
        link = peer.accept()
        link.send_raw(data)
        if close:
            link.close()
        line = server.wait_for(message, level=level, target=IPC)
        assert line.fields.get("err") == err
        if not close:
            # The server drops the link without reading the announced body.
            link.sock.settimeout(5)
            assert link.sock.recv(1) == b""
            link.close()
        peer.accept().close()  # and dials again


def test_frame_of_exactly_max_size_is_accepted():
    event = account("did:twl:big", time_us=5)
    text = output_text(event)
    body = text.encode() + b" " * (MAX_FRAME_BYTES - len(text))
    with linked_server() as (server, link):
        client = WsClient(server.ws_port)
        sync(link, [client])
        link.send(body)
        assert drain(link, [client]) == [[text]]
        client.close()


# Malformed bodies and the start of their decode error text; the position
# that follows is the JSON reader's.
MALFORMED = [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b'{"did":"d","time_us":1}', "missing field `kind`"),
    (b'{"did":"d","time_us":1,"kind":"Commit"}', "unknown variant `Commit`, expected one of `commit`, `identity`, `account`"),
    (b'["d",1]', "invalid length 2, expected struct Event with 6 elements"),
    (b'{"did":"d","time_us":1.5,"kind":"account"}', "invalid type: floating point `1.5`, expected i64"),
    (b'{"did":"d","time_us":9223372036854775808,"kind":"account"}',
     "invalid value: integer `9223372036854775808`, expected i64"),
    (b'{"did":"d","did":"d","time_us":1,"kind":"account"}', "duplicate field `did`"),
    (b'{"did":"d","time_us":1,"kind":"account"} {}', "trailing characters"),
]


@pytest.mark.parametrize("body,error", MALFORMED, ids=[m[1][:40] for m in MALFORMED])
def test_malformed_frame_is_logged_and_skipped(body, error):
    first = commit("did:twl:a", "app.x", rkey="first")
    second = commit("did:twl:a", "app.x", rkey="second")
    with linked_server() as (server, link):
        client = WsClient(server.ws_port)
        sync(link, [client])
        link.send(first, body, second)
        assert drain(link, [client]) == [[output_text(first), output_text(second)]]
        server.wait_for("failed to deserialise event from IPC")
        failures = server.find("failed to deserialise event from IPC")
        assert len(failures) == 1
        assert failures[0].matches(level="ERROR", target=IPC)
        assert list(failures[0].fields) == ["message", "err"]
        err = failures[0].fields["err"]
        assert err.startswith(error), err
        assert re.search(r" at line \d+ column \d+$", err), err
        assert len(server.find("connected to translator")) == 1  # the link stayed up
        client.close()


# (back-off, expected waits between the accepted links: after a clean
# close, then after each link cut inside a body)
BACKOFF_SCHEDULES = [
    pytest.param(SHORT_BACKOFF, [0.25, 0.5, 1.0, 1.0], id="short"),
    pytest.param(PRODUCTION_BACKOFF, [0.5, 1.0, 2.0, 4.0], id="production", marks=pytest.mark.slow),
]


@pytest.mark.parametrize("backoff,waits", BACKOFF_SCHEDULES)
def test_backoff_waits_double_and_reset_after_a_clean_close(backoff, waits):
    """With an initial back-off u, attempts fail at 0, u and 3u while nobody
    listens; the peer then listens and accepts at 7u, closes cleanly (wait
    u) and afterwards cuts every link inside a body (the waits double up to
    the cap)."""
    def script(link):
        if len(peer.accept_times) > 1:
            link.send_raw(struct.pack("<I", 10) + b"{")
        link.close()

    u = backoff.initial
    with Translator(listen=False, on_accept=script) as peer, \
            Server(ipc_path=peer.path, env=backoff.env()) as server:
        started = server.lines[0].t
        time.sleep(max(0.0, started + 4 * u - time.monotonic()))
        peer.listen()
        wait_until(lambda: len(peer.accept_times) >= len(waits) + 1, timeout=30, what="the connections")
        times = peer.accept_times
        assert 7 * u - 0.1 < times[0] - started < 7 * u + 1.1, times[0] - started
        got = [b - a for a, b in zip(times, times[1:])]
        for waited, expected in zip(got, waits):
            assert expected - 0.05 <= waited <= expected + 0.3, got
