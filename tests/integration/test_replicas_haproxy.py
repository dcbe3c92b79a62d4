# SPDX-License-Identifier: Apache-2.0
"""Two instances, each with its own translator, behind HAProxy run from
examples/haproxy.cfg, which ends TLS (with a throw-away certificate
authority made here) and limits each client address: the subscribers, over
wss:// and trusting only that authority, are spread by least connections,
get every event of their instance through the proxy, move to the healthy
instance when one loses its translator, and are served elsewhere when one
instance is full; an address over its limits is refused while others are
served; Chromium subscribes over wss:// too."""

import json
import time

import pytest

from events import SEQ_COLLECTIONS
from metrics import CONNECTED
from processes import built_with_dictionary, wait_until
from replicas import (MAX_REQUEST, REJECTED, UPGRADE, Crowd, HAProxy, check_segment, example_client_limits, instances,
                      open_until_refused, upgrade_of_size, wait_caught_up)
from test_real_clients import Client, node_modules, page_server  # noqa: F401 (fixtures)
from ws_clients import RawWs, request

POST, LIKE, FOLLOW = SEQ_COLLECTIONS
RATE = 25  # events per second and instance: every subscriber reads them all in Python
BUFFER = 65536  # far more than a run publishes: a healthy subscriber cannot lag
SUBSCRIBERS = 240
# For the crowds of these tests, all from one address: out of the way.
NO_CLIENT_LIMITS = (100000, 100000)


def subscriber_kinds(count, dids):
    """Plain and compressed, with and without filters; some name over a
    thousand accounts, a request of about 37 KB."""
    compress = built_with_dictionary()
    long_list = (*dids, *(f"did:twl:filler{n:04}" for n in range(1500)))
    table = [
        {},
        {"compress": compress},
        {"collections": (POST,)},
        {"collections": (POST, LIKE), "compress": compress},
        {"dids": long_list},
        {"collections": (FOLLOW,), "dids": long_list, "compress": compress},
    ]
    return [table[n % len(table)] for n in range(count)]


def options(**extra):
    return {"per_subscriber_buffer": BUFFER, "max_subscribers": 1000, **extra}


def test_subscribers_are_spread_and_get_every_event_of_their_instance():
    with instances(("tw1", RATE, options()), ("tw2", RATE, options())) as (tw1, tw2), \
            HAProxy([tw1, tw2], NO_CLIENT_LIMITS) as proxy, Crowd(proxy.port, proxy.tls) as crowd:
        proxy.wait_checked()
        subscribers = crowd.add(subscriber_kinds(SUBSCRIBERS, (tw1.did, tw2.did)))
        assert not [s.refusals for s in subscribers if s.refusals], proxy.log()[-2000:]
        crowd.wait(lambda ss: all(s.live() for s in ss), what="every subscriber to receive an event")

        # Least connections: each instance holds about half, as its own
        # /metrics says and as the subscribers see.
        held = {i.name: i.connected() for i in (tw1, tw2)}
        landed = {i.name: sum(s.current.did == i.did for s in subscribers) for i in (tw1, tw2)}
        assert held == landed, (held, landed)
        assert sum(held.values()) == SUBSCRIBERS
        for name, count in held.items():
            assert abs(count - SUBSCRIBERS / 2) <= SUBSCRIBERS / 2 * 0.1, held

        # The largest request the server takes gets through the proxy.
        largest = upgrade_of_size(proxy.port, MAX_REQUEST, tls=proxy.tls)
        largest.close()
        assert largest.status == 101

        # The proxy hides /metrics and passes /health.
        assert request(proxy.port, "GET", "/metrics", tls=proxy.tls).status == 404
        assert request(proxy.port, "GET", "/health", tls=proxy.tls).status == 200

        time.sleep(2)
        published = {i.did: i.publisher.stop() for i in (tw1, tw2)}
        wait_caught_up(crowd, published)
        for s in subscribers:
            assert len(s.segments) == 1 and s.current.ending is None, (s.url[:120], s.current.ending)
            check_segment(s, s.current, published[s.current.did], complete=True)
        received = sum(len(s.current.seqs) for s in subscribers)
        print(f"haproxy: {held} subscribers, {received} events checked")


