# SPDX-License-Identifier: Apache-2.0
"""No loss: every event carries its sequence number; subscribers with mixed
filters, plain and compressed, join and leave while events flow, and each
one that was not dropped must have received exactly the matching events
from its first one on: in order, none missing, none twice."""

import time

from events import SEQ_ACCOUNTS, SEQ_COLLECTIONS, event_matches, seq_event, seq_of, subscribe_query
from fake_translator import linked_server
from metrics import metric, parse_metrics, scrape
from processes import built_with_dictionary, wait_until
from streams import Publisher, StreamReader, first_difference
from ws_clients import RawWs

POST, LIKE, FOLLOW = SEQ_COLLECTIONS
A0, A1, A2, A3, A4, A5 = SEQ_ACCOUNTS

# (collections, dids, compress)
SUBSCRIPTIONS = [
    ((), (), False),
    ((), (), True),
    ((POST,), (), False),
    ((POST, LIKE), (), True),
    ((), (A0, A1), False),
    ((LIKE,), (A2,), False),
    ((), (A3,), True),
    ((FOLLOW,), (A4, A5), True),
]

RATE = 500  # events per second
# Far more than the run publishes: a healthy subscriber cannot lag.
BUFFER = 65536


class Subscriber:
    def __init__(self, port, subscription, joined):
        self.collections, self.dids, self.compress = subscription
        self.joined = joined
        self.left = None
        client = RawWs(port, subscribe_query(*subscription))
        assert client.status == 101, client.status
        self.reader = StreamReader(client)

    def leave(self, at, reset):
        """Closes the connection, with RST when `reset`."""
        self.left = at
        self.reader.stop(reset)

    def expected(self, published):
        """The matching events from this subscriber's first one on."""
        seqs = self.reader.snapshot()
        if not seqs:
            return []
        return [seq_of(e) for e in published
                if seq_of(e) >= seqs[0] and event_matches(e, self.collections, self.dids)]


def test_every_subscriber_gets_every_matching_event_in_order_once():
    compressed = built_with_dictionary()
    subscriptions = [s for s in SUBSCRIPTIONS if compressed or not s[2]]
    with linked_server(per_subscriber_buffer=BUFFER) as (srv, link):
        port = srv.ws_port
        subscribers = [Subscriber(port, subscription, 0) for subscription in subscriptions]
        publisher = Publisher(link, lambda seq: seq_event(seq, text_size=seq * 7 % 900), RATE)
        # Every two seconds some join and some of those there leave.
        for step in range(1, 5):
            time.sleep(2)
            for i in range(3):
                subscribers.append(Subscriber(port, subscriptions[(step * 3 + i) % len(subscriptions)], step))
            present = [s for s in subscribers if s.left is None and s.joined < step]
            for n, s in enumerate(present[step::4][:2]):
                s.leave(step, reset=n == 1)
        time.sleep(2)
        published = publisher.stop()

        stayed = [s for s in subscribers if s.left is None]
        left = [s for s in subscribers if s.left is not None]
        for s in stayed:
            expected = s.expected(published)
            if expected:
                s.reader.wait_seq(expected[-1], timeout=60)

        checked = 0
        for s in stayed:
            seqs, expected = s.reader.snapshot(), s.expected(published)
            assert s.reader.ending is None, (s.collections, s.dids, s.compress, s.reader.ending)
            assert seqs, f"{subscribe_query(s.collections, s.dids, s.compress)!r} received nothing"
            assert seqs == expected, first_difference(seqs, expected)
            assert s.reader.opcodes == {0x2 if s.compress else 0x1}
            checked += len(seqs)
        for s in left:
            seqs, expected = s.reader.snapshot(), s.expected(published)
            assert seqs == expected[:len(seqs)], first_difference(seqs, expected)
            checked += len(seqs)

        # Those that left are found out by a failed send; nobody lagged.
        dropouts = 'tidewhirl_server_subscriber_dropouts_total{reason="send_error"}'
        wait_until(lambda: metric(port, dropouts) == len(left), timeout=30, what=f"{len(left)} send_error dropouts")
        values = parse_metrics(scrape(port))
        assert values.get('tidewhirl_server_subscriber_dropouts_total{reason="lagged"}', 0) == 0
        assert values["tidewhirl_server_subscribers_connected"] == len(stayed)
        print(f"no loss: {len(published)} events published, {len(subscribers)} subscribers "
              f"({len(left)} left during the run), {checked} received events checked")
        for s in stayed:
            s.reader.stop()
