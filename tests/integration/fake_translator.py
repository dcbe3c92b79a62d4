# SPDX-License-Identifier: Apache-2.0
"""The translator's side of the IPC link, played by the tests: Translator
listens on a Unix socket for the server to dial, and each accepted Link
writes length-prefixed frames when told to. Also what a translator can do
wrong, as tables the link and fault tests share: the ways it ends a link,
malformed frame bodies, and the reconnect back-offs they run with.
"""

import contextlib
import dataclasses
import fcntl
import os
import queue
import shutil
import socket
import struct
import termios
import threading
import time

import pytest

from events import output_text
from processes import Server, short_tempdir, wait_until
from ws_clients import get

# The largest frame body the server takes.
MAX_FRAME_BYTES = 4 * 1024 * 1024


def frame(body):
    if isinstance(body, dict) or isinstance(body, list):
        body = event_body(body)
    if isinstance(body, str):
        body = body.encode()
    return struct.pack("<I", len(body)) + body


def event_body(event):
    """The frame body of an event: the very text subscribers receive."""
    return output_text(event).encode()


def split_frames(data):
    """The bodies of the complete length-prefixed frames (a 4-byte
    little-endian length, then the body) in `data`, and the bytes after the
    last complete one."""
    bodies, at = [], 0
    while at + 4 <= len(data):
        (length,) = struct.unpack_from("<I", data, at)
        if at + 4 + length > len(data):
            break
        bodies.append(data[at + 4:at + 4 + length])
        at += 4 + length
    return bodies, data[at:]


class Link:
    """One accepted connection from the server."""

    def __init__(self, sock, accepted_at):
        self.sock = sock
        self.accepted_at = accepted_at

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, *bodies):
        self.sock.sendall(b"".join(frame(b) for b in bodies))

    def unread_bytes(self):
        buf = bytearray(4)
        fcntl.ioctl(self.sock.fileno(), termios.TIOCOUTQ, buf)
        return struct.unpack("i", buf)[0]

    def wait_drained(self, timeout=30):
        """Waits until the server has read everything written so far."""
        wait_until(lambda: self.unread_bytes() == 0, timeout, what="the server to read the IPC stream")

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()


class Translator:
    """Listens on a Unix socket (abstract when the path starts with NUL).

    `on_accept`, when given, is called with each new Link from the accept
    thread, so that scripted peers react without waiting for the test."""

    def __init__(self, path=None, on_accept=None, listen=True):
        self._dir = None
        if path is None:
            self._dir = short_tempdir()
            path = os.path.join(self._dir, "translator.sock")
        self.path = path
        self.on_accept = on_accept
        self.links = queue.Queue()
        self.accept_times = []
        self.sock = None
        if listen:
            self.listen()

    def listen(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(16)
        threading.Thread(target=self._accept_loop, args=(self.sock,), daemon=True).start()
        return self

    def _accept_loop(self, sock):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            link = Link(conn, time.monotonic())
            self.accept_times.append(link.accepted_at)
            if self.on_accept:
                self.on_accept(link)
            self.links.put(link)

    def accept(self, timeout=15):
        try:
            return self.links.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"the server did not connect to {self.path!r} within {timeout}s") from None

    def stop_listening(self):
        if self.sock is not None:
            with contextlib.suppress(OSError):
                self.sock.shutdown(socket.SHUT_RDWR)
            self.sock.close()
            self.sock = None
            if not self.path.startswith("\0"):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.path)

    def close(self):
        self.stop_listening()
        while not self.links.empty():
            self.links.get().close()
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


@contextlib.contextmanager
def linked_server(**server_options):
    """A server connected to a Translator; yields (server, link)."""
    with Translator() as peer:
        with Server(ipc_path=peer.path, **server_options) as server:
            link = peer.accept()
            server.wait_for("connected to translator")
            wait_until(lambda: get(server.ws_port, "/health").status == 200, what="/health to answer 200")
            yield server, link
            link.close()


# --------------------------------------------------------------------------
# What a translator can do wrong.

IPC_ERROR = "translator IPC error, reconnecting"
CLEAN_CLOSE = "translator IPC closed cleanly, reconnecting"


