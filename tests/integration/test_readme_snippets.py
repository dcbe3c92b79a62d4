# SPDX-License-Identifier: Apache-2.0
"""The client snippets of the README, run exactly as printed against the
built server, plain and compressed: Python with websockets, Node.js with ws
and the WebAssembly zstd decoder, and a page in headless Chromium. A snippet
that drifts from what the server sends, or that these tests do not know how
to run, fails here."""

import contextlib
import http.server
import json
import os
import pathlib
import queue
import re
import signal
import subprocess
import threading
import time
import urllib.parse

import pytest

from events import DICTIONARY, PROBE_DID, commit, identity, probe
from fake_translator import linked_server
from processes import REPO, free_ports, short_tempdir
from test_real_clients import CLIENTS_DIR, NODE_MODULES, node_modules  # noqa: F401 (a fixture)

README = REPO / "README.md"
KINDS = ["python", "node", "browser"]


def readme_snippets():
    """(language, code) of every fenced Python and JavaScript block."""
    return re.findall(r"^```(python|js)\n(.*?)^```$", README.read_text(), re.M | re.S)


def snippet_kind(language, code):
    if language == "python":
        return "python"
    if 'from "ws"' in code:
        return "node"
    if "location.search" in code:
        return "browser"
    return None


def snippet(kind):
    (code,) = [code for language, code in readme_snippets() if snippet_kind(language, code) == kind]
    return code


def test_every_client_snippet_is_one_these_tests_run():
    assert sorted(snippet_kind(*s) for s in readme_snippets()) == sorted(KINDS)


def import_map():
    """The import map of the example page, which the browser snippet names."""
    page = (REPO / "examples" / "browser" / "index.html").read_text()
    return re.search(r'<script type="importmap">.*?</script>', page, re.S).group(0)


class _SnippetPage(http.server.SimpleHTTPRequestHandler):
    """A page holding the browser snippet as its module script, with the
    decoder's files and events.dict beside it."""

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path != "/":
            return super().do_GET()
        body = (f'<!doctype html>\n<meta charset="utf-8">\n{import_map()}\n'
                f'<script type="module">\n{snippet("browser")}</script>\n').encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def translate_path(self, path):
        path = urllib.parse.unquote(urllib.parse.urlsplit(path).path)
        if path.startswith("/node_modules/"):
            return str(NODE_MODULES / path[len("/node_modules/"):])
        return str(DICTIONARY) if path == "/events.dict" else "/nonexistent"

    def log_message(self, *_):
        pass


@pytest.fixture(scope="module")
def page_server(node_modules):
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", free_ports(1)[0]), _SnippetPage)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}/"
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture(scope="module")
def server():
    with linked_server() as (srv, link):
        yield srv, link


def default_sigint():
    """Ctrl-C as at a terminal, whatever the test process had: a child
    inherits an ignored or blocked SIGINT, and the test process does block
    it at moments."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


class SnippetRun:
    """One snippet in a process of its own (its own process group, which
    holds Chromium too); its printed lines in a queue. The dictionary is the
    source tree's unless `dictionary` names another, or is None."""

    def __init__(self, kind, url, page_url=None, dictionary=DICTIONARY):
        workdir = pathlib.Path(short_tempdir())
        env = {**os.environ, "TIDEWHIRL_URL": url, "TMPDIR": str(workdir), "NODE_PATH": str(NODE_MODULES)}
        # Without a dictionary named, the snippet's own default applies.
        env.pop("TIDEWHIRL_DICT", None)
        if dictionary:
            env["TIDEWHIRL_DICT"] = str(dictionary)
        if kind == "python":
            (workdir / "client.py").write_text(snippet(kind))
            args = ["/usr/bin/python3", str(workdir / "client.py")]
        elif kind == "node":
            # An ES module finds its packages in a node_modules folder beside it.
            (workdir / "node_modules").symlink_to(NODE_MODULES)
            (workdir / "client.mjs").write_text(snippet(kind))
            args = ["node", str(workdir / "client.mjs")]
        else:
            args = ["node", str(CLIENTS_DIR / "console_client.js"), f"{page_url}?{urllib.parse.urlencode({'server': url})}"]
        self.kind = kind
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, start_new_session=True, text=True, preexec_fn=default_sigint)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if self.kind == "browser":
                message = json.loads(line)
                line = message.get("text") or f"page error: {message.get('error')}"
            self.lines.put(line)
        self.lines.put(None)

    def next(self, timeout):
        line = self.lines.get(timeout=timeout)
        if line is None:
            self.proc.wait(10)
            raise AssertionError(f"{self.kind} snippet ended ({self.proc.returncode}): {self.proc.stderr.read()}")
        assert not line.startswith("page error:"), line
        return line

    def interrupt(self):
        """Ctrl-C; returns how long the snippet took to end."""
        started = time.monotonic()
        os.kill(self.proc.pid, signal.SIGINT)
        self.proc.wait(10)
        return time.monotonic() - started

    def stop(self):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)


def wait_subscribed(run, link, timeout=60):
    """Sends probes until the snippet prints one: it is then subscribed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        link.send(probe())
        with contextlib.suppress(queue.Empty):
            if run.next(timeout=0.5) == f"commit {PROBE_DID}":
                return
    raise TimeoutError(f"the {run.kind} snippet printed no event within {timeout} s")


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "compressed"])
@pytest.mark.parametrize("kind", KINDS)
def test_snippet_prints_every_event_and_stops_at_once(server, page_server, kind, compress):
    srv, link = server
    url = f"ws://127.0.0.1:{srv.ws_port}/subscribe" + ("?compress=true" if compress else "")
    run = SnippetRun(kind, url, page_server)
    try:
        wait_subscribed(run, link)
        events = [commit("did:tw:alice", "app.tidewhirl.feed.post"), identity("did:tw:bob"),
                  commit("did:tw:carol", "app.tidewhirl.feed.like", record={"text": "ü" * 3000})]
        link.send(*events, identity("did:tw:end"))
        printed = []
        while (line := run.next(timeout=10)) != "identity did:tw:end":
            if line != f"commit {PROBE_DID}":
                printed.append(line)
        assert printed == ["commit did:tw:alice", "identity did:tw:bob", "commit did:tw:carol"]
        if kind != "browser":
            assert run.interrupt() < 3
    finally:
        run.stop()
