# SPDX-License-Identifier: Apache-2.0
"""The IPC link to the translator: connect, frames, errors and back-off."""

import re
import time
import uuid

import pytest

from events import account, commit, output_text
from fake_translator import (BACKOFFS, CUT_INSIDE_BODY, LINK_ENDINGS, MALFORMED, MAX_FRAME_BYTES, Translator,
                             linked_server)
from metrics import metric
from processes import DEBUG_ENV, IPC, Server, wait_until
from streams import drain, sync
from ws_clients import WsClient, get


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


@pytest.mark.parametrize("ending", LINK_ENDINGS, ids=lambda ending: ending.name)
def test_link_endings(ending):
    with Translator() as peer, Server(ipc_path=peer.path, env=DEBUG_ENV) as server:
        ending.end(peer.accept())
        line = server.wait_for(ending.message, level=ending.level, target=IPC)
        assert line.fields.get("err") == ending.err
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


@pytest.mark.parametrize("backoff", BACKOFFS)
def test_backoff_waits_double_and_reset_after_a_clean_close(backoff):
    """With an initial back-off u, attempts fail at 0, u and 3u while nobody
    listens; the peer then listens and accepts at 7u, closes cleanly (wait
    u) and afterwards cuts every link inside a body (the waits double up to
    the cap)."""
    def script(link):
        if len(peer.accept_times) > 1:
            CUT_INSIDE_BODY.end(link)
        else:
            link.close()

    u = backoff.initial
    with Translator(listen=False, on_accept=script) as peer, \
            Server(ipc_path=peer.path, env=backoff.env()) as server:
        started = server.lines[0].t
        time.sleep(max(0.0, started + 4 * u - time.monotonic()))
        peer.listen()
        wait_until(lambda: len(peer.accept_times) >= len(backoff.waits) + 1, timeout=30, what="the connections")
        times = peer.accept_times
        assert 7 * u - 0.1 < times[0] - started < 7 * u + 1.1, times[0] - started
        got = [b - a for a, b in zip(times, times[1:])]
        for waited, expected in zip(got, backoff.waits):
            assert expected - 0.05 <= waited <= expected + 0.3, got
