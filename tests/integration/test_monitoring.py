# SPDX-License-Identifier: Apache-2.0
"""The operator's monitoring kit: the alert rules under their own promtool
tests, and every expression of the Grafana dashboard and of the alert rules
run by a real Prometheus against a running server fed by the simulator."""

import contextlib
import json
import pathlib
import re
import shutil
import signal
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest
import yaml

from events import commit
from metrics import metric
from processes import REPO, Feed, Server, built_with_dictionary, free_ports, short_tempdir, tool_binary, wait_until
from streams import overrun_count
from ws_clients import RawWs, WsClient

PROMETHEUS_DIR = REPO / "examples" / "prometheus"
DASHBOARD = REPO / "examples" / "grafana" / "tidewhirl.json"
MAX_SUBSCRIBERS = 4
FEED_RATE = 1000  # events per second
EVENT_TEXT = 4000  # bytes of text in each event


def promtool(*args, cwd=PROMETHEUS_DIR):
    if not shutil.which("promtool"):
        pytest.skip("promtool is not installed (Debian package prometheus)")
    return subprocess.run(["promtool", *args], cwd=cwd, capture_output=True, text=True, timeout=120)


def test_alert_rules_and_example_configuration_pass_promtool():
    for args in (["check", "rules", "alerts.yml"], ["check", "config", "prometheus.yml"],
                 ["test", "rules", "alerts_test.yml"]):
        done = promtool(*args)
        assert done.returncode == 0, f"promtool {' '.join(args)}:\n{done.stdout}{done.stderr}"
    assert "SUCCESS" in done.stdout


# --------------------------------------------------------------------------
# The expressions, as Grafana and Prometheus would send them.

def dashboard_queries(dashboard):
    """(title, expression, legend format) of every panel target."""
    for panel in dashboard["panels"]:
        for target in panel["targets"]:
            yield panel["title"], target["expr"], target.get("legendFormat", "")


def alert_rules():
    groups = yaml.safe_load((PROMETHEUS_DIR / "alerts.yml").read_text())["groups"]
    return [rule for group in groups for rule in group["rules"] if "alert" in rule]


def legend_labels(legend):
    return set(re.findall(r"\{\{\s*(\w+)\s*\}\}", legend))


def annotation_labels(rule):
    text = " ".join(rule.get("annotations", {}).values())
    return set(re.findall(r"\$labels\.(\w+)", text))


# Vector selectors of the server's families and of `up`, with their matchers.
SELECTOR = re.compile(r"\b(tidewhirl_server_\w+|up)\b(\{[^}]*\})?")
# A comparison with a number: an alert's threshold.
THRESHOLD = re.compile(r"(==|!=|>=|<=|>|<)\s*-?[0-9][0-9.]*")


def without_thresholds(expr):
    """The alert's expression with each comparison against a number made to
    keep every sample: the series it would fire on, whatever their values."""
    return THRESHOLD.sub("> -Inf", expr)


class Prometheus:
    """Debian's prometheus in the foreground, with its own data directory
    and port, scraping the server's metrics listener every second."""

    def __init__(self, workdir, metrics_port):
        self.port, = free_ports(1)
        self.target = f"127.0.0.1:{metrics_port}"
        config = workdir / "prometheus.yml"
        config.write_text(json.dumps({
            "global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
            "rule_files": [str(PROMETHEUS_DIR / "alerts.yml")],
            "scrape_configs": [{"job_name": "tidewhirl", "static_configs": [{"targets": [self.target]}]}],
        }))
        self.log = open(workdir / "prometheus.log", "w+")
        self.process = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={workdir / 'data'}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_until(self.ready, timeout=60, interval=0.2, what="Prometheus to be ready")
        except BaseException:
            self.stop()
            raise

    def ready(self):
        assert self.process.poll() is None, f"prometheus exited:\n{self.output()}"
        with contextlib.suppress(OSError):
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=2) as r:
                return r.status == 200
        return False

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                body = json.load(r)
        except urllib.error.HTTPError as e:  # a bad query answers 400 with the reason
            body = json.load(e)
        return body

    def query(self, expr):
        """The instant vector of `expr`; fails on any query error."""
        body = self.api("query", query=expr)
        assert body["status"] == "success", f"{expr}\n{body.get('errorType')}: {body.get('error')}"
        assert body["data"]["resultType"] == "vector", body
        return body["data"]["result"]

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


