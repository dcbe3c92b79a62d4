# SPDX-License-Identifier: Apache-2.0
"""The built tidewhirl-server and the tools beside it, as processes: finding
the binaries, their environment and configuration, starting and stopping
them and reading their log lines; free ports, temporary directories and
waiting by polling with a deadline.

ServerProcess runs the binary with any arguments and collects its output;
Server gives it a temporary TOML file and free ports; Feed runs the
translator simulator.
"""

import atexit
import contextlib
import dataclasses
import json
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]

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
# Configuration.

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


# --------------------------------------------------------------------------
# Log lines.

# Log targets of the server's parts, and the environment that has it log
# at DEBUG.
IPC = "tidewhirl_server::ipc_client"
WS = "tidewhirl_server::ws_server"
DEBUG_ENV = {"TIDEWHIRL_LOG": "debug"}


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


# --------------------------------------------------------------------------
# The server.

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
# Other processes.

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
