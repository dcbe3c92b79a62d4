#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Soak: many concurrent subscribers on a steady feed for a long while, with
the server's resident memory sampled throughout.

Starts the translator simulator and tidewhirl-server from a build directory
(a Release build is meant), takes the server's VmRSS with no subscriber,
connects the subscribers (raw sockets on one selector in a child process:
the handshake by hand, then everything read and thrown away), then samples
VmRSS and the server's metrics every few seconds for --duration seconds.

Reports the memory per subscriber ((RSS with N subscribers - RSS before) / N)
and the RSS curve after warm-up, and exits 1 when a subscriber was dropped or
the curve grew more than --max-growth percent after warm-up.

    tests/soak/run_soak.py --build-dir build/release --subscribers 10000 --duration 180
"""

import argparse
import base64
import json
import multiprocessing
import os
import pathlib
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", default=str(ROOT / "build" / "release"), help="build with the two programs")
    p.add_argument("--subscribers", type=int, default=10_000)
    p.add_argument("--duration", type=float, default=180, help="seconds of sampling once all are connected")
    p.add_argument("--warmup", type=float, default=30, help="seconds at the start of the duration left out of the curve")
    p.add_argument("--sample-every", type=float, default=5)
    p.add_argument("--rate", type=float, default=100, help="events per second from the simulator")
    p.add_argument("--filter-collection", default="fm.tuneshare.play",
                   help="collection named by the filtered share of subscribers (a rare one keeps the client light)")
    p.add_argument("--filtered-share", type=float, default=0.9)
    p.add_argument("--compressed-share", type=float, default=0.1)
    p.add_argument("--max-growth", type=float, default=10, help="allowed RSS growth after warm-up, percent")
    p.add_argument("--connect-timeout", type=float, default=300)
    return p.parse_args()


# --- the subscribers ----------------------------------------------------------

HANDSHAKE = ("GET /subscribe{query} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n")
MAX_HANDSHAKES = 200  # under the server's listen backlog of 128 plus what it accepts meanwhile


def subscriber_query(i, args):
    """Connection i's query: a deterministic mix of the three shares."""
    parts = []
    if (i * 7919) % 1000 < args.filtered_share * 1000:
        parts.append(f"wantedCollections={args.filter_collection}")
    if (i * 104729) % 1000 < args.compressed_share * 1000:
        parts.append("compress=true")
    return "?" + "&".join(parts) if parts else ""