def test_subscribers_of_an_instance_that_loses_its_translator_move_to_the_other():
    count = 200
    with instances(("tw1", RATE, options()), ("tw2", RATE, options())) as (tw1, tw2), \
            HAProxy([tw1, tw2], NO_CLIENT_LIMITS) as proxy, Crowd(proxy.port, proxy.tls) as crowd:
        proxy.wait_checked()
        kinds = [{"compress": built_with_dictionary() and n % 2 == 1} for n in range(count)]
        subscribers = crowd.add(kinds, reconnect=True)
        crowd.wait(lambda ss: all(s.live() for s in ss), what="every subscriber to receive an event")
        on_tw1 = [s for s in subscribers if s.current.did == tw1.did]
        on_tw2 = [s for s in subscribers if s.current.did == tw2.did]
        assert on_tw1 and on_tw2

        started = time.monotonic()
        tw1.stop_translator()
        wait_until(lambda: tw1.health() == 503, timeout=15, what="tw1 /health to answer 503")
        unhealthy = time.monotonic() - started
        wait_until(lambda: proxy.status("tw1").startswith("DOWN"), timeout=20, what="HAProxy to mark tw1 down")
        marked_down = time.monotonic() - started

        # HAProxy shut the sessions of tw1; its subscribers reconnected, all
        # to tw2, and stream again. Those on tw2 were left alone.
        crowd.wait(lambda ss: all(s.live() and s.current.did == tw2.did for s in ss), timeout=20,
                   what="every subscriber to stream from tw2")
        streaming = time.monotonic() - started
        assert tw2.connected() == count
        # tw1 sees the connections HAProxy shut hang up, without writing.
        wait_until(lambda: tw1.connected() == 0, timeout=3, what="tw1 to count its closed subscribers out")
        stale = tw1.connected()
        assert all(len(s.segments) == 1 for s in on_tw2)
        for s in on_tw1:
            assert [seg.did for seg in s.segments] == [tw1.did, tw2.did], [seg.did for seg in s.segments]
            assert s.segments[0].ending is not None

        time.sleep(1)
        published = {tw1.did: tw1.published(), tw2.did: tw2.publisher.stop()}
        wait_caught_up(crowd, published)
        for s in subscribers:
            for segment in s.segments:
                check_segment(s, segment, published[segment.did], complete=segment.ending is None)
        print(f"failover: /health 503 after {unhealthy:.1f} s, marked down after {marked_down:.1f} s, "
              f"{len(on_tw1)} subscribers streaming from tw2 after {streaming:.1f} s; tw1 then counted {stale}")


def test_a_full_instance_hands_new_subscribers_to_the_other():
    small, large = 30, 90
    with instances(("tw1", 0, options(max_subscribers=small)), ("tw2", 0, options(max_subscribers=large))) \
            as (tw1, tw2), HAProxy([tw1, tw2], NO_CLIENT_LIMITS) as proxy, Crowd(proxy.port, proxy.tls) as crowd:
        proxy.wait_checked()
        subscribers = crowd.add([{}] * (small + large))
        refused = [s.refusals for s in subscribers if s.refusals]
        assert not refused, refused
        # tw1 filled up, far short of an even share, and every subscriber it
        # refused was retried on tw2.
        metrics = {i.name: i.metrics() for i in (tw1, tw2)}
        held = {name: m[CONNECTED] for name, m in metrics.items()}
        assert held == {"tw1": small, "tw2": large}, held
        assert metrics["tw1"].get(REJECTED, 0) > 0
        assert metrics["tw2"].get(REJECTED, 0) == 0

        # Subscribers are taken while any instance has room; the first one
        # refused finds both at their maximum, and gets the instance's answer.
        status, extra = open_until_refused(proxy.port, tls=proxy.tls)
        try:
            assert status == 503
            assert tw1.connected() >= small and tw2.connected() >= large
            answer = request(proxy.port, "GET", "/subscribe", headers=UPGRADE, tls=proxy.tls)
            assert (answer.status, answer.text) == (503, "at subscriber capacity"), answer
        finally:
            for client in extra:
                client.close()


