# SPDX-License-Identifier: Apache-2.0
"""Streams end to end: events published through a Link and read by
subscribers. Probes line subscribers up with the live edge of the stream
(sync, drain, sync_readers); overrun pushes a stalled client past the
hub's capacity; StreamReader reads a sequenced stream in a thread of its
own and Publisher writes one at a steady rate.
"""

import asyncio
import contextlib
import json
import pathlib
import socket
import struct
import threading
import time

import zstandard

from events import PROBE_DID, commit, dictionary, is_probe, output_text, probe, seq_of
from ws_clients import parse_server_frame


def first_difference(got, expected):
    """Where two sequences part, for an assertion message."""
    for i, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            return f"at {i}: got {got[i:i + 5]}, expected {expected[i:i + 5]}"
    return f"lengths {len(got)} and {len(expected)}; tails {got[-3:]} and {expected[-3:]}"


def sync(link, clients, timeout=15):
    """Sends probes until every client has received one, then reads each
    client up to a final probe: all of them stand at the same point."""
    pending = list(clients)
    deadline = time.monotonic() + timeout
    while pending:
        if time.monotonic() > deadline:
            raise TimeoutError("subscribers did not start receiving")
        link.send(probe())
        for client in list(pending):
            with contextlib.suppress(TimeoutError, asyncio.TimeoutError, socket.timeout):
                message = client.next(timeout=0.3)
                assert is_probe(message.text), message.text
                pending.remove(client)
    drain(link, clients)


def drain(link, clients, timeout=15):
    """Sends a final probe and returns, per client, the texts received before it."""
    marker = output_text(probe())
    link.send(marker)
    received = []
    for client in clients:
        texts = []
        while (text := client.next(timeout).text) != marker:
            texts.append(text)
        received.append([t for t in texts if not is_probe(t)])
    return received


def send_buffer_max():
    """The most a TCP send buffer grows to, in bytes."""
    return int(pathlib.Path("/proc/sys/net/ipv4/tcp_wmem").read_text().split()[2])


def overrun_count(capacity=1024, size=4000):
    """Enough events of `size` bytes to pass the hub's capacity plus what the
    socket buffers between the server and a stalled client can hold."""
    return capacity + 2 * send_buffer_max() // size + 1000


def overrun(link, client, count=None, size=4000, chunk=None, between=None):
    """Writes `count` events of about `size` bytes while `client` (a RawWs
    with a small receive buffer) does not read, so that it falls more than
    the hub's capacity behind; then reads what the server still sends until
    it closes. The events go out `chunk` at a time, with between(n) called
    after the first n. Returns the events and the frames as (opcode, payload)."""
    count = count or overrun_count(size=size)
    events = [commit("did:twl:flood", "app.flood", rkey=str(n), record={"text": "x" * size}) for n in range(count)]
    chunk = chunk or count
    for start in range(0, count, chunk):
        link.send(*events[start:start + chunk])
        if between:
            between(min(start + chunk, count))
    link.wait_drained()
    frames = []
    with contextlib.suppress(EOFError):
        while True:
            frames.append(client.read_frame(timeout=30)[1:])
    return events, frames


# --------------------------------------------------------------------------
# Sequenced streams (see seq_event).

