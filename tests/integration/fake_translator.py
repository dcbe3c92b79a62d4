# SPDX-License-Identifier: Apache-2.0
"""The translator's side of the IPC link, played by the tests: Translator
listens on a Unix socket for the server to dial, and each accepted Link
writes length-prefixed frames when told to. Backoff describes the server's
reconnect back-off.
"""

import contextlib
import dataclasses
import fcntl
import json
import os
import queue
import shutil
import socket
import struct
import termios
import threading
import time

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
    return json.dumps(event, separators=(",", ":"), ensure_ascii=False).encode()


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
# Reconnect back-off.

@dataclasses.dataclass(frozen=True)
class Backoff:
    """A reconnect back-off of the translator link, in seconds, and the test
    timings that give it (none for the server's own)."""
    initial: float
    maximum: float
    timings: str = ""

    def env(self):
        return {"TIDEWHIRL_TEST_TIMINGS": self.timings} if self.timings else {}


# The server's own back-off, and one short enough for tests that reconnect
# many times.
PRODUCTION_BACKOFF = Backoff(0.5, 10.0)
SHORT_BACKOFF = Backoff(0.25, 1.0, "backoff_initial_ms=250,backoff_max_ms=1000")
