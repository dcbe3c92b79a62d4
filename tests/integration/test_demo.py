"""The demo command, run headless against the build under test."""

import json
import os
import pathlib
import subprocess

from server_harness import build_dir, free_ports, short_tempdir

REPO = pathlib.Path(__file__).resolve().parents[2]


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
