"""Two instances, each with its own translator, behind HAProxy run from
examples/haproxy.cfg: the subscribers are spread by least connections, get
every event of their instance through the proxy, move to the healthy
instance when one loses its translator, and are served elsewhere when one
instance is full."""

import time

from replicas import (COLLECTIONS, CONNECTED, MAX_REQUEST, REJECTED, UPGRADE, Crowd, HAProxy, check_segment, instances,
                      open_until_refused, upgrade_of_size, wait_caught_up)
from server_harness import built_with_dictionary, request, wait_until

POST, LIKE, FOLLOW = COLLECTIONS
RATE = 25  # events per second and instance: every subscriber reads them all in Python
BUFFER = 65536  # far more than a run publishes: a healthy subscriber cannot lag
SUBSCRIBERS = 240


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
            HAProxy([tw1, tw2]) as proxy, Crowd(proxy.port) as crowd:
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
        largest = upgrade_of_size(proxy.port, MAX_REQUEST)
        largest.close()
        assert largest.status == 101

        # The proxy hides /metrics and passes /health.
        assert request(proxy.port, "GET", "/metrics").status == 404
        assert request(proxy.port, "GET", "/health").status == 200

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
            HAProxy([tw1, tw2]) as proxy, Crowd(proxy.port) as crowd:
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
            as (tw1, tw2), HAProxy([tw1, tw2]) as proxy, Crowd(proxy.port) as crowd:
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
        status, extra = open_until_refused(proxy.port)
        try:
            assert status == 503
            assert tw1.connected() >= small and tw2.connected() >= large
            answer = request(proxy.port, "GET", "/subscribe", headers=UPGRADE)
            assert (answer.status, answer.text) == (503, "at subscriber capacity"), answer
        finally:
            for client in extra:
                client.close()


def test_a_stopped_instance_is_passed_over_before_the_checks_notice():
    with instances(("tw1", 0, options()), ("tw2", 0, options())) as (tw1, tw2), \
            HAProxy([tw1, tw2]) as proxy, Crowd(proxy.port) as crowd:
        proxy.wait_checked()
        tw2.server.interrupt()
        subscribers = crowd.add([{}] * 40)
        refused = [s.refusals for s in subscribers if s.refusals]
        assert not refused, refused
        assert tw1.connected() == 40
        # Some were sent to tw2 first, while it was still in rotation, and
        # dispatched again.
        assert int(proxy.servers()["tw2"]["wredis"]) > 0
