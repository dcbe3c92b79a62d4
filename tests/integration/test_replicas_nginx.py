# SPDX-License-Identifier: Apache-2.0
"""Two instances behind nginx run from examples/nginx.conf: upgrades pass,
events reach the subscribers one by one (no buffering), and an instance's
503 at capacity sends the subscriber on to the other instance."""

import time

from metrics import CONNECTED
from processes import built_with_dictionary
from replicas import MAX_REQUEST, REJECTED, Crowd, Nginx, check_segment, instances, open_until_refused, upgrade_of_size
from ws_clients import request


def test_nginx_passes_upgrades_unbuffered_and_moves_past_a_full_instance():
    small, large = 5, 35
    compress = built_with_dictionary()
    with instances(("tw1", 0, {"max_subscribers": small}), ("tw2", 0, {"max_subscribers": large})) as (tw1, tw2), \
            Nginx([tw1, tw2]) as proxy, Crowd(proxy.port) as crowd:
        # The largest request the server takes gets through the proxy; this
        # subscriber stays (without reading) and takes a place.
        largest = upgrade_of_size(proxy.port, MAX_REQUEST)
        assert largest.status == 101
        long_list = (tw1.did, tw2.did, *(f"did:twl:filler{n:04}" for n in range(1500)))
        table = [{}, {"compress": compress}, {"dids": long_list, "compress": compress}]
        subscribers = crowd.add([table[n % len(table)] for n in range(small + large - 1)])
        assert not [s.refusals for s in subscribers if s.refusals], proxy.log()[-2000:]

        # Every 503 of the full instance went on to the other one.
        metrics = {i.name: i.metrics() for i in (tw1, tw2)}
        held = {name: m[CONNECTED] for name, m in metrics.items()}
        assert held == {"tw1": small, "tw2": large}, held
        assert metrics["tw2"].get(REJECTED, 0) == 0

        # Each 503 counts towards max_fails: after three the full instance is
        # left out for fail_timeout, so once the whole pool is full nginx has
        # no upstream left to try and refuses the subscriber itself.
        assert metrics["tw1"][REJECTED] >= 3
        status, extra = open_until_refused(proxy.port)
        assert status == 502
        assert tw1.connected() >= small and tw2.connected() >= large
        assert "no live upstreams" in proxy.log()

        # One small event at a time: each reaches every subscriber of its
        # instance at once, not when some buffer fills.
        slowest = 0.0
        for seq in range(1, 6):
            sent = time.monotonic()
            for instance in (tw1, tw2):
                instance.link.send(instance.event(seq))
            crowd.wait(lambda ss: all(s.current.seqs[-1:] == [seq] for s in ss), timeout=5,
                       what=f"event {seq} to reach every subscriber")
            slowest = max(slowest, time.monotonic() - sent)
        assert slowest < 1.0
        published = {i.did: [i.event(seq) for seq in range(1, 6)] for i in (tw1, tw2)}
        for s in subscribers:
            assert len(s.segments) == 1 and s.current.ending is None
            check_segment(s, s.current, published[s.current.did], complete=True)
            assert s.current.seqs[0] == 1

        assert request(proxy.port, "GET", "/metrics").status == 404
        assert request(proxy.port, "GET", "/health").status == 200
        for client in (largest, *extra):
            client.close()
        print(f"nginx: {held} subscribers, slowest event {slowest * 1000:.0f} ms")
