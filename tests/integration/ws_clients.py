# SPDX-License-Identifier: Apache-2.0
"""Clients of the server's WebSocket port: plain HTTP requests and raw
exchanges, and subscribers, both through the websockets library (WsClient)
and on a bare socket with the handshake and frames done by hand (RawWs).
"""

import asyncio
import base64
import contextlib
import dataclasses
import hashlib
import http.client
import os
import socket
import struct
import threading

import websockets

from events import decompress

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# The sample key of the handshake's RFC, and the accept value it gets.
RFC_KEY, RFC_ACCEPT = "dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
# The content type of the server's plain-text answers.
PLAIN_TEXT = "text/plain; charset=utf-8"


# --------------------------------------------------------------------------
# HTTP.

@dataclasses.dataclass
class Response:
    status: int
    headers: http.client.HTTPMessage
    body: bytes

    @property
    def text(self):
        return self.body.decode()


def request(port, method, path, headers=None, body=None, timeout=10, tls=None, source="127.0.0.1"):
    """One request on a connection of its own; over TLS with an
    ssl.SSLContext `tls`, from the local address `source`."""
    address = (source, 0)
    conn = (http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=tls, source_address=address)
            if tls else http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=address))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return Response(r.status, r.headers, r.read())
    finally:
        conn.close()


def get(port, path, headers=None):
    return request(port, "GET", path, headers)


def raw_exchange(port, data, timeout=10):
    """Sends raw bytes and reads until the server closes or `timeout`."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        with contextlib.suppress(socket.timeout):
            while chunk := s.recv(65536):
                chunks.append(chunk)
        return b"".join(chunks)


def health_ok(port):
    """Whether /health answers 200; False while the server cannot answer."""
    with contextlib.suppress(OSError, http.client.HTTPException):
        return get(port, "/health").status == 200
    return False


# --------------------------------------------------------------------------
# WebSocket clients.

class _LoopThread:
    def __init__(self):
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    def run(self, coro, timeout):
        future = asyncio.run_coroutine_threadsafe(coro, self.loop)
        try:
            return future.result(timeout)
        except BaseException:
            future.cancel()
            raise


_loop = None


def _event_loop():
    global _loop
    if _loop is None:
        _loop = _LoopThread()
    return _loop


@dataclasses.dataclass
class Message:
    binary: bool
    payload: bytes
    text: str  # the JSON text, decompressed for binary messages


def to_message(data):
    if isinstance(data, bytes):
        return Message(True, data, decompress(data).decode())
    return Message(False, data.encode(), data)


class WsClient:
    """A subscriber using the websockets library."""

    def __init__(self, port, query=""):
        uri = f"ws://127.0.0.1:{port}/subscribe" + (f"?{query}" if query else "")
        self.messages = []
        async def connect():
            return await websockets.connect(uri, max_size=None, ping_interval=None, close_timeout=1)
        self.ws = _event_loop().run(connect(), 15)

    def next(self, timeout=10):
        data = _event_loop().run(asyncio.wait_for(self.ws.recv(), timeout), timeout + 5)
        message = to_message(data)
        self.messages.append(message)
        return message

    def send_text(self, text):
        _event_loop().run(self.ws.send(text), 5)

    def send_ping(self):
        async def ping():
            await self.ws.ping()  # the pong is not awaited: the server never reads
        _event_loop().run(ping(), 5)

    def close(self):
        async def abort():
            self.ws.transport.abort()
            await self.ws.wait_closed()
        with contextlib.suppress(Exception):
            _event_loop().run(abort(), 5)


def websocket_key():
    return base64.b64encode(os.urandom(16)).decode()


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()


def handshake_request(query="", key=None, overrides=None, extra=()):
    """A /subscribe upgrade request; `overrides` replaces or (with None)
    removes the four handshake headers, `extra` adds headers."""
    path = "/subscribe" + (f"?{query}" if query else "")
    headers = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": key or websocket_key()}
    headers.update(overrides or {})
    lines = [("Host", "127.0.0.1"), *((k, v) for k, v in headers.items() if v is not None), *extra]
    return (f"GET {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in lines) + "\r\n").encode()


def parse_server_frame(buf, pos=0):
    """(fin, opcode, payload, end position) of the complete server frame at
    `pos` of `buf`, or None while it is incomplete. Server frames are never
    masked."""
    if len(buf) - pos < 2:
        return None
    b0, b1 = buf[pos], buf[pos + 1]
    assert not b1 & 0x80, "the server masked a frame"
    length, start = b1 & 0x7F, pos + 2
    if length == 126:
        if len(buf) - pos < 4:
            return None
        length, start = struct.unpack_from(">H", buf, pos + 2)[0], pos + 4
    elif length == 127:
        if len(buf) - pos < 10:
            return None
        length, start = struct.unpack_from(">Q", buf, pos + 2)[0], pos + 10
    if len(buf) < start + length:
        return None
    return bool(b0 & 0x80), b0 & 0x0F, bytes(buf[start:start + length]), start + length


def masked_frame_header(opcode, length):
    """A client frame header announcing `length` payload bytes in the 64-bit
    form, with a random mask."""
    return bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", length) + os.urandom(4)


class RawWs:
    """A subscriber on a bare socket: handshake by hand, frames parsed by hand.

    `rcvbuf` shrinks the socket's receive buffer before connecting, so that a
    client that stops reading pushes back quickly. `tls`, an ssl.SSLContext,
    speaks TLS over it; `source` is the local address to connect from."""

    def __init__(self, port, query="", rcvbuf=None, key=None, overrides=None, extra_headers=(), timeout=10,
                 tls=None, source=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        if tls:
            self.sock = tls.wrap_socket(self.sock, server_hostname="127.0.0.1")
        self.key = key or websocket_key()
        self.expected_accept = accept_key(self.key)
        self.sock.sendall(handshake_request(query, self.key, overrides, extra_headers))
        self.buffer = b""
        head = self._read_until(b"\r\n\r\n")
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        self.status = int(status_line.split(" ")[1])
        self.headers = {}
        for line in header_lines:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.messages = []

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed by the server")
        self.buffer += chunk

    def _read_until(self, marker):
        while marker not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(marker, 1)
        return head

    def _parse_frame(self):
        """The frame at the start of the buffer, if it is complete."""
        parsed = parse_server_frame(self.buffer)
        if parsed is None:
            return None
        fin, opcode, payload, end = parsed
        self.buffer = self.buffer[end:]
        return fin, opcode, payload

    def read_frame(self, timeout=10):
        """(fin, opcode, payload) of the next frame; EOFError once closed."""
        self.sock.settimeout(timeout)
        while (parsed := self._parse_frame()) is None:
            self._fill()
        return parsed

    def next(self, timeout=10):
        """The next data message; pings are skipped."""
        while True:
            fin, opcode, payload = self.read_frame(timeout)
            if opcode == 0x9:
                continue
            assert fin, "fragmented message"
            assert opcode in (0x1, 0x2), f"opcode {opcode:#x} where a data message was expected"
            message = to_message(payload if opcode == 0x2 else payload.decode())
            self.messages.append(message)
            return message

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()
