# SPDX-License-Identifier: Apache-2.0
"""Admission of /subscribe requests: handshake checks, query, capacity, 101."""

import re
import socket
import struct
import time

import pytest

from events import account, commit, identity, output_text
from fake_translator import linked_server
from metrics import parse_metrics, scrape, wait_metric
from processes import Server, built_with_dictionary, wait_until
from streams import drain, sync
from ws_clients import PLAIN_TEXT, RFC_ACCEPT, RFC_KEY, RawWs, handshake_request, request

QUERY_ERROR = "Failed to deserialize query string: "
NO_DICTIONARY = "compress=true is unavailable: zstd dictionary not vendored in this build"


def handshake_headers(overrides=None):
    """The four handshake headers; `overrides` replaces or (with None) removes some."""
    headers = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": RFC_KEY}
    headers.update(overrides or {})
    return {k: v for k, v in headers.items() if v is not None}


@pytest.fixture(scope="module")
def server():
    with linked_server() as running:
        yield running


def refusal(port, query="", method="GET", overrides=None):
    path = "/subscribe" + (f"?{query}" if query else "")
    return request(port, method, path, handshake_headers(overrides))


CONNECTION = "Connection header did not include 'upgrade'"
UPGRADE = "`Upgrade` header did not include 'websocket'"
VERSION = "`Sec-WebSocket-Version` header did not include '13'"
KEY = "`Sec-WebSocket-Key` header missing"

HEADER_REFUSALS = [
    ({"Connection": None}, CONNECTION),
    ({"Connection": "keep-alive"}, CONNECTION),
    ({"Connection": "close"}, CONNECTION),
    ({"Upgrade": None}, UPGRADE),
    ({"Upgrade": "h2c"}, UPGRADE),
    ({"Upgrade": "websocket2"}, UPGRADE),
    ({"Sec-WebSocket-Version": None}, VERSION),
    ({"Sec-WebSocket-Version": "8"}, VERSION),
    ({"Sec-WebSocket-Key": None}, KEY),
    ({"Connection": None, "Upgrade": None, "Sec-WebSocket-Key": None}, CONNECTION),
    ({"Upgrade": "h2c", "Sec-WebSocket-Version": "8"}, UPGRADE),
]


@pytest.mark.parametrize("changes,body", HEADER_REFUSALS)
@pytest.mark.parametrize("query", ["", "compress=yes&cursor=x"], ids=["no-query", "bad-query"])
def test_handshake_header_refusals_come_before_the_query(server, changes, body, query):
    srv, _ = server
    r = refusal(srv.ws_port, query, overrides=changes)
    assert (r.status, r.text, r.headers["content-type"]) == (400, body, PLAIN_TEXT)


def test_head_is_refused_by_the_handler_without_body(server):
    srv, _ = server
    r = refusal(srv.ws_port, method="HEAD")
    assert (r.status, r.body, r.headers["content-type"]) == (405, b"", PLAIN_TEXT)
    assert r.headers["content-length"] == str(len("Request method must be `GET`"))


QUERY_REFUSALS = [
    ("compress=yes", "provided string was not `true` or `false`"),
    ("compress=TRUE", "provided string was not `true` or `false`"),
    ("compress=", "provided string was not `true` or `false`"),
    ("compress", "provided string was not `true` or `false`"),
    ("requireHello=1", "provided string was not `true` or `false`"),
    ("cursor=", "cannot parse integer from empty string"),
    ("cursor=12a", "invalid digit found in string"),
    ("cursor=-", "invalid digit found in string"),
    ("cursor=%2B", "invalid digit found in string"),
    ("cursor=+42", "invalid digit found in string"),  # "+" is a space
    ("cursor=1.0", "invalid digit found in string"),
    ("cursor=9223372036854775808", "number too large to fit in target type"),
    ("cursor=-9223372036854775809", "number too small to fit in target type"),
    ("wantedDids=a&wantedDids=b", "duplicate field `wantedDids`"),
    ("wantedCollections=a&x=1&wantedCollections=a", "duplicate field `wantedCollections`"),
    ("cursor=1&cursor=x", "duplicate field `cursor`"),
    ("compress=false&compress=false", "duplicate field `compress`"),
    ("requireHello=true&requireHello=true", "duplicate field `requireHello`"),
    ("wanted%44ids=a&wantedDids=b", "duplicate field `wantedDids`"),
]


@pytest.mark.parametrize("query,error", QUERY_REFUSALS)
def test_query_refusals(server, query, error):
    srv, _ = server
    r = refusal(srv.ws_port, query)
    assert (r.status, r.text, r.headers["content-type"]) == (400, QUERY_ERROR + error, PLAIN_TEXT)


# Queries that admit an unfiltered, uncompressed subscriber.
UNFILTERED = [
    "",
    "wantedCollections=",
    "wantedCollections=%20,%20,",
    "wantedDids=+,,+",
    "cursor=-9223372036854775808",
    "cursor=%2B42",
    "cursor=0&requireHello=true",
    "requireHello=false&compress=false",
    "Compress=yes&unknown=1&&wantedcollections=x",
]


@pytest.mark.parametrize("query", UNFILTERED)
def test_accepted_upgrade(server, query):
    srv, link = server
    client = RawWs(srv.ws_port, query, extra_headers=[("Sec-WebSocket-Protocol", "chat, superchat"),
                                                     ("Sec-WebSocket-Extensions", "permessage-deflate")])
    try:
        assert client.status == 101
        assert client.headers["connection"].lower() == "upgrade"
        assert client.headers["upgrade"].lower() == "websocket"
        assert client.headers["sec-websocket-accept"] == client.expected_accept
        assert "sec-websocket-protocol" not in client.headers
        assert "sec-websocket-extensions" not in client.headers
        sync(link, [client])
        events = [identity("did:twl:x"), account("did:twl:y"), commit("did:twl:z", "app.any")]
        link.send(*events)
        assert drain(link, [client]) == [[output_text(e) for e in events]]
        assert not any(m.binary for m in client.messages)
    finally:
        client.close()


