# SPDX-License-Identifier: Apache-2.0
"""Drives the built tidewhirl-server, and the tools beside it, from the
outside. The one place that finds the binaries, sets up their environment
and starts and stops their processes.

ServerProcess runs the binary with any arguments and collects its output;
Server gives it a temporary TOML file and free ports and reads its log
lines; Translator plays the listening side of the IPC link and writes
frames when told to; the rest are HTTP, WebSocket, metrics and zstd
helpers. Waiting is done by polling with a deadline.
"""

import asyncio
import atexit
import base64
import contextlib
import dataclasses
import fcntl
import hashlib
import http.client
import json
import os
import pathlib
import queue
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import urllib.parse

import pytest
import websockets
import zstandard

REPO = pathlib.Path(__file__).resolve().parents[2]
DICTIONARY = REPO / "server" / "assets" / "events.dict"
MAX_FRAME_BYTES = 4 * 1024 * 1024
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

# Sanitizer reports that turn a clean exit into a failure.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer")


# Variables the server reads; tests start from an environment without them.
SERVER_VARIABLES = ("TIDEWHIRL_CONFIG", "TIDEWHIRL_LOG", "NO_COLOR")


def build_dir():
    path = os.environ.get("TIDEWHIRL_BUILD_DIR")
    if not path:
        pytest.skip("TIDEWHIRL_BUILD_DIR is not set")
    return pathlib.Path(path)


def built_with_dictionary():
    cache = (build_dir() / "CMakeCache.txt").read_text()
    return "TIDEWHIRL_WITH_DICTIONARY:BOOL=OFF" not in cache


def built_with_address_sanitizer():
    return "TIDEWHIRL_SANITIZE:BOOL=ON" in (build_dir() / "CMakeCache.txt").read_text()


def _built(path):
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return path


def server_binary():
    return _built(build_dir() / "server" / "tidewhirl-server")


def tool_binary(name):
    """A program of the build's tools/ directory, such as tidewhirl-feed."""
    return _built(build_dir() / "tools" / name)


def check_sanitizers(stderr):
    for marker in SANITIZER_MARKERS:
        assert marker not in stderr, stderr


def server_env(extra=None):
    """The test process's environment without the server's own variables,
    plus `extra` (a value of None removes that variable)."""
    env = {k: v for k, v in os.environ.items() if k not in SERVER_VARIABLES}
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def first_difference(got, expected):
    """Where two sequences part, for an assertion message."""
    for i, (a, b) in enumerate(zip(got, expected)):
        if a != b:
            return f"at {i}: got {got[i:i + 5]}, expected {expected[i:i + 5]}"
    return f"lengths {len(got)} and {len(expected)}; tails {got[-3:]} and {expected[-3:]}"


def wait_until(predicate, timeout=10.0, interval=0.02, what="condition"):
    """Polls `predicate` until it returns something truthy, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def free_ports(n):
    """`n` distinct ports that were free a moment ago."""
    with contextlib.ExitStack() as stack:
        socks = [stack.enter_context(socket.socket()) for _ in range(n)]
        for s in socks:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]


def short_tempdir():
    # Socket paths are limited to 107 bytes; pytest's tmp_path can be longer.
    # Removed when the test run ends.
    path = tempfile.mkdtemp(prefix="tw-", dir="/tmp")
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


# --------------------------------------------------------------------------
# Configuration and process.

def toml_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\u{code:04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return toml_string(value)


def render_config(server, metrics_bind, logging):
    lines = ["[server]"]
    lines += [f"{key} = {toml_value(value)}" for key, value in server.items() if value is not None]
    lines += ["", "[server.metrics]", f"bind = {toml_value(metrics_bind)}", "", "[logging]"]
    lines += [f"{key} = {toml_value(value)}" for key, value in logging.items()]
    return "\n".join(lines) + "\n"


def timings_env(**milliseconds):
    """The server environment that shortens its time limits, e.g.
    timings_env(send_timeout_ms=500); the server's own values otherwise."""
    return {"TIDEWHIRL_TEST_TIMINGS": ",".join(f"{name}={value}" for name, value in milliseconds.items())}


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


@dataclasses.dataclass
class LogLine:
    t: float  # monotonic time at which the line was read
    raw: str
    level: str = ""
    target: str = ""
    fields: dict = dataclasses.field(default_factory=dict)

    @property
    def message(self):
        return self.fields.get("message")

    def matches(self, message=None, level=None, target=None, **fields):
        if message is not None and self.message != message:
            return False
        if level is not None and self.level != level:
            return False
        if target is not None and self.target != target:
            return False
        return all(self.fields.get(k) == v for k, v in fields.items())


