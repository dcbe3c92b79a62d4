# SPDX-License-Identifier: Apache-2.0
"""The Debian package: built by CPack from a Release build, installed on
this machine with dpkg -i, its installed server run with the installed
configuration against the installed simulator, then removed (the conffile
stays) and purged.

Needs root, and TIDEWHIRL_PACKAGE_BUILD_DIR naming a configured build
directory (scripts/test sets up build/package)."""

import contextlib
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import time

import pytest

from processes import REPO, Feed, free_ports, short_tempdir, wait_until
from test_readme_snippets import SnippetRun
from ws_clients import get

PACKAGE = "tidewhirl-server"
CONFFILE = pathlib.Path("/etc/tidewhirl/tidewhirl.toml")
UNIT = pathlib.Path("/lib/systemd/system/tidewhirl.service")
PROGRAMS = [pathlib.Path("/usr/bin") / name for name in ("tidewhirl-server", "tidewhirl-feed", "tidewhirl-tail")]
DICTIONARY = pathlib.Path("/usr/share/tidewhirl/events.dict")
DOC = pathlib.Path("/usr/share/doc/tidewhirl-server")


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(tidewhirl-server VERSION ([0-9.]+)", text).group(1)


def run(*args, timeout=120, check=True):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    if check:
        assert done.returncode == 0, f"{' '.join(map(str, args))} exited {done.returncode}:\n{done.stdout}{done.stderr}"
    return done


def dpkg(*args):
    """dpkg, waiting while another job holds its lock."""
    deadline = time.monotonic() + 600
    while True:
        done = run("dpkg", *args, check=False)
        if done.returncode == 0 or "lock" not in done.stderr or time.monotonic() > deadline:
            return done
        time.sleep(2)


def package_status():
    done = run("dpkg-query", "-W", "-f=${Status}", PACKAGE, check=False)
    return "not-installed" if done.returncode != 0 or done.stdout.endswith("not-installed") else done.stdout


def installed_servers():
    """PIDs of processes running the installed server."""
    pids = []
    for proc in pathlib.Path("/proc").iterdir():
        with contextlib.suppress(OSError):
            if proc.name.isdigit() and os.readlink(proc / "exe") == str(PROGRAMS[0]):
                pids.append(int(proc.name))
    return pids


@pytest.fixture(scope="module")
def package():
    """The .deb built by cpack in TIDEWHIRL_PACKAGE_BUILD_DIR."""
    build = os.environ.get("TIDEWHIRL_PACKAGE_BUILD_DIR")
    if not build:
        pytest.skip("TIDEWHIRL_PACKAGE_BUILD_DIR is not set (scripts/test sets it to build/package)")
    build = pathlib.Path(build)
    for old in build.glob("*.deb"):
        old.unlink()
    done = subprocess.run(["cpack", "-G", "DEB"], cwd=build, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    debs = list(build.glob("*.deb"))
    assert len(debs) == 1, (debs, done.stdout)
    return debs[0]


@pytest.fixture(scope="module")
def installed(package):
    """Installs the package for the module's tests; purges it afterwards,
    whatever happened."""
    if os.geteuid() != 0:
        pytest.skip("installing a package with dpkg -i needs root")
    if package_status() != "not-installed":
        pytest.skip(f"{PACKAGE} is already installed here ({package_status()}); the test would replace it")
    try:
        done = dpkg("-i", package)
        assert done.returncode == 0, done.stdout + done.stderr
        yield package
    finally:
        dpkg("--purge", PACKAGE)
        for pid in installed_servers():
            os.kill(pid, signal.SIGKILL)


def test_package_metadata_and_contents(package):
    fields = run("dpkg-deb", "-f", package, "Package", "Version", "Architecture", "Depends").stdout
    assert f"Package: {PACKAGE}\n" in fields
    assert f"Version: {project_version()}-1\n" in fields
    depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
    # Found by dpkg-shlibdeps from the programs' shared libraries.
    for library in ("libc6", "libstdc++6", "libzstd1"):
        assert re.search(rf"\b{re.escape(library)} \(>=", depends), depends

    files = {line.split()[-1].lstrip(".") for line in run("dpkg-deb", "-c", package).stdout.splitlines()}
    expected = {*map(str, PROGRAMS), str(DICTIONARY), str(UNIT), str(CONFFILE), f"{DOC}/README.md", f"{DOC}/copyright",
                f"{DOC}/LICENSE", f"{DOC}/examples/tidewhirl.toml", f"{DOC}/examples/prometheus/alerts.yml",
                f"{DOC}/examples/grafana/tidewhirl.json"}
    assert expected <= files, sorted(expected - files)
    assert not any(f.startswith("/usr/local") or "/tests/" in f or "bench" in f for f in files), sorted(files)

    assert run("dpkg-deb", "-I", package, "conffiles").stdout.split() == [str(CONFFILE)]
    # No maintainer scripts: installing must not enable or start anything.
    control = run("dpkg-deb", "-I", package).stdout
    assert not re.search(r"\b(preinst|postinst|prerm|postrm)\b", control), control


# The unit runs the server as a dynamic user: a user and group of its own,
# no supplementary groups. An unused ID of systemd's dynamic range stands in.
DYNAMIC_ID = 61184
AS_DYNAMIC_USER = ["setpriv", f"--reuid={DYNAMIC_ID}", f"--regid={DYNAMIC_ID}", "--clear-groups"]


def readme_feed_arguments(socket_path):
    """The simulator's arguments in the README's package route, after its
    socket path."""
    readme = (REPO / "README.md").read_text()
    line = re.search(r"^    sudo tidewhirl-feed --socket (\S+) (.*) &$", readme, re.M)
    assert line and line.group(1) == socket_path, "the README's package route names another socket"
    return shlex.split(line.group(2))


def test_installed_server_runs_with_installed_configuration(installed):
    assert installed_servers() == [], "installing the package started a server"
    for program in PROGRAMS:
        assert os.access(program, os.X_OK), program
    assert run(PROGRAMS[0], "--version").stdout == f"tidewhirl-server {project_version()}\n"
    assert DICTIONARY.read_bytes() == (REPO / "server" / "assets" / "events.dict").read_bytes()
    unit = UNIT.read_text()
    assert f"ExecStart={PROGRAMS[0]} --config {CONFFILE}\n" in unit
    assert "/usr/local" not in unit

    # The installed configuration, with only its two listen addresses moved
    # to free ports so that nothing else on this machine is in the way.
    config = CONFFILE.read_text()
    socket_path = re.search(r'^ipc_socket_path = "(.*)"$', config, re.M).group(1)
    assert socket_path == "/run/tidewhirl/translator.sock"
    ws_port, metrics_port = free_ports(2)
    moved = re.sub(r'^ws_bind = ".*"$', f'ws_bind = "127.0.0.1:{ws_port}"', config, count=1, flags=re.M)
    moved = re.sub(r'^bind = ".*"$', f'bind = "127.0.0.1:{metrics_port}"', moved, count=1, flags=re.M)
    changed = [line for line in moved.splitlines() if line not in config.splitlines()]
    assert len(changed) == 2, changed

    # Readable by the service's user, as /etc/tidewhirl is.
    config_dir = pathlib.Path(short_tempdir())
    config_dir.chmod(0o755)
    config_path = config_dir / "tidewhirl.toml"
    config_path.write_text(moved)
    config_path.chmod(0o644)

    socket_dir = pathlib.Path(socket_path).parent
    made_dir = not socket_dir.exists()
    socket_dir.mkdir(mode=0o755, parents=True, exist_ok=True)
    feed = server = None
    try:
        feed = Feed(socket_path, readme_feed_arguments(socket_path), binary=PROGRAMS[1])
        server = subprocess.Popen([*AS_DYNAMIC_USER, PROGRAMS[0], "--config", config_path], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  env={**{k: v for k, v in os.environ.items() if not k.startswith("TIDEWHIRL_")},
                                       "NO_COLOR": "1"})

        def healthy():
            assert server.poll() is None, f"the server exited {server.returncode}:\n{server.stdout.read().decode()}"
            with contextlib.suppress(OSError):
                return get(ws_port, "/health").status == 200
            return False

        wait_until(healthy, timeout=30, what="/health to answer 200")
        assert get(metrics_port, "/metrics").text.endswith("tidewhirl_server_translator_connected 1\n")
        tail = run(PROGRAMS[2], "--port", ws_port, "--compress", "--count", 3, timeout=30)
        assert len(tail.stdout.splitlines()) == 3 and tail.stdout.startswith('{"did":"'), tail.stdout
        # The README's Python and Node.js clients, with the dictionary where
        # the package put it: their default path.
        for kind in ("python", "node"):
            client = SnippetRun(kind, f"ws://127.0.0.1:{ws_port}/subscribe?compress=true", dictionary=None)
            try:
                printed = [client.next(timeout=30) for _ in range(3)]
            finally:
                client.stop()
            assert all(re.fullmatch(r"(commit|identity|account) did:\S+", line) for line in printed), (kind, printed)

        server.send_signal(signal.SIGINT)
        assert server.wait(timeout=15) == 0
        log = server.stdout.read().decode()
        assert f"tidewhirl-server starting ipc={socket_path} ws_bind=127.0.0.1:{ws_port}" in log, log
        assert "connected to translator" in log and "SIGINT received, shutting down" in log, log
    finally:
        if server and server.poll() is None:
            server.kill()
            server.wait()
        if feed:
            feed.kill()
        if made_dir:
            shutil.rmtree(socket_dir, ignore_errors=True)


def test_remove_keeps_the_conffile_and_purge_clears_it(installed):
    CONFFILE.write_text(CONFFILE.read_text() + "# edited by the operator\n")
    done = dpkg("-r", PACKAGE)
    assert done.returncode == 0, done.stdout + done.stderr
    assert package_status() == "deinstall ok config-files"
    for path in (*PROGRAMS, DICTIONARY, UNIT, DOC):
        assert not path.exists(), f"{path} is left after dpkg -r"
    assert CONFFILE.read_text().endswith("# edited by the operator\n")

    done = dpkg("--purge", PACKAGE)
    assert done.returncode == 0, done.stdout + done.stderr
    assert package_status() == "not-installed"
    assert not CONFFILE.exists() and not CONFFILE.parent.exists()
