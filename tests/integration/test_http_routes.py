# SPDX-License-Identifier: Apache-2.0
"""Routing on the subscriber port and on the metrics listener."""

import http.client

import pytest

from fake_translator import linked_server
from processes import Server, listening_ports, wait_until
from ws_clients import PLAIN_TEXT, get, raw_exchange, request



@pytest.fixture(scope="module")
def server():
    with linked_server() as (server, _link):
        yield server


def port_of(server, listener):
    return server.ws_port if listener == "ws" else server.metrics_port


@pytest.mark.parametrize("method,path,body", [
    ("GET", "/health", b"ok"),
    ("GET", "/health?verbose=1", b"ok"),
    ("HEAD", "/health", b""),
])
def test_health_when_linked(server, method, path, body):
    r = request(server.ws_port, method, path)
    assert (r.status, r.body) == (200, body)
    assert r.headers["content-type"] == PLAIN_TEXT
    assert r.headers["content-length"] == "2"


def test_health_without_translator():
    with Server() as server:
        for method, body in [("GET", b"translator disconnected"), ("HEAD", b"")]:
            r = request(server.ws_port, method, "/health")
            assert (r.status, r.body, r.headers["content-type"]) == (503, body, PLAIN_TEXT)


@pytest.mark.parametrize("listener,path", [
    ("ws", "/health/"), ("ws", "/Health"), ("ws", "/"), ("ws", "/anything"), ("ws", "/metrics/"),
    ("ws", "/subscribe/x"), ("ws", "//health"),
    ("metrics", "/health"), ("metrics", "/subscribe"), ("metrics", "/"), ("metrics", "/Metrics"),
])
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_unknown_path_is_404_with_empty_body(server, listener, path, method):
    r = request(port_of(server, listener), method, path)
    assert (r.status, r.body) == (404, b"")


@pytest.mark.parametrize("listener,method,path", [
    ("ws", "POST", "/health"), ("ws", "POST", "/metrics"), ("ws", "POST", "/subscribe"),
    ("ws", "PUT", "/health"), ("ws", "DELETE", "/subscribe?compress=true"), ("ws", "OPTIONS", "/metrics"),
    ("metrics", "POST", "/metrics"), ("metrics", "PATCH", "/metrics"),
])
def test_other_methods_are_405_with_allow(server, listener, method, path):
    r = request(port_of(server, listener), method, path, body=b"x=1")
    assert (r.status, r.body) == (405, b"")
    assert r.headers["allow"] == "GET,HEAD"


@pytest.mark.parametrize("listener", ["ws", "metrics"])
def test_keep_alive_serves_several_requests_on_one_connection(server, listener):
    conn = http.client.HTTPConnection("127.0.0.1", port_of(server, listener), timeout=10)
    try:
        paths = [("GET", "/metrics"), ("HEAD", "/metrics"), ("GET", "/nowhere"), ("POST", "/metrics"),
                 ("GET", "/metrics")]
        if listener == "ws":
            paths += [("HEAD", "/health"), ("GET", "/health")]
        sock = None
        for method, path in paths:
            conn.request(method, path)
            r = conn.getresponse()
            body = r.read()
            assert r.status in (200, 404, 405), (method, path, r.status)
            if method == "HEAD":
                assert body == b""
            assert sock is None or conn.sock is sock, f"connection closed after {method} {path}"
            sock = conn.sock
    finally:
        conn.close()


def test_head_sends_no_body_bytes(server):
    # A body after HEAD would be read as the start of the next response.
    data = raw_exchange(server.ws_port, b"HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
                                        b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, rest = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200")
    assert rest.startswith(b"HTTP/1.1 200"), data
    assert rest.endswith(b"\r\n\r\nok")


def test_garbage_request_closes_only_that_connection(server):
    before = len(server.lines)
    data = raw_exchange(server.ws_port, b"\x16\x03\x01 not http at all\r\n\r\n")
    assert not data.startswith(b"HTTP/1.1 2")
    assert get(server.ws_port, "/health").status == 200
    assert len(server.lines) == before


def test_port_zero_binds_an_ephemeral_port():
    with Server(ws_bind="127.0.0.1:0") as server:
        assert server.wait_for("WS server listening").fields["bind"] == "127.0.0.1:0"
        ports = wait_until(lambda: listening_ports(server.proc.pid) - {server.metrics_port} or None)
        assert len(ports) == 1 and 0 not in ports
        assert get(ports.pop(), "/health").status == 503


def test_listening_lines_show_the_configured_text():
    with Server(ws_bind="localhost:{}".format(0)) as server:
        ws = server.wait_for("WS server listening")
        assert ws.matches(level="INFO", target="tidewhirl_server::ws_server", bind="localhost:0")
        assert list(ws.fields) == ["message", "bind"]
        metrics = server.wait_for("metrics endpoint listening")
        assert metrics.matches(level="INFO", target="tidewhirl_server", bind=server.metrics_bind)