def parse_log_line(raw, t):
    line = LogLine(t=t, raw=raw)
    try:
        obj = json.loads(raw)
    except ValueError:
        return line
    if isinstance(obj, dict):
        line.level = obj.get("level", "")
        line.target = obj.get("target", "")
        line.fields = obj.get("fields", {})
    return line


class ServerProcess:
    """A started tidewhirl-server with the given arguments. Its standard
    output is kept as it comes, line by line, each line also parsed as a
    JSON log line where it is one; its standard error is kept as well."""

    def __init__(self, args, env=None, cwd=None, preexec_fn=None):
        self.popen = subprocess.Popen([str(server_binary()), *map(str, args)], env=server_env(env), cwd=cwd,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      preexec_fn=preexec_fn)
        self.lines = []
        self._out = bytearray()
        self._err = bytearray()
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_stdout(self):
        for raw in self.popen.stdout:
            line = parse_log_line(raw.decode("utf-8", "replace").rstrip("\n"), time.monotonic())
            with self._cond:
                self._out.extend(raw)
                self.lines.append(line)
                self._cond.notify_all()

    def _read_stderr(self):
        for chunk in iter(lambda: self.popen.stderr.read1(65536), b""):
            with self._cond:
                self._err.extend(chunk)

    @property
    def stdout(self):
        with self._cond:
            return self._out.decode(errors="replace")

    @property
    def stderr(self):
        with self._cond:
            return self._err.decode(errors="replace")

    def running(self):
        return self.popen.poll() is None or self._readers[0].is_alive()

    def wait_for_output(self, text, timeout=10):
        """Waits until `text` appears on standard output; returns that output."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.stdout
            if text in out:
                return out
            if self.popen.poll() is not None:
                break
            time.sleep(0.02)
        out = self.stdout
        if text not in out:
            raise AssertionError(f"{text!r} not on stdout (exit {self.popen.poll()}):\n{out}\nstderr:\n{self.stderr}")
        return out

    def find(self, message=None, **criteria):
        with self._cond:
            return [l for l in self.lines if l.matches(message, **criteria)]

    def wait_for(self, message=None, timeout=15, count=1, **criteria):
        """Waits until `count` log lines match; returns the last of them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [l for l in self.lines if l.matches(message, **criteria)]
                if len(found) >= count:
                    return found[count - 1]
                if not self.running():
                    raise AssertionError(f"server exited before logging {message!r} {criteria}:\n" + self._dump())
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no log line {message!r} {criteria} within {timeout}s:\n" + self._dump())
                self._cond.wait(min(left, 0.1))

    def _dump(self):
        return "\n".join(l.raw for l in self.lines)

    def dump(self):
        with self._cond:
            return self._dump()

    def wait_exit(self, timeout=15):
        status = self.popen.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout)
        return status

    def interrupt(self, timeout=15):
        """SIGINT unless the process has ended, then the exit status."""
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGINT)
        return self.wait_exit(timeout)

    def kill(self):
        if self.popen.poll() is None:
            self.popen.kill()
        self.wait_exit()


def run_server_binary(*args, env=None, cwd=None, timeout=10):
    """Runs the server to completion -> CompletedProcess with text output."""
    return subprocess.run([str(server_binary()), *map(str, args)], env=server_env(env), cwd=cwd,
                          capture_output=True, text=True, errors="replace", timeout=timeout,
                          stdin=subprocess.DEVNULL)


