# SPDX-License-Identifier: Apache-2.0
"""The Prometheus exposition on the subscriber port and the metrics listener."""

import shutil
import subprocess

import pytest

from events import account, commit, identity
from fake_translator import linked_server
from processes import Server, wait_until
from streams import drain, overrun, sync
from ws_clients import RawWs, get, request

CONTENT_TYPE = "text/plain; version=0.0.4"
PROMTOOL = "/usr/bin/promtool"

FAMILIES = {
    "tidewhirl_server_bytes_sent_total": ("counter", "Bytes written to subscribers (post-compression)", "compressed"),
    "tidewhirl_server_events_sent_total": ("counter", "Events sent to subscribers", "compressed"),
    "tidewhirl_server_subscriber_dropouts_total": ("counter", "Subscribers disconnected by reason", "reason"),
    "tidewhirl_server_subscribers_connected": ("gauge", "Currently-connected WS subscribers", None),
    "tidewhirl_server_subscribers_total": ("counter", "Lifetime count of subscriber connections", "outcome"),
    "tidewhirl_server_translator_connected": ("gauge", "1 if the translator UDS is attached, else 0", None),
}


def family(name, *series):
    """The text of one family; `series` holds values, or (label value, value)
    pairs for labelled families, in the order expected on the page."""
    kind, help_text, label = FAMILIES[name]
    lines = [f"# HELP {name} {help_text}", f"# TYPE {name} {kind}"]
    for s in series:
        lines.append(f'{name}{{{label}="{s[0]}"}} {s[1]}' if label else f"{name} {s}")
    return "".join(line + "\n" for line in lines)


def scrape_both(server, path="/metrics", headers=None):
    """The same scrape on both listeners; checks status and content type."""
    answers = [get(port, path, headers) for port in (server.ws_port, server.metrics_port)]
    for r in answers:
        assert r.status == 200
        assert r.headers["content-type"] == CONTENT_TYPE
    return [r.text for r in answers]


def test_translator_gauge_alone_while_absent_then_attached():
    with Server() as server:
        assert scrape_both(server) == [family("tidewhirl_server_translator_connected", 0)] * 2
    with linked_server() as (server, _):
        assert scrape_both(server) == [family("tidewhirl_server_translator_connected", 1)] * 2


def test_capacity_refusal_registers_two_families():
    with Server(max_subscribers=0) as server:
        r = RawWs(server.ws_port)
        r.close()
        assert r.status == 503
        expected = (family("tidewhirl_server_subscribers_connected", 0)
                    + family("tidewhirl_server_subscribers_total", ("rejected_capacity", 1))
                    + family("tidewhirl_server_translator_connected", 0))
        assert scrape_both(server) == [expected] * 2


def test_head_query_and_accept_header_change_nothing():
    with linked_server() as (server, _):
        body = family("tidewhirl_server_translator_connected", 1)
        assert scrape_both(server, "/metrics?format=protobuf&x") == [body] * 2
        assert scrape_both(server, headers={
            "Accept": "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
                      "application/openmetrics-text;version=1.0.0"}) == [body] * 2
        for port in (server.ws_port, server.metrics_port):
            r = request(port, "HEAD", "/metrics")
            assert (r.status, r.body, r.headers["content-type"]) == (200, b"", CONTENT_TYPE)
            assert r.headers["content-length"] == str(len(body))


@pytest.fixture(scope="module")
def all_families():
    """A server whose exposition holds all six families: one subscriber
    dropped for lag, then a plain and (when the dictionary is built in) a
    compressed subscriber at a capacity of two, and one refused request.
    Yields the server and the page expected from what the clients got."""
    with linked_server(max_subscribers=2) as (server, link):
        slow = RawWs(server.ws_port, rcvbuf=4096)
        sync(link, [slow])
        _, frames = overrun(link, slow)
        slow.close()
        server.wait_for("subscriber disconnected", reason="lagged")
        slow_payloads = [m.payload for m in slow.messages] + [p for op, p in frames if op == 0x1]

        plain = RawWs(server.ws_port)
        other = RawWs(server.ws_port, "compress=true" if server.dict_available else "")
        sync(link, [plain, other])
        link.send(commit("did:twl:a", "app.x"), identity("did:twl:b"), account("did:twl:c"))
        drain(link, [plain, other])
        refused = RawWs(server.ws_port)
        refused.close()
        assert refused.status == 503

        false_payloads = slow_payloads + [m.payload for m in plain.messages]
        true_payloads = []
        if server.dict_available:
            true_payloads = [m.payload for m in other.messages]
        else:
            false_payloads += [m.payload for m in other.messages]

        def by_label(payloads_false, payloads_true, measure):
            series = [("false", measure(payloads_false))]
            if payloads_true:
                series.append(("true", measure(payloads_true)))
            return series

        expected = (
            family("tidewhirl_server_bytes_sent_total",
                   *by_label(false_payloads, true_payloads, lambda ps: sum(map(len, ps))))
            + family("tidewhirl_server_events_sent_total", *by_label(false_payloads, true_payloads, len))
            + family("tidewhirl_server_subscriber_dropouts_total", ("lagged", 1))
            + family("tidewhirl_server_subscribers_connected", 2)
            + family("tidewhirl_server_subscribers_total", ("opened", 3), ("rejected_capacity", 1))
            + family("tidewhirl_server_translator_connected", 1))
        # Counters move once a write has completed, which may trail the client.
        wait_until(lambda: get(server.metrics_port, "/metrics").text == expected, timeout=5,
                   what="the exposition to settle")
        yield server, expected
        plain.close()
        other.close()


def test_all_six_families_exactly(all_families):
    server, expected = all_families
    assert scrape_both(server) == [expected, expected]


def test_promtool_accepts_the_page(all_families):
    if not shutil.which(PROMTOOL):
        pytest.skip("promtool is not installed")
    server, _ = all_families
    page = get(server.metrics_port, "/metrics").body
    result = subprocess.run([PROMTOOL, "check", "metrics"], input=page, capture_output=True, timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout + result.stderr == b"", result.stdout + result.stderr
