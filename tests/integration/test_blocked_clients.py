# SPDX-License-Identifier: Apache-2.0
"""Subscribers whose writes wait for room, because their clients stopped
reading, and then leave as clients do: with a reset, with a FIN, or by
shutting only their sending side. The server must go on, every reading
subscriber's stream must stay whole, and clients that never read must not
make the server grow."""
import base64
import contextlib
import os
import socket
import struct
import threading
import time

import pytest

from events import PROBE_COLLECTION, event_matches, seq_event, seq_of, subscribe_query
from fake_translator import linked_server
from metrics import Watchdog, wait_metric
from processes import WS, built_with_dictionary, rss_kib, timings_env, wait_until
from streams import Publisher, StreamReader, sync_readers
from ws_clients import RawWs

POST = "app.tide.feed.post"
QUERIES = {"plain": "", "filtered": subscribe_query(collections=[POST, PROBE_COLLECTION])}


def stalled(port, query):
    """A subscriber that reads nothing, with buffers small enough to fill
    at once."""
    return RawWs(port, query, rcvbuf=4096)


def test_blocked_subscribers_that_reset_close_or_half_close_leave_everyone_else_whole():
    with linked_server(env=timings_env(send_timeout_ms=20000)) as (srv, link):
        port = srv.ws_port
        fast = StreamReader(RawWs(port))
        filtered = StreamReader(RawWs(port, QUERIES["filtered"]))
        half_closed_reader = StreamReader(RawWs(port))
        leaving = {(how, kind): stalled(port, query) for how in ("reset", "close", "half-close")
                   for kind, query in QUERIES.items()}
        wait_metric(port, "tidewhirl_server_subscribers_connected", 3 + len(leaving))
        sync_readers(link, [fast, filtered, half_closed_reader])
        watchdog = Watchdog(port)

        # Events of about 100 KB fill the stalled clients' buffers at once:
        # their writes wait for room, then each leaves in its own way.
        publisher = Publisher(link, lambda seq: seq_event(seq, text_size=100_000), rate=60)
        fast.wait(lambda r: len(r.seqs) >= 60, timeout=30)
        half_closed_reader.client.sock.shutdown(socket.SHUT_WR)
        for (how, _), client in leaving.items():
            if how == "reset":
                client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            if how == "half-close":
                client.sock.shutdown(socket.SHUT_WR)
            else:
                client.close()
        # The reset and closed ones end; the half-closed ones that do not
        # read stay, blocked.
        srv.wait_for("subscriber disconnected", count=4, timeout=15)
        fast.wait(lambda r: len(r.seqs) >= 60 + 3 * 1024 // 10, timeout=60)
        events = publisher.stop()
        for client in leaving.values():
            client.close()
        watchdog.stop()

        assert srv.proc.poll() is None, srv.dump()
        assert not watchdog.failures, watchdog.failures
        for reader, query in ((fast, {}), (filtered, {"collections": [POST]}), (half_closed_reader, {})):
            reader.wait_seq(seq_of(events[-1]) if not query else max(
                seq_of(e) for e in events if event_matches(e, **query)), timeout=30)
            assert reader.snapshot() == [seq_of(e) for e in events if event_matches(e, **query)]
            assert reader.ending is None, reader.ending
        wait_metric(port, "tidewhirl_server_subscribers_connected", 3, timeout=15)
        for reader in (fast, filtered, half_closed_reader):
            reader.stop()


def test_filtered_subscribers_that_never_read_keep_the_server_flat():
    """Twenty subscribers that never read, filtering a collection every
    event is in, under a stream as fast as the server takes it: what each
    one has not been sent is bounded, so the server does not grow with the
    stream, and they lag."""
    with linked_server(env=small_quarantine()) as (srv, link):
        port, pid = srv.ws_port, srv.proc.pid
        query = subscribe_query(collections=["app.flood"])
        never = [stalled(port, query) for _ in range(20)]
        wait_metric(port, "tidewhirl_server_subscribers_connected", 20)
        time.sleep(0.2)
        batch = [{"did": "did:twl:flood", "time_us": n, "kind": "commit",
                  "commit": {"rev": "r", "operation": "create", "collection": "app.flood", "rkey": str(n)}}
                 for n in range(5000)]
        link.send(*batch)
        link.wait_drained()
        before = rss_kib(pid)
        for _ in range(40):  # 200,000 events
            link.send(*batch)
        link.wait_drained()
        after = rss_kib(pid)
        print(f"20 stalled filtered subscribers: VmRSS {before} KiB after 5,000 events, {after} KiB after 205,000")
        assert after - before < 8 * 1024, (before, after)
        wait_until(lambda: len(srv.find("subscriber lagged — slow client", level="WARN", target=WS)) == 20,
                   timeout=15, what="every stalled subscriber to lag")
        for client in never:
            client.close()


def test_sigint_under_load_with_stalled_clients_exits_at_once():
    """Streaming, stalled and ending subscribers on every thread when SIGINT
    comes: the process exits 0 within a second, with nothing reported by the
    sanitizers."""
    with linked_server() as (srv, link):
        port = srv.ws_port
        readers = [StreamReader(RawWs(port, query)) for query in QUERIES.values() for _ in range(3)]
        stuck = [stalled(port, query) for query in QUERIES.values() for _ in range(3)]
        wait_metric(port, "tidewhirl_server_subscribers_connected", len(readers) + len(stuck))
        sync_readers(link, readers)
        publisher = Publisher(link, lambda seq: seq_event(seq, text_size=20_000), rate=400)
        readers[0].wait(lambda r: len(r.seqs) >= 200, timeout=30)
        stuck[0].sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        stuck[0].close()
        started = time.monotonic()
        assert srv.interrupt(timeout=10) == 0, srv.stderr_text
        elapsed = time.monotonic() - started
        with contextlib.suppress(AssertionError):  # its link is gone with the server
            publisher.stop()
        for reader in readers:
            reader.stop()
        for client in stuck:
            client.close()
        assert elapsed < 1.0, elapsed


def small_quarantine():
    """The server's sanitizer options with a small quarantine of freed
    memory, which would otherwise grow with a stream on its own: 1 MiB in
    all, and little per thread, where the default of 1 MiB for each of a
    many-core host's workers would grow the server by tens of MiB."""
    small = "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"
    return {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), small]))}