class Server:
    """One tidewhirl-server process with its own config file and ports."""

    def __init__(self, *, ipc_path=None, ws_bind=None, metrics_bind=None, max_subscribers=None,
                 per_subscriber_buffer=None, level="info", log_format="json", env=None, workdir=None,
                 preexec_fn=None):
        self.preexec_fn = preexec_fn  # run in the child before exec, e.g. to set resource limits
        self.workdir = pathlib.Path(workdir or short_tempdir())
        self.ws_port, self.metrics_port = free_ports(2)
        self.ipc_path = ipc_path if ipc_path is not None else str(self.workdir / "absent.sock")
        self.ws_bind = ws_bind if ws_bind is not None else f"127.0.0.1:{self.ws_port}"
        self.metrics_bind = metrics_bind if metrics_bind is not None else f"127.0.0.1:{self.metrics_port}"
        self.config_path = self.workdir / "server.toml"
        self.config_path.write_text(render_config(
            {"ipc_socket_path": self.ipc_path, "ws_bind": self.ws_bind,
             "max_subscribers": max_subscribers, "per_subscriber_buffer": per_subscriber_buffer},
            self.metrics_bind, {"level": level, "format": log_format}))
        self.env = {"NO_COLOR": "1", **(env or {})}
        self.process = None
        self.returncode = None

    # -- process

    def start(self, wait_listening=True):
        self.process = ServerProcess(["--config", self.config_path], env=self.env, preexec_fn=self.preexec_fn)
        if wait_listening:
            self.wait_for("WS server listening")
            self.wait_for("metrics endpoint listening")
        return self

    @property
    def proc(self):
        return self.process.popen

    @property
    def lines(self):
        return self.process.lines

    @property
    def stderr_text(self):
        return self.process.stderr

    def wait_exit(self, timeout=15):
        self.returncode = self.process.wait_exit(timeout)
        return self.returncode

    def interrupt(self, timeout=15):
        """SIGINT, then the exit status."""
        self.returncode = self.process.interrupt(timeout)
        return self.returncode

    def close(self):
        if self.process is None:
            return None
        try:
            rc = self.interrupt()
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        finally:
            shutil.rmtree(self.workdir, ignore_errors=True)
        return rc

    def check_clean_exit(self):
        """Stops the server and checks that it shut down cleanly."""
        rc = self.close()
        assert rc == 0, f"exit status {rc}\nstderr:\n{self.stderr_text}"
        check_sanitizers(self.stderr_text)

    def __enter__(self):
        if self.process is None:
            self.start()
        return self

    def __exit__(self, exc_type, *_):
        if exc_type is None:
            self.check_clean_exit()
        else:
            with contextlib.suppress(Exception):
                self.close()

    # -- log lines

    def find(self, message=None, **criteria):
        return self.process.find(message, **criteria)

    def wait_for(self, message=None, timeout=15, count=1, **criteria):
        """Waits until `count` lines match; returns the last of them."""
        return self.process.wait_for(message, timeout, count, **criteria)

    def dump(self):
        return self.process.dump()

    @property
    def dict_available(self):
        return self.wait_for("tidewhirl-server starting").fields["dict_available"]


# --------------------------------------------------------------------------
# Translator side of the IPC link.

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


# --------------------------------------------------------------------------
# Metrics.

def scrape(port, path="/metrics"):
    r = get(port, path)
    assert r.status == 200, r
    return r.body.decode()


def parse_metrics(text):
    """Series text ('name' or 'name{label="v"}') -> integer value."""
    values = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        series, value = line.rsplit(" ", 1)
        values[series] = int(value)
    return values


def metric(port, series):
    return parse_metrics(scrape(port)).get(series)


def wait_metric(port, series, value, timeout=10):
    wait_until(lambda: metric(port, series) == value, timeout, what=f"{series} == {value}")


def wait_metrics(port, expected, timeout=5):
    """Waits until the whole page parses to `expected`; counters move only
    after a write completed, which may trail what a client has read."""
    deadline = time.monotonic() + timeout
    while (values := parse_metrics(scrape(port))) != expected and time.monotonic() < deadline:
        time.sleep(0.02)
    assert values == expected


# --------------------------------------------------------------------------
# zstd.

_dictionary = None


def dictionary():
    global _dictionary
    if _dictionary is None:
        _dictionary = zstandard.ZstdCompressionDict(DICTIONARY.read_bytes())
    return _dictionary


def dictionary_id():
    return struct.unpack_from("<I", DICTIONARY.read_bytes(), 4)[0]


def decompress(data):
    """Decodes exactly one complete zstd frame made with the event dictionary."""
    obj = zstandard.ZstdDecompressor(dict_data=dictionary()).decompressobj()
    out = obj.decompress(data)
    assert obj.eof, "incomplete zstd frame"
    assert obj.unused_data == b"", "bytes after the zstd frame"
    return out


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


# --------------------------------------------------------------------------
# Events.

def commit(did, collection, rkey="r1", time_us=1, record=None, operation="create", cid=None):
    c = {"rev": "rev1", "operation": operation, "collection": collection, "rkey": rkey}
    if cid is not None:
        c["cid"] = cid
    if record is not None:
        c["record"] = record
    return {"did": did, "time_us": time_us, "kind": "commit", "commit": c}


def identity(did, time_us=1, handle=None):
    i = {"seq": 1, "did": did, "time": "2024-01-01T00:00:00Z"}
    if handle is not None:
        i["handle"] = handle
    return {"did": did, "time_us": time_us, "kind": "identity", "identity": i}


def account(did, time_us=1, active=True):
    return {"did": did, "time_us": time_us, "kind": "account",
            "account": {"seq": 1, "did": did, "time": "2024-01-01T00:00:00Z", "active": active}}


def subscribe_query(collections=(), dids=(), compress=False):
    """The /subscribe query string for these filters."""
    fields = {}
    if collections:
        fields["wantedCollections"] = ",".join(collections)
    if dids:
        fields["wantedDids"] = ",".join(dids)
    if compress:
        fields["compress"] = "true"
    return urllib.parse.urlencode(fields)


