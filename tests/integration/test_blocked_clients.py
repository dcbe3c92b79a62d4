"""Subscribers whose writes wait for room, because their clients stopped
reading, and then leave as clients do: with a reset, with a FIN, or by
shutting only their sending side. The server must go on, every reading
subscriber's stream must stay whole, and clients that never read must not
make the server grow."""
import contextlib
import os
import socket
import struct
import time

from server_harness import (PROBE_COLLECTION, Publisher, RawWs, StreamReader, Watchdog, event_matches, linked_server, rss_kib,
                            seq_event, seq_of, subscribe_query, sync_readers, timings_env, wait_metric, wait_until)

WS = "tidewhirl_server::ws_server"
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
    # AddressSanitizer's quarantine of freed memory would grow with the
    # stream on its own: keep it small here.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=1"]))
    with linked_server(env={"ASAN_OPTIONS": asan}) as (srv, link):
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
