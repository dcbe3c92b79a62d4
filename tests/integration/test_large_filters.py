# SPDX-License-Identifier: Apache-2.0
"""Subscriptions naming thousands of accounts: what they cost the server's
resident memory while they stream, and that it goes back once they leave."""

import time

import pytest

from events import commit, output_text
from fake_translator import linked_server
from metrics import CONNECTED, wait_metric
from processes import built_with_address_sanitizer, rss_kib, wait_until
from ws_clients import RawWs

SUBSCRIBERS = 300
ACCOUNTS = 2_000  # distinct across subscribers, as a hostile client would pick them


def accounts_of(subscriber):
    return [f"did:plc:{subscriber:06d}x{n:012d}" for n in range(ACCOUNTS)]


def settled_rss(pid, what):
    """Resident memory once it stops moving."""
    samples = [rss_kib(pid)]

    def steady():
        samples.append(rss_kib(pid))
        return abs(samples[-1] - samples[-2]) < 256
    wait_until(steady, timeout=10, interval=0.3, what=f"resident memory to settle {what}")
    return samples[-1]


def connect_all(port, queries):
    clients = [RawWs(port, query) for query in queries]
    assert [c.status for c in clients] == [101] * len(clients)
    wait_metric(port, CONNECTED, len(clients), timeout=30)
    return clients


def leave(port, clients):
    for client in clients:
        client.close()
    wait_metric(port, CONNECTED, 0, timeout=30)


# What may stay resident once every subscriber has left: the allocator's
# arenas, one per thread. The index's tables of 600,000 accounts are not
# among it (about 11 MiB when their room was kept).
RETAINED_KIB = 8 * 1024


def test_large_filters_cost_about_their_request_size_and_their_memory_goes_back():
    with linked_server(max_subscribers=2 * SUBSCRIBERS) as (srv, link):
        port, pid = srv.ws_port, srv.proc.pid
        queries = ["wantedDids=" + ",".join(accounts_of(i)) for i in range(SUBSCRIBERS)]
        assert max(len(q) for q in queries) < 63 * 1024  # under the request limit
        # A first round lets the allocator set up its per-thread arenas.
        leave(port, connect_all(port, queries[:8]))
        before = settled_rss(pid, "before")

        clients = connect_all(port, queries)
        peak = settled_rss(pid, "at the peak")
        # The filter matches exactly at both ends of its sorted entries.
        first = accounts_of(0)
        events = [commit(first[-1], "app.post"), commit("did:plc:named-by-nobody", "app.post"),
                  commit(first[0], "app.post")]
        link.send(*events)
        assert [clients[0].next().text for _ in range(2)] == [output_text(events[0]), output_text(events[2])]

        leave(port, clients)
        deadline = time.monotonic() + 10
        while (after := rss_kib(pid)) - before > RETAINED_KIB and time.monotonic() < deadline:
            time.sleep(0.2)

    request_kib = len(queries[0]) / 1024
    per_subscriber_kib = (peak - before) / SUBSCRIBERS
    print(f"{SUBSCRIBERS} subscribers of {ACCOUNTS} accounts, {request_kib:.0f} KiB requests: VmRSS {before} KiB "
          f"before, {peak} KiB at the peak ({per_subscriber_kib:.0f} KiB each), {after} KiB after")
    if built_with_address_sanitizer():
        # Its redzones add to every block, its allocator neither trims nor
        # hands back pages on request: resident memory measures it, not us.
        pytest.skip("resident memory under AddressSanitizer is its allocator's; measured in builds without it")
    assert per_subscriber_kib < 6 * request_kib, (before, peak)
    assert after - before < RETAINED_KIB, (before, peak, after)
