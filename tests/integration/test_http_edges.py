# SPDX-License-Identifier: Apache-2.0
"""The edges of HTTP on the subscriber port, as raw requests and the exact
bytes that come back: transfer codings that cannot frame a body, bodies
(which no route takes), requests over the size limits, the absolute form of
a target, and headers whose values are lists."""

import socket

import pytest

from fake_translator import linked_server
from ws_clients import PLAIN_TEXT, RFC_ACCEPT, RFC_KEY


@pytest.fixture(scope="module")
def server():
    with linked_server() as (srv, _link):
        yield srv


def raw(target="/health", method="GET", headers=(), body=""):
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1", *headers]
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


def upgrade(target="/subscribe", connection=("Connection: Upgrade",), upgrade_line="Upgrade: websocket"):
    return raw(target, headers=(*connection, upgrade_line, "Sec-WebSocket-Version: 13", f"Sec-WebSocket-Key: {RFC_KEY}"))


# A request that would be answered if a refused request's body were read as
# the next request on the connection.
SMUGGLED = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"

NOT_FRAMED = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
NOT_IMPLEMENTED = "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
CLOSED = ""  # the connection is closed without an answer
SWITCHING = (f"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
             f"Sec-WebSocket-Accept: {RFC_ACCEPT}\r\n\r\n")


def plain(status, body, close=True):
    head = f"HTTP/1.1 {status}\r\nContent-Type: {PLAIN_TEXT}\r\n"
    return head + ("Connection: close\r\n" if close else "") + f"Content-Length: {len(body)}\r\n\r\n{body}"


HEADER_LIMIT = 64 * 1024
BODY_LIMIT = 64 * 1024
HEADER_TOO_LARGE = plain("431 Request Header Fields Too Large",
                         f"request header fields over the limit of {HEADER_LIMIT} bytes\n")
BODY_TOO_LARGE = plain("413 Payload Too Large", f"request body over the limit of {BODY_LIMIT} bytes\n")
NOT_ALLOWED_KEPT = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD\r\nContent-Length: 0\r\n\r\n"


def padded(size):
    """A /health request whose head is `size` bytes long in all."""
    head = raw(headers=("Connection: close", "X-Pad: "))
    return head[:-4] + b"p" * (size - len(head)) + b"\r\n\r\n"


def refusal(status, body):
    return f"HTTP/1.1 {status}\r\nContent-Type: {PLAIN_TEXT}\r\nContent-Length: {len(body)}\r\n\r\n{body}"


