# SPDX-License-Identifier: Apache-2.0
"""Several server instances behind a real balancer, driven from outside.

Instance is one server fed by its own Translator, whose Publisher writes
numbered events that name the instance; Balancer runs HAProxy or nginx in
the foreground from the example configuration, rendered with test ports;
Crowd holds many WebSocket subscribers on one asyncio loop, each of which
reconnects as a client library would and keeps what it received, one
segment per connection.
"""

import asyncio
import base64
import contextlib
import hashlib
import json
import pathlib
import random
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import threading

import websockets
import zstandard

from events import SEQ_COLLECTIONS, commit, dictionary, event_matches, seq_of, subscribe_query
from fake_translator import Translator
from metrics import CONNECTED, parse_metrics, scrape
from processes import REPO, Server, free_ports, listening_ports, short_tempdir, wait_until
from streams import Publisher, first_difference
from ws_clients import RawWs, get, handshake_request, websocket_key

# The instances' addresses in the proxy examples.
EXAMPLE_ADDRESSES = ("192.0.2.11:8080", "192.0.2.12:8080")

REJECTED = 'tidewhirl_server_subscribers_total{outcome="rejected_capacity"}'


# --------------------------------------------------------------------------
# Instances.

class Instance:
    """A server, its translator and (with a rate) a publisher of numbered
    events, all of whose `did` is the instance's own: a subscriber can tell
    from any message where it landed."""

    def __init__(self, name, rate=0, **server_options):
        self.name = name
        self.did = f"did:twl:{name}"
        self.translator = Translator()
        self.server = Server(ipc_path=self.translator.path, **server_options).start()
        self.link = self.translator.accept()
        self.server.wait_for("connected to translator")
        wait_until(lambda: self.health() == 200, what=f"{name} /health to answer 200")
        self.publisher = Publisher(self.link, self.event, rate) if rate else None

    @property
    def port(self):
        return self.server.ws_port

    def event(self, seq):
        collection = SEQ_COLLECTIONS[seq % len(SEQ_COLLECTIONS)]
        return commit(self.did, collection, rkey=f"s{seq}", time_us=seq, record={"$type": collection, "n": seq})

    def published(self):
        return list(self.publisher.sent) if self.publisher else []

    def health(self):
        return get(self.port, "/health").status

    def metrics(self):
        """This instance's own /metrics, scraped directly on its metrics listener."""
        return parse_metrics(scrape(self.server.metrics_port))

    def connected(self):
        return self.metrics().get(CONNECTED, 0)

    def stop_translator(self):
        """The translator goes away for good: the publisher stops, the socket
        is unlinked and the link closed."""
        if self.publisher:
            self.publisher.stop()
        self.translator.close()
        self.link.close()

    def close(self):
        self.stop_translator()
        return self.server


@contextlib.contextmanager
def instances(*specs):
    """Starts one Instance per (name, rate, server options) and checks at the
    end that each server shut down cleanly."""
    started = []
    try:
        for name, rate, options in specs:
            started.append(Instance(name, rate, **options))
        yield started
    except BaseException:
        for instance in started:
            with contextlib.suppress(Exception):
                instance.close().close()
        raise
    for instance in started:
        instance.close().check_clean_exit()


# --------------------------------------------------------------------------
# Balancers.

def substitute(text, pattern, replacement, count=1):
    """re.sub that insists on `count` matches: a changed example must fail
    the rendering loudly rather than leave a documentation address in."""
    result, n = re.subn(pattern, replacement, text, flags=re.MULTILINE)
    assert n == count, f"{pattern!r} matched {n} times in the example, expected {count}"
    return result