@pytest.fixture(scope="module")
def monitored_server():
    """A server fed by the simulator, with readers (one compressed), a
    stalled subscriber dropped for lag, one that went away (send_error) and
    one refused at capacity, scraped by Prometheus. Yields (server, prometheus)."""
    if not shutil.which("prometheus"):
        pytest.skip("prometheus is not installed (Debian package prometheus)")
    workdir = pathlib.Path(short_tempdir())
    # Large events, so that the socket buffers of a stalled subscriber hold
    # few of them and it falls behind the hub soon.
    events = workdir / "events.jsonl"
    events.write_text("".join(json.dumps(commit(f"did:tw:m{n}", "app.tidewhirl.feed.post", rkey=f"r{n}",
                                                record={"text": "x" * EVENT_TEXT})) + "\n" for n in range(16)))
    feed = Feed(str(workdir / "feed.sock"), ["--file", events, "--loop", "--rate", FEED_RATE, "--stamp-time"])
    tails, clients, prometheus = [], [], None
    try:
        with Server(ipc_path=feed.path, max_subscribers=MAX_SUBSCRIBERS) as server:
            server.wait_for("connected to translator")
            compress = ["--compress"] if built_with_dictionary() else []
            for extra in ([], compress):
                tails.append(subprocess.Popen(
                    [str(tool_binary("tidewhirl-tail")), "--port", str(server.ws_port), "-q", *extra],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_metric_at_least(server, "tidewhirl_server_subscribers_connected", 2)
            stalled = RawWs(server.ws_port, rcvbuf=4096)
            leaving = WsClient(server.ws_port)
            clients += [stalled, leaving]
            assert stalled.status == 101
            wait_metric_at_least(server, "tidewhirl_server_subscribers_connected", MAX_SUBSCRIBERS)
            refused = RawWs(server.ws_port)
            clients.append(refused)
            assert refused.status == 503
            leaving.close()
            wait_metric_at_least(server, 'tidewhirl_server_subscriber_dropouts_total{reason="send_error"}', 1)
            # A subscriber waiting for room is checked for lag once it takes
            # data again: stall past the hub's capacity, then read to the end.
            time.sleep(overrun_count(size=EVENT_TEXT) / FEED_RATE)
            with contextlib.suppress(EOFError):
                while True:
                    stalled.read_frame(timeout=30)
            wait_metric_at_least(server, 'tidewhirl_server_subscriber_dropouts_total{reason="lagged"}', 1)
            prometheus = Prometheus(workdir, server.metrics_port)
            # Enough successful scrapes for every rate to have samples in its
            # window (a scrape may time out on a busy machine).
            wait_until(lambda: len(prometheus.query(
                f'sum_over_time(up{{job="tidewhirl", instance="{prometheus.target}"}}[1m]) >= 5')) == 1,
                timeout=90, interval=0.5, what="five successful scrapes of the server")
            yield server, prometheus
            for tail in tails:
                tail.send_signal(signal.SIGINT)
                assert tail.wait(timeout=10) == 0
    finally:
        if prometheus:
            prometheus.stop()
        for client in clients:
            client.close()
        for tail in tails:
            if tail.poll() is None:
                tail.kill()
                tail.wait()
        feed.kill()
        shutil.rmtree(workdir, ignore_errors=True)


def wait_metric_at_least(server, series, least, timeout=30):
    wait_until(lambda: (metric(server.ws_port, series) or 0) >= least, timeout, what=f"{series} >= {least}")


def problems_with(prometheus, expr, labels):
    """What is wrong with `expr`: a query error, no data, a series without
    one of `labels`, or a selector in it that matches nothing."""
    problems = []
    body = prometheus.api("query", query=expr)
    if body["status"] != "success":
        return [f"query failed: {body.get('error')}"]
    result = body["data"]["result"]
    if not result:
        problems.append("no data")
    for series in result:
        if missing := labels - series["metric"].keys():
            problems.append(f"series {series['metric']} lacks {sorted(missing)}")
    for name, matchers in SELECTOR.findall(expr):
        selector = name + matchers
        if not prometheus.query(selector):
            problems.append(f"{selector} matches nothing")
    return problems


def substitute(expr, prometheus):
    """Grafana's variables as it would fill them for this server."""
    return expr.replace("$instance", prometheus.target).replace("$__rate_interval", "1m")


def test_dashboard_and_alert_expressions_return_the_servers_series(monitored_server):
    server, prometheus = monitored_server
    dashboard = json.loads(DASHBOARD.read_text())
    problems = {}

    queries = list(dashboard_queries(dashboard))
    assert {title for title, _, _ in queries} >= {
        "Translator link", "Connected subscribers", "Admissions by outcome", "Dropouts by reason",
        "Messages sent per second", "Bytes sent per second"}
    for title, expr, legend in queries:
        if found := problems_with(prometheus, substitute(expr, prometheus), legend_labels(legend)):
            problems[f"panel {title!r}: {expr}"] = found

    for variable in dashboard["templating"]["list"]:
        if variable["type"] != "query":
            continue
        selector, label = re.fullmatch(r"label_values\((.+),\s*(\w+)\)", variable["query"]["query"]).groups()
        values = {s["metric"].get(label) for s in prometheus.query(selector)}
        if prometheus.target not in values:
            problems[f"variable {variable['name']}"] = [f"{label} values {values} lack {prometheus.target}"]

    rules = alert_rules()
    assert {r["alert"] for r in rules} == {
        "TidewhirlInstanceDown", "TidewhirlTranslatorDown", "TidewhirlNoEventsSent", "TidewhirlSubscribersLagging",
        "TidewhirlSubscriberSendErrors", "TidewhirlAtCapacity"}
    for rule in rules:
        if found := problems_with(prometheus, without_thresholds(rule["expr"]), annotation_labels(rule) | {"job"}):
            problems[f"alert {rule['alert']}: {rule['expr']}"] = found

    # Prometheus evaluates the rules itself too: none may fail.
    groups = prometheus.api("rules")["data"]["groups"]
    for rule in (r for g in groups for r in g["rules"]):
        if rule["health"] != "ok":
            problems[f"rule {rule['name']} as loaded"] = [rule.get("lastError", rule["health"])]
    assert len([r for g in groups for r in g["rules"]]) == len(rules)

    assert not problems, json.dumps(problems, indent=2)


@pytest.mark.parametrize("expr, legend, fault", [
    ('sum by (reason) (rate(tidewhirl_server_subscriber_dropout_total[$__rate_interval]))', "{{reason}}",
     "matches nothing"),
    ('sum by (cause) (rate(tidewhirl_server_subscriber_dropouts_total[$__rate_interval]))', "{{reason}}",
     "lacks ['reason']"),
    ('sum by (compressed) (rate(tidewhirl_server_events_sent_total{compressed="yes"}[$__rate_interval]))',
     "{{compressed}}", "matches nothing"),
    ('sum by (outcome) (rate(tidewhirl_server_subscribers_total[$__rate_interval]', "{{outcome}}", "query failed"),
], ids=["misspelt_metric", "wrong_label", "wrong_label_value", "syntax_error"])
def test_the_check_catches_a_wrong_expression(monitored_server, expr, legend, fault):
    _, prometheus = monitored_server
    problems = problems_with(prometheus, substitute(expr, prometheus), legend_labels(legend))
    assert any(fault in p for p in problems), problems