@pytest.mark.parametrize("overrides", [
    {},
    {"Connection": "keep-alive, Upgrade", "Upgrade": "WebSocket"},
    {"Connection": "UPGRADE", "Upgrade": "WEBSOCKET"},
])
def test_accept_key_and_header_spellings(server, overrides):
    srv, _ = server
    client = RawWs(srv.ws_port, key=RFC_KEY, overrides=overrides)
    client.close()
    assert client.status == 101
    assert client.headers["sec-websocket-accept"] == RFC_ACCEPT


def test_compress_needs_the_dictionary():
    with Server() as srv:
        assert srv.dict_available is built_with_dictionary()
        if srv.dict_available:
            client = RawWs(srv.ws_port, "compress=true")
            assert client.status == 101
            client.close()
            srv.wait_for("subscriber connected", compress=True)
        else:
            r = refusal(srv.ws_port, "compress=true")
            assert (r.status, r.text, r.headers["content-type"]) == (503, NO_DICTIONARY, PLAIN_TEXT)
            assert not srv.find("subscriber connected")


def test_zero_capacity_refuses_and_counts():
    with Server(max_subscribers=0) as srv:
        for _ in range(2):
            r = refusal(srv.ws_port, "wantedDids=a")
            assert (r.status, r.text, r.headers["content-type"]) == (503, "at subscriber capacity", PLAIN_TEXT)
        # Refusals before the capacity check are not counted.
        assert refusal(srv.ws_port, "cursor=x").status == 400
        assert refusal(srv.ws_port, overrides={"Connection": None}).status == 400
        r = refusal(srv.ws_port, "compress=true")
        counted = 3 if srv.dict_available else 2
        expected = "at subscriber capacity" if srv.dict_available else NO_DICTIONARY
        assert (r.status, r.text) == (503, expected)
        values = parse_metrics(scrape(srv.ws_port))
        assert values == {
            'tidewhirl_server_subscribers_total{outcome="rejected_capacity"}': counted,
            "tidewhirl_server_subscribers_connected": 0,
            "tidewhirl_server_translator_connected": 0,
        }
        assert not srv.find("subscriber connected")


def test_a_client_that_closes_frees_its_place_within_a_second():
    with linked_server(max_subscribers=1) as (srv, link):
        first = RawWs(srv.ws_port)
        assert first.status == 101
        sync(link, [first])
        assert refusal(srv.ws_port).status == 503
        first.close()  # no event flows after this: only the hang-up tells
        closed_at = time.monotonic()
        srv.wait_for("subscriber disconnected", reason="send_error", timeout=5)
        wait_metric(srv.ws_port, "tidewhirl_server_subscribers_connected", 0, timeout=5)
        assert time.monotonic() - closed_at < 1.5
        second = RawWs(srv.ws_port)
        assert second.status == 101
        second.close()
        wait_metric(srv.ws_port, 'tidewhirl_server_subscriber_dropouts_total{reason="send_error"}', 2)
        values = parse_metrics(scrape(srv.ws_port))
        assert values['tidewhirl_server_subscribers_total{outcome="opened"}'] == 2
        assert values['tidewhirl_server_subscribers_total{outcome="rejected_capacity"}'] == 1


def burst_of_upgrades(port, count):
    """`count` upgrade requests sent at once on connections opened first;
    returns (open sockets, [(status, body)]) in connection order."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(count)]
    requests = [handshake_request() for _ in socks]
    for sock, data in zip(socks, requests):
        sock.sendall(data)
    answers = []
    for sock in socks:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            assert chunk, "closed before an answer"
            head += chunk
        head, body = head.split(b"\r\n\r\n", 1)
        status = int(head.split(b" ", 2)[1])
        if status != 101:
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            while len(body) < length:
                body += sock.recv(4096)
        answers.append((status, body.decode()))
    return socks, answers


def test_a_burst_of_upgrades_admits_exactly_max_subscribers():
    limit, count = 5, 60
    with linked_server(max_subscribers=limit) as (srv, link):
        socks, answers = burst_of_upgrades(srv.ws_port, count)
        try:
            admitted = [a for a in answers if a[0] == 101]
            refused = [a for a in answers if a[0] != 101]
            assert len(admitted) == limit, answers
            assert set(refused) == {(503, "at subscriber capacity")}
            wait_metric(srv.ws_port, "tidewhirl_server_subscribers_connected", limit)
            values = parse_metrics(scrape(srv.ws_port))
            assert values['tidewhirl_server_subscribers_total{outcome="opened"}'] == limit
            assert values['tidewhirl_server_subscribers_total{outcome="rejected_capacity"}'] == count - limit
            # Still full once every stream has started.
            assert refusal(srv.ws_port).status == 503
        finally:
            for sock in socks:
                sock.close()


def test_upgrades_lost_before_their_stream_give_their_places_back():
    with linked_server(max_subscribers=1, level="debug") as (srv, link):
        for _ in range(20):
            # Reset right after the request: the 101 or the stream start fails.
            sock = socket.create_connection(("127.0.0.1", srv.ws_port), timeout=10)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.sendall(handshake_request())
            sock.close()
        # Streams that did start end at their first send.
        filler = commit("did:twl:filler", "app.filler")

        def admitted():
            link.send(filler)
            client = RawWs(srv.ws_port)
            if client.status == 101:
                return client
            client.close()
            return None

        client = wait_until(admitted, timeout=10, interval=0.1, what="a place to come free")
        client.close()
        assert not srv.find("upgraded connection lost before streaming")
