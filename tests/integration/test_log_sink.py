# SPDX-License-Identifier: Apache-2.0
"""Standard output as a pipe that nobody reads (a stuck log shipper): the
server must go on serving, drop and count log lines instead of waiting, say
how many it dropped once the pipe drains, and stop promptly on SIGINT."""

import contextlib
import fcntl
import json
import os
import re
import select
import shutil
import signal
import subprocess
import termios
import threading
import time

from events import commit
from fake_translator import Translator, frame
from processes import Server, check_sanitizers, parse_log_line, server_binary, server_env, wait_until
from streams import sync
from ws_clients import WsClient, health_ok, request

DROPPED = re.compile(r"(\d+) log lines dropped")
GARBAGE = frame(b"{")  # not an event: one ERROR line each
FLOOD_DID = "did:flood"


def pipe_queued(fd):
    buf = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, buf)
    return int.from_bytes(buf, "little")


def pipe_capacity(fd):
    return fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)


class Flood:
    """Sends batches of undecodable frames, each batch followed by one valid
    event, about a hundred times a second, until stopped."""

    def __init__(self, link, batch=200):
        self.link = link
        self.batch = batch
        self.garbage_sent = 0
        self.events_sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        with contextlib.suppress(OSError):
            while not self._stop.is_set():
                event = commit(FLOOD_DID, "app.flood", rkey=f"e{self.events_sent + 1}", time_us=self.events_sent + 1)
                self.link.send_raw(GARBAGE * self.batch + frame(event))
                self.garbage_sent += self.batch
                self.events_sent += 1
                time.sleep(0.01)

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        assert not self._thread.is_alive(), "the server stopped reading the translator"


class PipeReader:
    """Reads the server's standard output while started; keeps whole lines."""

    def __init__(self, fd):
        self.fd = fd
        self.data = bytearray()
        self.closed = False
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            if select.select([self.fd], [], [], 0.05)[0]:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    self.closed = True
                    return
                self.data.extend(chunk)

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(5)

    def lines(self):
        text = bytes(self.data).decode()
        complete, _, rest = text.rpartition("\n")
        assert not self.closed or rest == "", f"partial last line {rest!r}"
        return [parse_log_line(raw, 0) for raw in complete.split("\n") if raw] if complete else []


def decode_errors(lines):
    return sum(line.matches("failed to deserialise event from IPC", level="ERROR") for line in lines)


def dropped_counts(lines):
    return [int(m.group(1)) for line in lines if line.level == "WARN" and line.target == "tidewhirl_server"
            and (m := DROPPED.fullmatch(line.message or ""))]


def wait_pipe_full(fd, flood):
    """Waits until the pipe takes no more while lines go on being logged."""
    def stuck():
        queued, sent = pipe_queued(fd), flood.garbage_sent
        time.sleep(0.3)
        return queued > pipe_capacity(fd) // 2 and pipe_queued(fd) == queued and flood.garbage_sent > sent

    wait_until(stuck, timeout=15, what="the log pipe to fill")


def test_unread_stdout_never_stalls_the_server():
    peer = Translator()
    srv = Server(ipc_path=peer.path)  # the configuration and ports only; started here
    read_end, write_end = os.pipe()
    stderr = open(srv.workdir / "stderr", "w+")
    proc = subprocess.Popen([str(server_binary()), "--config", str(srv.config_path)], env=server_env(srv.env),
                            stdin=subprocess.DEVNULL, stdout=write_end, stderr=stderr)
    os.close(write_end)
    out = PipeReader(read_end)
    client = None
    try:
        link = peer.accept()
        wait_until(lambda: health_ok(srv.ws_port), what="/health to answer 200")
        client = WsClient(srv.ws_port)
        sync(link, [client])

        flood = Flood(link)
        wait_pipe_full(read_end, flood)

        for _ in range(5):
            started = time.monotonic()
            assert request(srv.ws_port, "GET", "/health", timeout=2).status == 200
            assert time.monotonic() - started < 0.1
        seen_before = flood.events_sent
        wait_until(lambda: json.loads(client.next(timeout=2).text)["time_us"] > seen_before + 10, timeout=10,
                   what="the subscriber to receive events logged while the pipe is full")
        flood.stop()

        # The pipe drains: every decode failure was either written or counted.
        out.start()
        link.wait_drained()
        wait_until(lambda: sum(dropped_counts(out.lines())) + decode_errors(out.lines()) == flood.garbage_sent,
                   timeout=15, what="written and dropped lines to add up to the frames sent")
        assert dropped_counts(out.lines()), "no line counts the dropped ones"
        assert all(n > 0 for n in dropped_counts(out.lines()))

        # Stuck again, and SIGINT.
        out.stop()
        flood = Flood(link)
        wait_pipe_full(read_end, flood)
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=5) == 0
        assert time.monotonic() - started < 1.0
        flood.stop()

        out.start()
        wait_until(lambda: out.closed, what="the end of the log pipe")
        out.stop()
        assert all(line.level for line in out.lines()), "a line that is not whole JSON"
        stderr.seek(0)
        check_sanitizers(stderr.read())
    finally:
        if client is not None:
            client.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        out.stop()
        os.close(read_end)
        stderr.close()
        peer.close()
        shutil.rmtree(srv.workdir, ignore_errors=True)
