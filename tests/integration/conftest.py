"""Shared fixtures for driving the built tidewhirl-server binary."""

import os
import pathlib
import signal
import subprocess
import threading
import time

import pytest

# Variables the server reads; tests start from an environment without them.
SERVER_VARIABLES = ("TIDEWHIRL_CONFIG", "TIDEWHIRL_LOG", "NO_COLOR")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes long wall time; runs only with TIDEWHIRL_SLOW_TESTS=1")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("TIDEWHIRL_SLOW_TESTS") == "1":
        return
    skip = pytest.mark.skip(reason="long wall time; set TIDEWHIRL_SLOW_TESTS=1 to run")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def build_dir():
    path = os.environ.get("TIDEWHIRL_BUILD_DIR")
    if not path:
        pytest.skip("TIDEWHIRL_BUILD_DIR is not set")
    return pathlib.Path(path)


@pytest.fixture(scope="session")
def server_binary(build_dir):
    path = build_dir / "server" / "tidewhirl-server"
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return path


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


@pytest.fixture
def write_config(tmp_path):
    """write_config(text_or_bytes, name="config.toml") -> path in tmp_path."""

    def write(content, name="config.toml"):
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return path

    return write


@pytest.fixture
def run_server(server_binary, tmp_path):
    """Runs the binary to completion: run_server(*args, env=None, cwd=tmp_path,
    timeout=10) -> CompletedProcess with text stdout and stderr."""

    def run(*args, env=None, cwd=None, timeout=10):
        return subprocess.run([str(server_binary), *map(str, args)], env=server_env(env), cwd=cwd or tmp_path,
                              capture_output=True, text=True, errors="replace", timeout=timeout,
                              stdin=subprocess.DEVNULL)

    return run


class RunningServer:
    """A server process whose output is collected as it comes."""

    def __init__(self, args, env, cwd):
        self.process = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._pump, args=(s, b), daemon=True)
                         for s, b in ((self.process.stdout, self._out), (self.process.stderr, self._err))]
        for reader in self._readers:
            reader.start()

    def _pump(self, stream, buffer):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self._lock:
                buffer.extend(chunk)

    @property
    def stdout(self):
        with self._lock:
            return self._out.decode(errors="replace")

    @property
    def stderr(self):
        with self._lock:
            return self._err.decode(errors="replace")

    def wait_for_output(self, text, timeout=10):
        """Waits until `text` appears on standard output; returns that output."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.stdout
            if text in out:
                return out
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        out = self.stdout
        if text not in out:
            raise AssertionError(f"{text!r} not on stdout (exit {self.process.poll()}):\n{out}\nstderr:\n{self.stderr}")
        return out

    def interrupt(self, timeout=10):
        """Sends SIGINT unless the process has ended; returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        status = self.process.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout=5)
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def start_server(server_binary, tmp_path):
    """start_server(*args, env=None, cwd=tmp_path) -> RunningServer; killed at teardown."""
    started = []

    def start(*args, env=None, cwd=None):
        server = RunningServer([str(server_binary), *map(str, args)], server_env(env), cwd or tmp_path)
        started.append(server)
        return server

    yield start
    for server in started:
        server.kill()