class PeakRss:
    """The highest resident memory of a process, sampled from a thread."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_kib(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.05):
            with contextlib.suppress(OSError, AssertionError):
                self.peak = max(self.peak, rss_kib(self.pid))

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        return self.peak


@pytest.mark.skipif(not built_with_dictionary(), reason="needs compressing readers")
def test_large_events_stalled_and_compressing_readers_stay_within_the_event_budget():
    """Events of 3.5 MB of random text (their compressed copies are nearly
    as large), a compressing reader and twenty subscribers that never read:
    the event bytes held anywhere, hub, unsent frames and compressed copies,
    stay within the 512 MiB budget."""
    with linked_server(env=small_quarantine()) as (srv, link):
        port, pid = srv.ws_port, srv.proc.pid
        reader = StreamReader(RawWs(port, subscribe_query(compress=True)))
        never = [stalled(port, "") for _ in range(20)]
        wait_metric(port, "tidewhirl_server_subscribers_connected", 21)
        sync_readers(link, [reader])
        before = rss_kib(pid)
        peak = PeakRss(pid)
        count = 300  # about 1 GB of events, twice the budget
        for n in range(count):
            text = base64.b64encode(os.urandom(2_600_000)).decode()
            link.send(seq_event(n + 1, text_size=0) | {"commit": {
                "rev": "r", "operation": "create", "collection": POST, "rkey": f"big{n}", "record": {"text": text}}})
        link.wait_drained(timeout=120)
        top = peak.stop()
        print(f"large events: VmRSS {before} KiB before, peak {top} KiB")
        # 512 MiB of events and, under the sanitizer, an eighth more for
        # their shadow; counting the hub's own events alone, the peak was
        # about 930 MiB above the start.
        assert top - before < (512 + 64 + 64) * 1024, (before, top)
        for client in never:
            client.close()
        reader.stop()
