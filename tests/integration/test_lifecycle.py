# SPDX-License-Identifier: Apache-2.0
"""Start line, SIGINT, a task that ends on its own, and exit statuses."""

import os
import socket
import subprocess

import pytest

from fake_translator import linked_server
from processes import Server, built_with_dictionary, run_server_binary, wait_until
from streams import sync
from ws_clients import RawWs


def test_start_line_then_sigint_exits_zero():
    server = Server().start()
    try:
        first = server.lines[0]
        assert first.matches("tidewhirl-server starting", level="INFO", target="tidewhirl_server")
        assert list(first.fields) == ["message", "ipc", "ws_bind", "dict_available"]
        assert first.fields["ipc"] == server.ipc_path
        assert first.fields["ws_bind"] == server.ws_bind
        assert first.fields["dict_available"] is built_with_dictionary()
    finally:
        rc = server.interrupt()
    assert rc == 0, server.stderr_text
    last = server.lines[-1]
    assert last.matches("SIGINT received, shutting down", level="INFO", target="tidewhirl_server")
    assert list(last.fields) == ["message"]
    assert not server.find("task exited with error") and not server.find("task returned Ok")


def test_sigint_drops_subscribers_without_close_frame_or_log_lines():
    with linked_server() as (server, link):
        client = RawWs(server.ws_port)
        sync(link, [client])
        server.wait_for("subscriber connected")
        assert server.interrupt() == 0, server.stderr_text
        opcodes = []
        try:
            while True:
                opcodes.append(client.read_frame(timeout=10)[1])
        except (EOFError, ConnectionResetError):
            pass
        finally:
            client.close()
        assert 0x8 not in opcodes, "a Close frame was sent at shutdown"
        assert server.lines[-1].message == "SIGINT received, shutting down", server.dump()
        assert not server.find("subscriber disconnected")


@pytest.fixture
def busy_port():
    """A port on which another socket is listening."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        yield s.getsockname()[1]


# listener whose address is set, its text ({busy} is a port already in use),
# the task that ends, its err, and whether err must match exactly.
BIND_FAILURES = [
    ("ws", "127.0.0.1:{busy}", "ws_server", "Address already in use", False),
    ("metrics", "127.0.0.1:{busy}", "metrics", "Address already in use", False),
    ("ws", "8080", "ws_server", "invalid socket address", True),
    ("ws", "", "ws_server", "invalid socket address", True),
    ("ws", "127.0.0.1:http", "ws_server", "invalid port value", True),
    ("ws", "localhost:65536", "ws_server", "invalid port value", True),
    ("metrics", "9002", "metrics", "invalid socket address", True),
    ("metrics", "localhost:-1", "metrics", "invalid port value", True),
    ("ws", "{unresolvable}:9000", "ws_server", "failed to lookup address information: {resolver_says}", True),
]

UNRESOLVABLE = "no-such-host.invalid"


def resolver_says(host):
    """The system resolver's own text for a failed lookup of `host`."""
    try:
        socket.getaddrinfo(host, 9000, type=socket.SOCK_STREAM)
    except socket.gaierror as e:
        return e.strerror
    pytest.fail(f"{host} resolves here")


@pytest.mark.parametrize("listener,text,task,err,exact", BIND_FAILURES)
def test_bind_failure_ends_the_process(busy_port, listener, text, task, err, exact):
    address = text.format(busy=busy_port, unresolvable=UNRESOLVABLE)
    if "{resolver_says}" in err:
        err = err.format(resolver_says=resolver_says(UNRESOLVABLE))
    options = {"ws_bind": address} if listener == "ws" else {"metrics_bind": address}
    server = Server(**options).start(wait_listening=False)
    try:
        rc = server.wait_exit(timeout=15)
    finally:
        server.close()
    assert rc == 0, server.stderr_text
    assert server.lines[0].message == "tidewhirl-server starting"
    outcomes = server.find("task exited with error")
    assert len(outcomes) == 1, server.dump()
    outcome = outcomes[0]
    assert outcome.matches(level="ERROR", target="tidewhirl_server", task=task), server.dump()
    assert list(outcome.fields) == ["message", "task", "err"]
    assert outcome.fields["err"] == err if exact else err in outcome.fields["err"], outcome.fields
    assert not server.find("SIGINT received, shutting down")
    silent = "WS server listening" if listener == "ws" else "metrics endpoint listening"
    assert not server.find(silent)


@pytest.mark.parametrize("args,env,status,stream,text", [
    ([], {}, 2, "stderr", "--config"),
    (["--version"], {}, 0, "stdout", "tidewhirl-server 0.1.0"),
    (["--config", "/nonexistent/a.toml"], {}, 1, "stderr", "Error: load config from /nonexistent/a.toml"),
    ([], {"TIDEWHIRL_CONFIG": "/nonexistent/b.toml"}, 1, "stderr", "Error: load config from /nonexistent/b.toml"),
])
def test_exit_status_before_the_tasks_start(args, env, status, stream, text):
    result = run_server_binary(*args, env=env, timeout=30)
    assert result.returncode == status, result
    assert text in getattr(result, stream)


def listen_backlog(port):
    """The backlog of the socket listening on port, as ss shows it (Send-Q);
    None while nothing listens there."""
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], check=True, capture_output=True, text=True).stdout
    fields = out.split()
    return int(fields[2]) if fields and fields[0] == "LISTEN" else None


def test_both_ports_listen_with_the_largest_backlog_the_host_allows():
    # A storm of reconnecting clients waits in the accept queue rather than
    # have its SYNs dropped: the backlog is all net.core.somaxconn allows,
    # also beyond SOMAXCONN.
    with open("/proc/sys/net/core/somaxconn") as f:
        allowed = int(f.read())
    server = Server().start()
    try:
        for port in (server.ws_port, server.metrics_port):
            wait_until(lambda: listen_backlog(port) is not None, timeout=10, what=f"a listener on {port}")
            assert listen_backlog(port) == allowed
    finally:
        assert server.interrupt() == 0, server.stderr_text


def fanout_threads(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm") as f:
            names.append(f.read().strip())
    return sorted(name for name in names if name.startswith("tw-worker"))


def test_one_fanout_thread_per_cpu_the_process_may_run_on():
    # Confined to fewer CPUs than the machine has (taskset, a cpuset, systemd's
    # CPUAffinity=), the server runs a fan-out thread per CPU it may use, not
    # per CPU of the machine.
    allowed = sorted(os.sched_getaffinity(0))
    confined = allowed[:2]
    server = Server(preexec_fn=lambda: os.sched_setaffinity(0, confined)).start()
    try:
        expected = [f"tw-worker-{i}" for i in range(len(confined))]
        wait_until(lambda: fanout_threads(server.proc.pid) == expected, timeout=10, what=f"fan-out threads {expected}")
    finally:
        assert server.interrupt() == 0, server.stderr_text