class StreamReader:
    """Reads a RawWs in a thread of its own. Keeps the sequence number of
    every data message in arrival order (probes are only counted), the
    opcodes seen, and how the stream ended: "close" (the server's Close
    frame), "eof", "stopped" (by stop()) or the error's text; None while it
    runs."""

    def __init__(self, client):
        self.client = client
        self.seqs = []
        self.seen = set()
        self.probes = 0
        self.opcodes = set()
        self.ending = None
        self._stopping = False
        self._decompressor = None
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _text(self, opcode, payload):
        if opcode == 0x1:
            return payload.decode()
        if self._decompressor is None:
            self._decompressor = zstandard.ZstdDecompressor(dict_data=dictionary())
        obj = self._decompressor.decompressobj()
        text = obj.decompress(payload)
        assert obj.eof and not obj.unused_data, "a binary message is not exactly one zstd frame"
        return text.decode()

    @staticmethod
    def _frame(buf, pos):
        """(opcode, payload, next position) of a complete frame at `pos`, or None."""
        parsed = parse_server_frame(buf, pos)
        if parsed is None:
            return None
        fin, opcode, payload, end = parsed
        assert fin, "fragmented message"
        return opcode, payload, end

    def _run(self):
        buf, pos = bytearray(self.client.buffer), 0
        sock = self.client.sock
        try:
            sock.settimeout(None)
            while True:
                parsed = self._frame(buf, pos)
                if parsed is None:
                    del buf[:pos]
                    pos = 0
                    chunk = sock.recv(1 << 18)
                    if not chunk:
                        return self._end("stopped" if self._stopping else "eof")
                    buf += chunk
                    continue
                opcode, payload, pos = parsed
                if opcode == 0x8:
                    return self._end("close")
                if opcode == 0x9:
                    continue
                assert opcode in (0x1, 0x2), f"unexpected opcode {opcode:#x}"
                event = json.loads(self._text(opcode, payload))
                with self._cond:
                    self.opcodes.add(opcode)
                    if event.get("did") == PROBE_DID:
                        self.probes += 1
                    else:
                        self.seqs.append(seq_of(event))
                        self.seen.add(self.seqs[-1])
                    self._cond.notify_all()
        except Exception as e:  # noqa: BLE001 - the ending is the report
            self._end("stopped" if self._stopping else f"{type(e).__name__}: {e}")

    def _end(self, how):
        with self._cond:
            self.ending = how
            self._cond.notify_all()

    def wait(self, predicate, timeout=30, what="reader condition"):
        """Waits until predicate(self) holds or the stream has ended."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self):
                if self.ending is not None:
                    return False
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{what}: {len(self.seqs)} messages, last {self.seqs[-1:]}")
                self._cond.wait(min(left, 0.1))
            return True

    def wait_seq(self, seq, timeout=30):
        """Waits until message `seq` has arrived (or the stream ended)."""
        return self.wait(lambda r: seq in r.seen, timeout, f"waiting for {seq}")

    def wait_ended(self, timeout=30):
        self.wait(lambda r: False, timeout, "waiting for the end of the stream")
        return self.ending

    def snapshot(self):
        with self._cond:
            return list(self.seqs)

    def stop(self, reset=False):
        """Closes the connection: with FIN, or with RST when `reset`."""
        self._stopping = True
        sock = self.client.sock
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Shutting the read side wakes the thread's recv without a word to
        # the peer; close alone would not wake it.
        with contextlib.suppress(OSError):
            sock.shutdown(socket.SHUT_RD)
        self._thread.join(5)
        self.client.close()


def sync_readers(link, readers, timeout=15):
    """Sends probes until every reader has received one: from then on each
    of them gets every event published."""
    deadline = time.monotonic() + timeout
    while any(r.probes == 0 and r.ending is None for r in readers):
        if time.monotonic() > deadline:
            raise TimeoutError("subscribers did not start receiving")
        link.send(probe())
        time.sleep(0.05)
    assert all(r.ending is None for r in readers), [r.ending for r in readers]


class Publisher:
    """Writes make_event(1), make_event(2), ... to a Link from a thread of
    its own at `rate` events per second, in small batches, and keeps the
    events it wrote, in order."""

    def __init__(self, link, make_event, rate, tick=0.01):
        self.link = link
        self.make_event = make_event
        self.rate = rate
        self.tick = tick
        self.sent = []
        self.error = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        start, n = time.monotonic(), 0
        try:
            while not self._stop.is_set():
                due = int((time.monotonic() - start) * self.rate)
                if due > n:
                    batch = [self.make_event(seq) for seq in range(n + 1, due + 1)]
                    self.link.send(*batch)
                    self.sent.extend(batch)
                    n = due
                self._stop.wait(self.tick)
        except OSError as e:
            self.error = e

    def stop(self):
        """Stops writing; returns the events written."""
        self._stop.set()
        self._thread.join(10)
        assert self.error is None, f"the publisher failed: {self.error}"
        return self.sent