# name, request bytes, the exact bytes the server sends before it closes (or
# before a quiet second for an upgraded connection).
CASES = [
    # Transfer codings: only "chunked" alone frames a body.
    ("te-xchunked", raw(method="POST", headers=("Transfer-Encoding: xchunked",), body=SMUGGLED), NOT_FRAMED),
    ("te-identity", raw(method="POST", headers=("Transfer-Encoding: identity",), body=SMUGGLED), NOT_FRAMED),
    ("te-chunked-not-last", raw(method="POST", headers=("Transfer-Encoding: chunked, gzip",), body=SMUGGLED),
     NOT_FRAMED),
    ("te-empty", raw(method="POST", headers=("Transfer-Encoding: ",), body=SMUGGLED), NOT_FRAMED),
    ("te-xchunked-then-length", raw(method="POST", headers=("Transfer-Encoding: xchunked", "Content-Length: 3"),
                                    body="abc" + SMUGGLED), NOT_FRAMED),
    ("te-on-subscribe", upgrade()[:-2] + b"Transfer-Encoding: xchunked\r\n\r\n" + SMUGGLED.encode(), NOT_FRAMED),
    ("te-gzip-chunked", raw(method="POST", headers=("Transfer-Encoding: gzip, chunked",), body="0\r\n\r\n" + SMUGGLED),
     NOT_IMPLEMENTED),
    ("te-split-lines", raw(method="POST", headers=("Transfer-Encoding: gzip", "Transfer-Encoding: chunked"),
                           body="0\r\n\r\n" + SMUGGLED), NOT_IMPLEMENTED),
    # Both framings at once stay refused, whichever comes first.
    ("length-then-te", raw(method="POST", headers=("Content-Length: 3", "Transfer-Encoding: chunked"),
                           body="0\r\n\r\n" + SMUGGLED), CLOSED),
    ("te-then-length", raw(method="POST", headers=("Transfer-Encoding: chunked", "Content-Length: 3"),
                           body="0\r\n\r\n" + SMUGGLED), CLOSED),
    # A chunked body is read whole and the request answered.
    ("te-chunked", raw(method="POST", headers=("Transfer-Encoding: Chunked", "Connection: close"),
                       body="3\r\nabc\r\n0\r\n\r\n"),
     "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
    # A body is read and thrown away, and the next request on the
    # connection is answered; one over the limit is refused unread, whether
    # its length is declared or its chunks grow past it.
    ("body-discarded", raw(method="POST", headers=("Content-Length: 10",), body="0123456789")
     + raw(headers=("Connection: close",)), NOT_ALLOWED_KEPT + plain("200 OK", "ok")),
    ("body-at-limit", raw(method="POST", headers=(f"Content-Length: {BODY_LIMIT}",), body="b" * BODY_LIMIT)
     + raw(headers=("Connection: close",)), NOT_ALLOWED_KEPT + plain("200 OK", "ok")),
    ("body-get-discarded", raw(headers=("Content-Length: 3",), body="abc") + raw(headers=("Connection: close",)),
     plain("200 OK", "ok", close=False) + plain("200 OK", "ok")),
    ("body-over-limit", raw(method="POST", headers=(f"Content-Length: {BODY_LIMIT + 1}",), body=SMUGGLED),
     BODY_TOO_LARGE),
    ("body-over-limit-get", raw(headers=("Content-Length: 1048576",), body="x" * 1000), BODY_TOO_LARGE),
    ("chunks-over-limit", raw(method="POST", headers=("Transfer-Encoding: chunked",),
                              body="8000\r\n" + "c" * 0x8000 + "\r\n8001\r\n" + "c" * 100), BODY_TOO_LARGE),
    # A request head of the limit passes; one clearly past it gets 431.
    ("head-at-limit", padded(HEADER_LIMIT), plain("200 OK", "ok")),
    ("head-over-limit", padded(HEADER_LIMIT + 1024), HEADER_TOO_LARGE),
    ("request-line-over-limit", raw("/health?" + "q" * HEADER_LIMIT), HEADER_TOO_LARGE),
    # Absolute-form targets are routed by their path.
    ("absolute-health", raw("http://tidewhirl.example/health?verbose=1", headers=("Connection: close",)),
     plain("200 OK", "ok")),
    ("absolute-upper-scheme", raw("HTTP://tidewhirl.example:80/health", headers=("Connection: close",)),
     plain("200 OK", "ok")),
    ("absolute-no-path", raw("http://tidewhirl.example", headers=("Connection: close",)),
     "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
    ("absolute-unknown", raw("http://tidewhirl.example/healthz", headers=("Connection: close",)),
     "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
    ("absolute-post", raw("http://h/health", method="POST", headers=("Content-Length: 0", "Connection: close")),
     "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
    ("absolute-subscribe", upgrade("http://tidewhirl.example/subscribe?wantedDids=a"), SWITCHING),
    ("absolute-subscribe-bad-query", upgrade("http://h/subscribe?compress=yes"),
     refusal("400 Bad Request", "Failed to deserialize query string: provided string was not `true` or `false`")),
    # Upgrade and Connection are lists; repeated Connection lines combine.
    ("upgrade-list", upgrade(upgrade_line="Upgrade: h2c, websocket"), SWITCHING),
    ("upgrade-list-spaced", upgrade(upgrade_line="Upgrade: h2c ,\tWebSocket "), SWITCHING),
    ("connection-two-lines", upgrade(connection=("Connection: keep-alive", "Connection: Upgrade")), SWITCHING),
    ("upgrade-list-without-websocket", upgrade(upgrade_line="Upgrade: h2c, websocket2"),
     refusal("400 Bad Request", "`Upgrade` header did not include 'websocket'")),
    ("connection-lines-without-upgrade", upgrade(connection=("Connection: keep-alive", "Connection: close")),
     refusal("400 Bad Request", "Connection header did not include 'upgrade'")),
    # Refusals keep their order: Connection before Upgrade.
    ("both-lists-wrong", upgrade(connection=("Connection: keep-alive",), upgrade_line="Upgrade: h2c, http/2"),
     refusal("400 Bad Request", "Connection header did not include 'upgrade'")),
]


def exchange(port, data):
    """What the server sends until it closes, or until a second passes with
    nothing more (an upgraded or kept-alive connection)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        s.settimeout(1)
        chunks = []
        try:
            while chunk := s.recv(65536):
                chunks.append(chunk)
        except socket.timeout:
            pass
        except ConnectionResetError:
            pass
        return b"".join(chunks)


@pytest.mark.parametrize("name,data,expected", CASES, ids=[c[0] for c in CASES])
def test_raw_request_gets_exactly_its_answer(server, name, data, expected):
    assert exchange(server.ws_port, data).decode("latin-1") == expected


def test_a_refused_coding_closes_the_connection_at_once(server):
    data = raw(method="POST", headers=("Transfer-Encoding: xchunked",), body=SMUGGLED)
    with socket.create_connection(("127.0.0.1", server.ws_port), timeout=5) as s:
        s.sendall(data)
        received = b""
        while chunk := s.recv(65536):  # a socket.timeout here means the server kept it open
            received += chunk
    assert received.decode() == NOT_FRAMED