def test_a_stopped_instance_is_passed_over_before_the_checks_notice():
    with instances(("tw1", 0, options()), ("tw2", 0, options())) as (tw1, tw2), \
            HAProxy([tw1, tw2]) as proxy, Crowd(proxy.port, proxy.tls) as crowd:
        proxy.wait_checked()
        tw2.server.interrupt()
        subscribers = crowd.add([{}] * 40)
        refused = [s.refusals for s in subscribers if s.refusals]
        assert not refused, refused
        assert tw1.connected() == 40
        # Some were sent to tw2 first, while it was still in rotation, and
        # dispatched again.
        assert int(proxy.servers()["tw2"]["wredis"]) > 0


def test_an_address_over_its_limits_is_refused_while_others_are_served():
    """With the example's own limits: one address holds as many streams as
    it may and is refused the next with 429 and a line saying why, while
    another address subscribes; once it lets one go it may open another.
    A third address that opens connections too fast is refused the same way."""
    at_once, per_10s = example_client_limits()
    with instances(("tw1", 0, options()), ("tw2", 0, options())) as (tw1, tw2), HAProxy([tw1, tw2]) as proxy:
        proxy.wait_checked()
        held = [RawWs(proxy.port, tls=proxy.tls, source="127.0.0.2") for _ in range(at_once)]
        try:
            assert [c.status for c in held] == [101] * at_once
            over = request(proxy.port, "GET", "/subscribe", headers=UPGRADE, tls=proxy.tls, source="127.0.0.2")
            assert (over.status, over.text) == (429, f"over {at_once} connections from your address at once")
            other = RawWs(proxy.port, tls=proxy.tls, source="127.0.0.3")
            assert other.status == 101
            other.close()
            held.pop().close()
            wait_until(lambda: request(proxy.port, "GET", "/health", tls=proxy.tls, source="127.0.0.2").status == 200,
                       timeout=5, what="a place for 127.0.0.2 again")
        finally:
            for client in held:
                client.close()

        statuses = [request(proxy.port, "GET", "/health", tls=proxy.tls, source="127.0.0.4").status
                    for _ in range(per_10s + 1)]
        assert statuses == [200] * per_10s + [429], statuses
        too_fast = request(proxy.port, "GET", "/health", tls=proxy.tls, source="127.0.0.4")
        assert too_fast.text == f"over {per_10s} new connections from your address in 10 s"
        assert request(proxy.port, "GET", "/health", tls=proxy.tls, source="127.0.0.5").status == 200


@pytest.mark.parametrize("trusted", [True, False], ids=["trusting-the-test-ca", "trusting-nothing"])
def test_chromium_subscribes_over_wss(page_server, trusted):  # noqa: F811
    """The example page in headless Chromium, told to accept the test
    certificate's key, streams through the proxy over wss://; without that,
    it cannot connect at all."""
    with instances(("tw1", RATE, options()), ("tw2", RATE, options())) as (tw1, tw2), \
            HAProxy([tw1, tw2]) as proxy:
        proxy.wait_checked()
        flags = f"--ignore-certificate-errors-spki-list={proxy.certificate.spki}" if trusted else ""
        client = Client("chromium", f"wss://127.0.0.1:{proxy.port}/subscribe", page_server,
                        extra_env={"TIDEWHIRL_CHROMIUM_ARGS": flags})
        try:
            if not trusted:
                assert client.wait_closed(timeout=30)["close"] == 1006
                return
            client.wait_open()
            events = [json.loads(client.next(timeout=15).text) for _ in range(10)]
            assert {e["did"] for e in events} <= {tw1.did, tw2.did} and len({e["did"] for e in events}) == 1
            seqs = [e["time_us"] for e in events]
            assert seqs == list(range(seqs[0], seqs[0] + 10)), seqs
        finally:
            client.stop()