@dataclasses.dataclass(frozen=True)
class LinkEnding:
    """A way for the translator to end the link: the bytes it writes last,
    and whether it then closes, or leaves the server to drop the link
    without reading the body announced. `err` is that of the server's DEBUG
    line, or None where the server takes it for a clean close and warns."""
    name: str
    data: bytes
    closes: bool
    err: str | None

    @property
    def level(self):
        return "WARN" if self.err is None else "DEBUG"

    @property
    def message(self):
        return CLEAN_CLOSE if self.err is None else IPC_ERROR

    def end(self, link):
        """Ends `link` this way; returns the moment it ended."""
        link.send_raw(self.data)
        if not self.closes:
            # The server drops the link without reading the announced body.
            link.sock.settimeout(10)
            assert link.sock.recv(1) == b""
        ended = time.monotonic()
        link.close()
        return ended


CUT_INSIDE_BODY = LinkEnding("cut-inside-body", struct.pack("<I", 10) + b'{"did"', True, "early eof")

# In the order the fault test plays them, errors and clean closes taking
# turns so that the back-off both doubles and goes back.
LINK_ENDINGS = [
    CUT_INSIDE_BODY,
    LinkEnding("oversized-length", struct.pack("<I", MAX_FRAME_BYTES + 1), False,
               "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304"),
    LinkEnding("clean-close", b"", True, None),
    LinkEnding("largest-length", struct.pack("<I", 2 ** 32 - 1), False,
               "frame 4294967295 bytes exceeds MAX_FRAME_BYTES=4194304"),
    LinkEnding("cut-inside-length", b"\x05\x00", True, None),
]

# Malformed frame bodies and the start of their decode error text; the
# position that follows is the JSON reader's.
MALFORMED = [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b'{"did":"d","time_us":1}', "missing field `kind`"),
    (b'{"did":"d","time_us":1,"kind":"Commit"}', "unknown variant `Commit`, expected one of `commit`, `identity`, `account`"),
    (b'["d",1]', "invalid length 2, expected struct Event with 6 elements"),
    (b'{"did":"d","time_us":1.5,"kind":"account"}', "invalid type: floating point `1.5`, expected i64"),
    (b'{"did":"d","time_us":9223372036854775808,"kind":"account"}',
     "invalid value: integer `9223372036854775808`, expected i64"),
    (b'{"did":"d","did":"d","time_us":1,"kind":"account"}', "duplicate field `did`"),
    (b'{"did":"d","time_us":1,"kind":"account"} {}', "trailing characters"),
    (b"{", "EOF while parsing an object"),
    (b"null", "invalid type: unit value, expected struct Event"),
    (b"[1,2,3]", "invalid type: integer `1`, expected a string"),
    (b'{"did":1,"time_us":1,"kind":"commit"}', "invalid type: integer `1`, expected a string"),
    (b'{"did":"did:twl:x","time_us":1,"kind":"nope"}',
     "unknown variant `nope`, expected one of `commit`, `identity`, `account`"),
    (b'{"did":"did:twl:x","time_us":"soon","kind":"account"}', 'invalid type: string "soon", expected i64'),
    (b"\xff\xfe\xfd", "expected value"),
    (b"[" * 5000, "invalid type: sequence, expected a string"),
    (b'{"did":"' + b"a" * 70000, "EOF while parsing a string"),
]


# --------------------------------------------------------------------------
# Reconnect back-off.

@dataclasses.dataclass(frozen=True)
class Backoff:
    """A reconnect back-off of the translator link, in seconds, and the test
    timings that give it (none for the server's own). `waits` are the waits
    between dials after a clean close and then after each of three links
    cut inside a body; `slack` is how late a redial may come on a loaded
    machine under sanitizers."""
    initial: float
    maximum: float
    timings: str
    waits: tuple
    slack: float

    def env(self):
        return {"TIDEWHIRL_TEST_TIMINGS": self.timings} if self.timings else {}


# The server's own back-off, and one short enough for tests that reconnect
# many times.
PRODUCTION_BACKOFF = Backoff(0.5, 10.0, timings="", waits=(0.5, 1.0, 2.0, 4.0), slack=1.5)
SHORT_BACKOFF = Backoff(0.25, 1.0, timings="backoff_initial_ms=250,backoff_max_ms=1000", waits=(0.25, 0.5, 1.0, 1.0),
                        slack=0.3)

# The back-offs the reconnect tests run with; the server's own takes long.
BACKOFFS = [
    pytest.param(SHORT_BACKOFF, id="short"),
    pytest.param(PRODUCTION_BACKOFF, id="production", marks=pytest.mark.slow),
]