def output_text(event):
    """The subscribers' text for an event built by the helpers above, whose
    members are already in output order and free of nulls and floats."""
    return json.dumps(event, separators=(",", ":"), ensure_ascii=False)


# Probe events line subscribers up with the live edge of the stream: a
# subscriber has certainly subscribed once it received one.
PROBE_DID = "did:probe"
PROBE_COLLECTION = "probe.sync"
_probe_counter = iter(range(1, 1 << 62))


def probe():
    n = next(_probe_counter)
    return commit(PROBE_DID, PROBE_COLLECTION, rkey=f"p{n}", time_us=n)


def is_probe(text):
    return json.loads(text).get("did") == PROBE_DID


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
# Processes.

class Feed:
    """A running translator simulator listening on `path`, ready once it has
    said so: the build's tidewhirl-feed unless `binary` names another."""

    def __init__(self, path, args=(), binary=None):
        self.path = path
        binary = binary or tool_binary("tidewhirl-feed")
        self.process = subprocess.Popen([str(binary), "--socket", path, *map(str, args)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        ready, _, _ = select.select([self.process.stderr], [], [], 15)
        first = self.process.stderr.readline() if ready else ""
        if not first.startswith("tidewhirl-feed: listening on"):
            self.process.kill()  # never left running; its standard error then ends
            raise AssertionError(first + self.process.stderr.read())
        self.first_line = first

    def finish(self, timeout=10):
        """Waits for the exit; returns (status, the rest of standard error)."""
        err = self.process.stderr.read()
        check_sanitizers(err)
        return self.process.wait(timeout=timeout), err

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        return self.finish()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()


def rss_kib(pid):
    """Resident memory of process `pid` in KiB (VmRSS)."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


def listening_ports(pid):
    """TCP ports on which process `pid` listens."""
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        with contextlib.suppress(OSError):
            target = os.readlink(fd)
            if m := re.fullmatch(r"socket:\[(\d+)\]", target):
                inodes.add(m.group(1))
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(FileNotFoundError):
            for row in pathlib.Path(table).read_text().splitlines()[1:]:
                cols = row.split()
                if cols[3] == "0A" and cols[9] in inodes:
                    ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


# --------------------------------------------------------------------------
# Sequenced streams: each event carries its sequence number in `time_us`,
# so that a reader can tell gaps, repeats and reordering.

def seq_of(event):
    return event["time_us"]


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


SEQ_ACCOUNTS = tuple(f"did:twl:seq{i}" for i in range(6))
SEQ_COLLECTIONS = ("app.tide.feed.post", "app.tide.feed.like", "app.tide.graph.follow")


def seq_event(seq, text_size=0):
    """Event number `seq`: mostly commits spread over SEQ_ACCOUNTS and
    SEQ_COLLECTIONS, with identity and account events among them."""
    did = SEQ_ACCOUNTS[seq % len(SEQ_ACCOUNTS)]
    if seq % 11 == 0:
        return identity(did, time_us=seq, handle=f"h{seq}.test")
    if seq % 13 == 0:
        return account(did, time_us=seq, active=seq % 2 == 0)
    collection = SEQ_COLLECTIONS[seq // len(SEQ_ACCOUNTS) % len(SEQ_COLLECTIONS)]
    record = {"$type": collection, "n": seq}
    if text_size:
        record["text"] = "x" * text_size
    return commit(did, collection, rkey=f"s{seq}", time_us=seq, record=record)


def event_matches(event, collections=(), dids=()):
    """Which events a subscriber with these filters is to receive."""
    if dids and event["did"] not in dids:
        return False
    if not collections:
        return True
    return event["kind"] == "commit" and "commit" in event and event["commit"]["collection"] in collections


class Watchdog:
    """Asks /health and /metrics in turn from a thread of its own while a
    test does its worst; keeps the failures and the slowest answer."""

    def __init__(self, port, interval=0.1, timeout=10):
        self.port = port
        self.interval = interval
        self.timeout = timeout
        self.failures = []
        self.slowest = 0.0
        self.answers = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            for path, statuses in (("/health", (200, 503)), ("/metrics", (200,))):
                started = time.monotonic()
                try:
                    status = request(self.port, "GET", path, timeout=self.timeout).status
                    if status not in statuses:
                        self.failures.append(f"{path}: status {status}")
                except (OSError, http.client.HTTPException) as e:
                    self.failures.append(f"{path}: {type(e).__name__}: {e}")
                self.slowest = max(self.slowest, time.monotonic() - started)
                self.answers += 1
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(self.timeout + 5)
        return self