def run_subscribers(port, count, args, status, stop):
    """Child process: opens `count` subscriptions, then reads and discards
    until `stop` is set; keeps `status` (a shared dict) current."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    pending = {}  # socket -> bytes of the answer so far
    counts = dict(streaming=0, refused=0, failed=0, ended=0, bytes=0)
    started = 0
    last_report = 0.0
    while True:
        while started < count and len(pending) < MAX_HANDSHAKES:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            key = base64.b64encode(os.urandom(16)).decode()
            request = HANDSHAKE.format(query=subscriber_query(started, args), key=key).encode()
            pending[s] = b""
            sel.register(s, selectors.EVENT_WRITE, request)
            started += 1
        for key, events in sel.select(timeout=0.2):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(key.data)
                    sel.modify(s, selectors.EVENT_READ, None)
                except OSError:
                    counts["failed"] += 1
                    pending.pop(s, None)
                    sel.unregister(s)
                    s.close()
                continue
            try:
                data = s.recv(1 << 16)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if s in pending:
                answer = pending[s] + data
                if not data or b"\r\n\r\n" in answer:
                    del pending[s]
                    if answer.startswith(b"HTTP/1.1 101"):
                        counts["streaming"] += 1
                        counts["bytes"] += len(answer.split(b"\r\n\r\n", 1)[1])
                        continue
                    counts["refused" if data else "failed"] += 1
                    sel.unregister(s)
                    s.close()
                else:
                    pending[s] = answer
                continue
            if data:
                counts["bytes"] += len(data)
            else:
                counts["ended"] += 1
                sel.unregister(s)
                s.close()
        if time.monotonic() - last_report > 0.5:
            status.update(counts, started=started)
            last_report = time.monotonic()
            if stop.is_set():
                return


# --- the server and the simulator --------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vm_rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def metrics(port):
    text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            values[series] = int(value)
    return values


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.1)


def healthy(port):
    try:
        return urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=5).status == 200
    except OSError:
        return False


def start_processes(args, workdir, fd_limit):
    build = pathlib.Path(args.build_dir)
    socket_path = str(workdir / "translator.sock")
    ws_port, metrics_port = free_port(), free_port()
    config = workdir / "server.toml"
    config.write_text(f'[server]\nipc_socket_path = "{socket_path}"\nws_bind = "127.0.0.1:{ws_port}"\n'
                      f"max_subscribers = {args.subscribers + 1000}\n\n"
                      f'[server.metrics]\nbind = "127.0.0.1:{metrics_port}"\n\n[logging]\nlevel = "info"\n'
                      'format = "json"\n')

    def raise_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, fd_limit))

    feed = subprocess.Popen([str(build / "tools" / "tidewhirl-feed"), "--socket", socket_path, "--rate",
                             str(args.rate)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(workdir / "feed.log", "w"))
    wait_until(lambda: os.path.exists(socket_path), 10, "the simulator's socket")
    server = subprocess.Popen([str(build / "server" / "tidewhirl-server"), "--config", str(config)],
                              stdin=subprocess.DEVNULL, stdout=open(workdir / "server.log", "w"),
                              stderr=subprocess.STDOUT, preexec_fn=raise_limit)
    return feed, server, ws_port, metrics_port


# --- the run -------------------------------------------------------------------

def summarize(samples, warmup_end, baseline, n):
    """Figures of the RSS curve: all samples and those after warm-up."""
    steady = [s for s in samples if s["t"] >= warmup_end] or samples[-1:]
    rss = [s["rss_kib"] for s in steady]
    xs = [s["t"] for s in steady]
    slope = 0.0
    if len(steady) > 1 and max(xs) > min(xs):
        mx, my = statistics.fmean(xs), statistics.fmean(rss)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, rss)) / sum((x - mx) ** 2 for x in xs) * 60
    first, last = rss[0], rss[-1]
    third = max(1, len(rss) // 3)
    early, late = statistics.median(rss[:third]), statistics.median(rss[-third:])
    return {
        "baseline_kib": baseline,
        "connected_kib": samples[0]["rss_kib"],
        "steady_first_kib": first, "steady_last_kib": last,
        "steady_min_kib": min(rss), "steady_max_kib": max(rss), "steady_median_kib": statistics.median(rss),
        # Median of the last third of the curve against that of the first.
        "steady_growth_pct": round(100.0 * (late - early) / early, 2),
        "slope_kib_per_min": round(slope, 1),
        "bytes_per_subscriber": round((statistics.median(rss) - baseline) * 1024 / n),
        "samples": len(samples), "steady_samples": len(steady),
    }


def main():
    args = parse_args()
    need = args.subscribers + 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < need:
        raise SystemExit(f"RLIMIT_NOFILE hard limit {hard} is below the {need} descriptors needed")
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="tw-soak-", dir="/tmp"))
    feed, server, ws_port, metrics_port = start_processes(args, workdir, need)
    child = None
    try:
        wait_until(lambda: healthy(ws_port), 30, "/health to answer 200")
        time.sleep(3)
        baseline = vm_rss_kib(server.pid)
        print(f"server pid {server.pid}, VmRSS {baseline} KiB with no subscriber; logs in {workdir}", flush=True)

        manager = multiprocessing.Manager()
        status, stop = manager.dict(), manager.Event()
        child = multiprocessing.Process(target=run_subscribers, args=(ws_port, args.subscribers, args, status, stop))
        child.start()
        started = time.monotonic()
        wait_until(lambda: status.get("streaming", 0) + status.get("refused", 0) + status.get("failed", 0)
                   >= args.subscribers, args.connect_timeout, "every subscription to be answered")
        print(f"{status['streaming']} subscribers streaming after {time.monotonic() - started:.1f} s "
              f"({status['refused']} refused, {status['failed']} failed)", flush=True)

        samples = []
        t0 = time.monotonic()
        while (t := time.monotonic() - t0) < args.duration:
            m = metrics(metrics_port)
            sample = {"t": round(t, 1), "rss_kib": vm_rss_kib(server.pid),
                      "connected": m.get("tidewhirl_server_subscribers_connected"),
                      "dropouts": sum(v for k, v in m.items() if k.startswith("tidewhirl_server_subscriber_dropouts")),
                      "events_sent": sum(v for k, v in m.items() if k.startswith("tidewhirl_server_events_sent")),
                      "client_ended": status.get("ended", 0), "client_bytes": status.get("bytes", 0)}
            samples.append(sample)
            print(json.dumps(sample), flush=True)
            if server.poll() is not None:
                raise SystemExit(f"the server exited with {server.returncode}")
            time.sleep(max(0.0, args.sample_every - (time.monotonic() - t0 - t)))

        n = status["streaming"]
        summary = summarize(samples, args.warmup, baseline, n)
        summary.update(subscribers=n, duration_s=args.duration, rate=args.rate,
                       dropouts=samples[-1]["dropouts"], client_ended=samples[-1]["client_ended"],
                       events_sent=samples[-1]["events_sent"] - samples[0]["events_sent"])
        print("summary " + json.dumps(summary), flush=True)
        ok = (n == args.subscribers and summary["dropouts"] == 0 and summary["client_ended"] == 0
              and summary["steady_growth_pct"] <= args.max_growth)
        print("PASS" if ok else "FAIL", flush=True)
        return 0 if ok else 1
    finally:
        if child is not None:
            stop.set()
            child.join(30)
            if child.is_alive():
                child.terminate()
        for proc, sig in ((server, signal.SIGINT), (feed, signal.SIGTERM)):
            if proc.poll() is None:
                proc.send_signal(sig)
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()


if __name__ == "__main__":
    sys.exit(main())