class Balancer:
    """A balancer process in the foreground, its output in a log file, ended
    by its PID."""

    def __init__(self, argv, workdir, port):
        self.workdir = workdir
        self.port = port
        self.log_path = workdir / "balancer.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        try:
            wait_until(lambda: self._listening(), timeout=15, what=f"{argv[0]} to listen on {port}")
        except BaseException:
            self.stop()
            raise

    def _listening(self):
        assert self.proc.poll() is None, f"exited with {self.proc.returncode}:\n{self.log()}"
        return self.port in listening_ports(self.proc.pid)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def haproxy_maxconn():
    """HAProxy wants a descriptor limit of about twice maxconn and refuses to
    start below it; a test may not raise the hard limit."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return None if hard == resource.RLIM_INFINITY else (hard - 100) // 2


class TestCertificate:
    """A throw-away certificate authority and a certificate it signed for
    127.0.0.1, made with openssl in `workdir`: `pem` holds the certificate
    and its key (HAProxy's crt file), `ca` the authority's certificate (what
    clients trust), `spki` the base64 SHA-256 of the certificate's public key
    (what Chromium is told to accept)."""

    def __init__(self, workdir):
        def openssl(*args, data=None):
            return subprocess.run(["openssl", *map(str, args)], input=data, capture_output=True, check=True).stdout

        self.ca = workdir / "ca.pem"
        ca_key, key, csr, cert = (workdir / n for n in ("ca.key", "server.key", "server.csr", "server.crt"))
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", self.ca, "-days", 1,
                "-subj", "/CN=tidewhirl test CA")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
        extensions = workdir / "server.ext"
        extensions.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                "-days", 1, "-extfile", extensions)
        self.pem = workdir / "haproxy.pem"
        self.pem.write_bytes(cert.read_bytes() + key.read_bytes())
        public_key = openssl("pkey", "-in", key, "-pubout", "-outform", "DER")
        self.spki = base64.b64encode(hashlib.sha256(public_key).digest()).decode()

    def client_context(self):
        return ssl.create_default_context(cafile=str(self.ca))


def example_client_limits():
    """The example's per-address limits: (connections at once, new
    connections in 10 s)."""
    text = (REPO / "examples" / "haproxy.cfg").read_text()
    at_once = re.search(r"\{ sc0_conn_cur gt (\d+) \}", text).group(1)
    per_10s = re.search(r"\{ sc0_conn_rate gt (\d+) \}", text).group(1)
    return int(at_once), int(per_10s)


def render_haproxy(front_port, backend_ports, stats_socket, certificate, client_limits=None):
    """The example with test addresses and the test certificate; with
    `client_limits` (at once, per 10 s) in place of the example's own."""
    text = (REPO / "examples" / "haproxy.cfg").read_text()
    text = substitute(text, r"^(\s*bind) :443 ssl crt \S+ ", rf"\1 127.0.0.1:{front_port} ssl crt {certificate.pem} ")
    if client_limits:
        for name, limit in zip(("sc0_conn_cur", "sc0_conn_rate"), client_limits, strict=True):
            text = substitute(text, rf"\{{ {name} gt \d+ \}}", f"{{ {name} gt {limit} }}")
    for address, port in zip(EXAMPLE_ADDRESSES, backend_ports, strict=True):
        text = substitute(text, rf"^(\s*server tw\d) {re.escape(address)}$", rf"\1 127.0.0.1:{port}")
    limit = haproxy_maxconn()
    if limit is not None:
        maxconn = int(re.search(r"^\s*maxconn (\d+)$", text, re.MULTILINE).group(1))
        if maxconn > limit:
            text = substitute(text, r"^(\s*maxconn) \d+$", rf"\g<1> {limit}")
    # The runtime API, to see what the health checks decided.
    return substitute(text, r"^global$", f"global\n    stats socket {stats_socket} level admin")


@contextlib.contextmanager
def balancer_workdir():
    """A directory for a balancer's files, removed if it cannot start."""
    workdir = pathlib.Path(short_tempdir())
    try:
        yield workdir
    except BaseException:
        shutil.rmtree(workdir, ignore_errors=True)
        raise


class HAProxy(Balancer):
    """HAProxy from the example, ending TLS with a test certificate: `tls` is
    a client context that trusts it."""

    def __init__(self, backends, client_limits=None):
        with balancer_workdir() as workdir:
            (port,) = free_ports(1)
            self.stats_socket = workdir / "admin.sock"
            self.certificate = TestCertificate(workdir)
            self.tls = self.certificate.client_context()
            config = workdir / "haproxy.cfg"
            config.write_text(render_haproxy(port, [b.port for b in backends], self.stats_socket, self.certificate,
                                             client_limits))
            subprocess.run(["haproxy", "-c", "-q", "-f", str(config)], check=True)
            super().__init__(["haproxy", "-db", "-f", str(config)], workdir, port)

    def command(self, line):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(str(self.stats_socket))
            s.sendall(line.encode() + b"\n")
            chunks = []
            while chunk := s.recv(65536):
                chunks.append(chunk)
        return b"".join(chunks).decode()

    def servers(self):
        """Server name -> its row of `show stat` (status, check_status, scur, ...)."""
        header, *rows = [l for l in self.command("show stat").splitlines() if l]
        names = header.lstrip("# ").split(",")
        table = [dict(zip(names, row.split(","))) for row in rows]
        return {r["svname"]: r for r in table if r["pxname"] == "tidewhirl" and r["svname"] != "BACKEND"}

    def status(self, server):
        return self.servers()[server]["status"]

    def wait_checked(self, timeout=15):
        """Waits until every server has passed a health check."""
        def checked():
            # The runtime API's socket may appear a moment after the listener.
            with contextlib.suppress(FileNotFoundError, ConnectionRefusedError):
                return all(r["status"] == "UP" and r["check_status"] == "L7OK" for r in self.servers().values())

        wait_until(checked, timeout, what="health checks to pass")


