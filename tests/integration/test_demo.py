# SPDX-License-Identifier: Apache-2.0
"""The demo command, run headless against the build under test."""

import json
import os
import pathlib
import socket
import subprocess
import time

import pytest

from processes import REPO, build_dir, free_ports, short_tempdir


def test_demo_shows_live_events_and_stops_everything(tmp_path):
    ws_port, metrics_port = free_ports(2)
    socket_dir = short_tempdir()
    config = tmp_path / "demo.toml"
    config.write_text(
        "[server]\n"
        f'ipc_socket_path = "{socket_dir}/translator.sock"\n'
        f'ws_bind = "127.0.0.1:{ws_port}"\n'
        "[server.metrics]\n"
        f'bind = "127.0.0.1:{metrics_port}"\n'
    )
    env = dict(os.environ, TIDEWHIRL_DEMO_CONFIG=str(config), TIDEWHIRL_DEMO_BUILD_DIR=str(build_dir()), NO_COLOR="1")
    done = subprocess.run(
        [str(REPO / "scripts" / "demo"), "--headless", "2"],
        cwd=REPO, env=env, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    events = [json.loads(line) for line in done.stdout.splitlines() if line.startswith('{"did":')]
    assert len(events) == 5
    assert all(isinstance(e["time_us"], int) and e["kind"] in ("commit", "identity", "account") for e in events)
    assert f"ws://127.0.0.1:{ws_port}/subscribe" in done.stdout
    assert f"http://127.0.0.1:{metrics_port}/metrics" in done.stdout
    assert "demo: stopped" in done.stdout
    # Nothing it started is left listening.
    assert not pathlib.Path(f"{socket_dir}/translator.sock").exists()


def run_demo(config, timeout=60):
    env = dict(os.environ, TIDEWHIRL_DEMO_CONFIG=str(config), TIDEWHIRL_DEMO_BUILD_DIR=str(build_dir()), NO_COLOR="1")
    return subprocess.run([str(REPO / "scripts" / "demo"), "--headless", "30"], cwd=REPO, env=env,
                          capture_output=True, text=True, timeout=timeout)


def demo_config(tmp_path, ws_bind, metrics_bind):
    config = tmp_path / "demo.toml"
    config.write_text(f'[server]\nipc_socket_path = "{short_tempdir()}/translator.sock"\nws_bind = "{ws_bind}"\n'
                      f'[server.metrics]\nbind = "{metrics_bind}"\n')
    return config


@pytest.mark.parametrize("taken", ["ws_bind", "metrics"])
def test_demo_names_a_port_in_use_before_starting_anything(tmp_path, taken):
    # A listener that accepts connections into its backlog and never answers.
    with socket.socket() as squatter:
        squatter.bind(("127.0.0.1", 0))
        squatter.listen(8)
        busy = f"127.0.0.1:{squatter.getsockname()[1]}"
        free, = free_ports(1)
        ws_bind, metrics_bind = (busy, f"127.0.0.1:{free}") if taken == "ws_bind" else (f"127.0.0.1:{free}", busy)
        started = time.monotonic()
        done = run_demo(demo_config(tmp_path, ws_bind, metrics_bind))
    assert done.returncode == 1
    assert f"demo: {busy} (from {tmp_path / 'demo.toml'}) is already in use by another program" in done.stderr
    assert "tidewhirl-server starting" not in done.stdout
    assert time.monotonic() - started < 15


def test_demo_reports_a_server_that_exited(tmp_path):
    ws_port, = free_ports(1)
    # The metrics address cannot be resolved: the server ends right after start.
    done = run_demo(demo_config(tmp_path, f"127.0.0.1:{ws_port}", "no-such-host.invalid:9002"))
    assert done.returncode == 1
    assert "demo: tidewhirl-server exited (status 0); its messages are above" in done.stderr
    assert 'task exited with error task="metrics"' in done.stdout
    assert done.stdout.rstrip().endswith("demo: stopped")
