# SPDX-License-Identifier: Apache-2.0
"""pytest hooks and fixtures over processes, which finds, sets up and
starts the binaries."""

import os

import pytest

import processes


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
    return processes.build_dir()


@pytest.fixture
def write_config(tmp_path):
    """write_config(text_or_bytes, name="config.toml") -> path in tmp_path."""

    def write(content, name="config.toml"):
        path = tmp_path / name
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return path

    return write


@pytest.fixture
def run_server(tmp_path):
    """Runs the binary to completion in tmp_path: run_server(*args, env=None,
    cwd=tmp_path, timeout=10) -> CompletedProcess with text stdout and stderr."""

    def run(*args, env=None, cwd=None, timeout=10):
        return processes.run_server_binary(*args, env=env, cwd=cwd or tmp_path, timeout=timeout)

    return run


@pytest.fixture
def start_server(tmp_path):
    """start_server(*args, env=None, cwd=tmp_path) -> ServerProcess; killed at teardown."""
    started = []

    def start(*args, env=None, cwd=None):
        server = processes.ServerProcess(args, env=env, cwd=cwd or tmp_path)
        started.append(server)
        return server

    yield start
    for server in started:
        server.kill()