def render_nginx(front_port, backend_ports, workdir):
    text = (REPO / "examples" / "nginx.conf").read_text()
    text = substitute(text, r"^(\s*listen) 80;$", rf"\1 127.0.0.1:{front_port};")
    for address, port in zip(EXAMPLE_ADDRESSES, backend_ports, strict=True):
        text = substitute(text, rf"^(\s*server) {re.escape(address)}( .*)?;$", rf"\1 127.0.0.1:{port}\2;")
    site = workdir / "tidewhirl.conf"
    site.write_text(text)
    temp = "\n".join(f"    {kind}_temp_path {workdir / kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    # One process in the foreground that never changes user: the test owns it
    # by PID, and its files stay in the test's directory.
    return (f"daemon off;\nmaster_process off;\npid {workdir / 'nginx.pid'};\n"
            f"error_log {workdir / 'error.log'} info;\n"
            "events { worker_connections 1024; }\n"
            f"http {{\n    access_log {workdir / 'access.log'};\n{temp}\n    include {site};\n}}\n")


class Nginx(Balancer):
    def __init__(self, backends):
        with balancer_workdir() as workdir:
            (port,) = free_ports(1)
            config = workdir / "nginx.conf"
            config.write_text(render_nginx(port, [b.port for b in backends], workdir))
            argv = ["nginx", "-p", str(workdir), "-e", str(workdir / "error.log"), "-c", str(config)]
            subprocess.run([*argv, "-t", "-q"], check=True)
            super().__init__(argv, workdir, port)

    def log(self):
        error_log = self.workdir / "error.log"
        return super().log() + (error_log.read_text(errors="replace") if error_log.exists() else "")


# --------------------------------------------------------------------------
# Subscribers.

# Headers of an upgrade request for http.client, which reads a refusal whole.
UPGRADE = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
           "Sec-WebSocket-Key": websocket_key()}

# The largest upgrade request the server takes, headers included.
MAX_REQUEST = 65536


def upgrade_of_size(port, total, tls=None):
    """A RawWs whose upgrade request is exactly `total` bytes, its wantedDids
    list padded out."""
    key = websocket_key()
    query = "wantedDids=did:twl:tw1,did:twl:tw2,did:twl:pad"
    query += "x" * (total - len(handshake_request(query, key)))
    assert len(handshake_request(query, key)) == total
    return RawWs(port, query, key=key, tls=tls)


def open_until_refused(port, limit=20, tls=None):
    """Opens subscribers one at a time until one is refused: (the refusal's
    status, the clients that got through, still open)."""
    held = []
    for _ in range(limit):
        client = RawWs(port, tls=tls)
        if client.status != 101:
            client.close()
            return client.status, held
        held.append(client)
    raise AssertionError(f"{limit} more subscribers taken")


class Segment:
    """What one connection received: the instance (by `did`) and the
    sequence numbers, in arrival order; `ending` is None while it is open."""

    def __init__(self):
        self.did = None
        self.seqs = []
        self.ending = None
        self.opcodes = set()


class Subscriber:
    def __init__(self, crowd, collections=(), dids=(), compress=False, reconnect=False):
        self.crowd = crowd
        self.collections = collections
        self.dids = dids
        self.compress = compress
        self.reconnect = reconnect
        scheme = "wss" if crowd.tls else "ws"
        self.url = f"{scheme}://127.0.0.1:{crowd.port}/subscribe?{subscribe_query(collections, dids, compress)}"
        self.segments = []
        self.refusals = []  # statuses of refused upgrades, names of failed attempts
        self.stopping = False
        self._decompressor = zstandard.ZstdDecompressor(dict_data=dictionary())

    @property
    def current(self):
        return self.segments[-1] if self.segments else None

    def live(self):
        """The open segment, once it has received something."""
        segment = self.current
        return segment if segment and segment.ending is None and segment.seqs else None

    def _decode(self, data):
        if isinstance(data, bytes):
            obj = self._decompressor.decompressobj()
            text = obj.decompress(data)
            assert obj.eof and not obj.unused_data, "a binary message is not exactly one zstd frame"
            return json.loads(text), 0x2
        return json.loads(data), 0x1

    async def connect_once(self):
        """One connection: True once it was upgraded and has ended."""
        try:
            ws = await websockets.connect(self.url, ping_interval=None, max_size=None, close_timeout=1,
                                          open_timeout=15, ssl=self.crowd.tls)
        except websockets.InvalidStatusCode as e:
            self.refusals.append(e.status_code)
            return False
        segment = Segment()
        self.segments.append(segment)
        try:
            async for data in ws:
                event, opcode = self._decode(data)
                if segment.did is None:
                    segment.did = event["did"]
                assert event["did"] == segment.did, f"{event['did']} on a stream from {segment.did}"
                segment.opcodes.add(opcode)
                segment.seqs.append(seq_of(event))
            segment.ending = f"closed {ws.close_code}"
        except websockets.ConnectionClosed as e:
            segment.ending = f"closed {e.code}"
        finally:
            await ws.close()
        return True

    async def run(self):
        backoff = 0.1
        while not self.stopping:
            try:
                upgraded = await self.connect_once()
            except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake) as e:
                self.refusals.append(type(e).__name__)
                upgraded = False
            if not self.reconnect or self.stopping:
                return
            # Jittered, growing back-off, reset once a connection got through.
            backoff = 0.1 if upgraded else min(backoff * 2, 2.0)
            await asyncio.sleep(backoff * random.uniform(0.5, 1.5))

    def expected(self, segment, published):
        """The matching events of `published` from the segment's first one on."""
        if not segment.seqs:
            return []
        first = segment.seqs[0]
        return [seq_of(e) for e in published
                if seq_of(e) >= first and event_matches(e, self.collections, self.dids)]


class Crowd:
    """Subscribers on one asyncio loop in a thread of its own; over TLS with
    an ssl.SSLContext `tls`."""

    def __init__(self, port, tls=None):
        self.port = port
        self.tls = tls
        self.subscribers = []
        self.loop = asyncio.new_event_loop()
        self._tasks = []
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self._thread.start()

    def add(self, kinds, reconnect=False):
        """Starts one subscriber per entry of `kinds` (keyword arguments of
        Subscriber), at most 50 handshakes at a time; returns them."""
        started = [Subscriber(self, reconnect=reconnect, **kind) for kind in kinds]

        async def start_all():
            gate = asyncio.Semaphore(50)

            async def start(subscriber):
                async with gate:
                    task = asyncio.create_task(subscriber.run())
                    # Hold the gate until this one is upgraded or refused.
                    while not subscriber.segments and not subscriber.refusals and not task.done():
                        await asyncio.sleep(0.01)
                    return task

            return await asyncio.gather(*(start(s) for s in started))

        self._tasks += asyncio.run_coroutine_threadsafe(start_all(), self.loop).result(60)
        self.subscribers += started
        return started

    def wait(self, predicate, timeout=20, what="subscribers"):
        wait_until(lambda: predicate(self.subscribers), timeout, interval=0.05, what=what)

    def close(self):
        async def stop():
            for s in self.subscribers:
                s.stopping = True
            for task in self._tasks:
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)

        with contextlib.suppress(Exception):
            asyncio.run_coroutine_threadsafe(stop(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def check_segment(subscriber, segment, published, complete):
    """The segment holds the matching events from its first one on, in order,
    none missing or repeated: all of them (`complete`) or a prefix."""
    expected = subscriber.expected(segment, published)
    got = segment.seqs
    if not complete:
        expected = expected[:len(got)]
    assert got == expected, f"{subscriber.url}: {first_difference(got, expected)}"
    assert segment.opcodes == {0x2 if subscriber.compress else 0x1}, segment.opcodes


def wait_caught_up(crowd, by_did, timeout=30):
    """Waits until every live segment holds the last matching event its
    instance published (the publishers have stopped)."""
    def caught_up(subscribers):
        for s in subscribers:
            segment = s.live()
            if segment is None:
                continue
            expected = s.expected(segment, by_did[segment.did])
            if expected and segment.seqs[-1] != expected[-1] and expected[-1] not in segment.seqs:
                return False
        return True

    crowd.wait(caught_up, timeout, "every subscriber to receive the last event of its instance")
