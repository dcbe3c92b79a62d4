# SPDX-License-Identifier: Apache-2.0
"""Command line, configuration loading and logging set-up, observed on the
real binary: exit status, standard error and the start line."""

import json
import re
import textwrap
import time

import pytest

MINIMAL = '[server]\nipc_socket_path = "translator.sock"\nws_bind = "127.0.0.1:0"\n'
# Keeps the metrics listener off its fixed default port where a case allows.
QUIET_METRICS = '[server.metrics]\nbind = "127.0.0.1:0"\n'
START_LINE = "tidewhirl-server starting"


def report(path, *cause_lines):
    return "Error: load config from {}\n\nCaused by:\n{}".format(
        path, "".join(f"    {line}\n" if line else "\n" for line in cause_lines))


def run_until_started(start_server, *args, env=None, expect_start=True):
    """Starts the server, waits for the start line (or a moment when none is
    expected), then interrupts it. Returns (status, stdout, stderr)."""
    server = start_server(*args, env=env)
    if expect_start:
        server.wait_for_output(START_LINE)
    # SIGINT ends the process with its default effect until the supervisor
    # waits, shortly after the start line.
    time.sleep(0.5)
    status = server.interrupt()
    return status, server.stdout, server.stderr


# --- Command line ----------------------------------------------------------


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_names_the_option_its_value_and_variable(run_server, flag):
    result = run_server(flag)
    assert result.returncode == 0
    assert result.stderr == ""
    for text in ("tidewhirl server", "tidewhirl-server", "--config", "<CONFIG>", "TIDEWHIRL_CONFIG", "--version"):
        assert text in result.stdout


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version(run_server, flag):
    result = run_server(flag)
    assert (result.returncode, result.stdout, result.stderr) == (0, "tidewhirl-server 0.1.0\n", "")


@pytest.mark.parametrize("args", [
    [],
    ["--bogus", "--config", "bad.toml"],
    ["--config", "bad.toml", "--config", "other.toml"],
    ["--config"],
    ["--config", "bad.toml", "positional"],
    ["-c", "bad.toml"],
], ids=["no_option", "unknown_option", "repeated_option", "missing_value", "positional", "short_form"])
def test_usage_errors_exit_2_before_reading_anything(run_server, write_config, args):
    # Every file the command line could name is broken: reading one would
    # end with status 1 and a load report instead.
    for name in ("bad.toml", "other.toml", "config.toml", "positional"):
        write_config("not toml at all [", name)
    result = run_server(*args)
    assert result.returncode == 2, result.stderr
    assert result.stdout == ""
    assert result.stderr.startswith("error: ")
    assert "Usage: tidewhirl-server" in result.stderr
    assert "load config" not in result.stderr


@pytest.mark.parametrize("args, hint", [
    (["--conf", "x.toml"], True),
    (["-c", "x.toml"], True),
    (["--config-file", "x.toml"], True),
    (["--bogus", "--config", "x.toml"], False),
])
def test_a_mistyped_config_option_gets_a_hint(run_server, args, hint):
    result = run_server(*args)
    assert result.returncode == 2
    assert ("tip: the configuration file is given with --config <CONFIG>" in result.stderr) == hint, result.stderr


def test_missing_option_falls_back_to_variable(run_server, write_config):
    write_config("[server]\n", "env.toml")
    result = run_server(env={"TIDEWHIRL_CONFIG": "env.toml"})
    assert result.returncode == 1
    assert result.stderr.startswith("Error: load config from env.toml\n")


def test_unknown_option_with_variable_set_is_still_a_usage_error(run_server, write_config):
    write_config("[server]\n", "env.toml")
    result = run_server("--bogus", env={"TIDEWHIRL_CONFIG": "env.toml"})
    assert result.returncode == 2
    assert "load config" not in result.stderr


def test_command_line_wins_over_variable(run_server, start_server, write_config):
    write_config("[server]\n", "env.toml")
    good = write_config(MINIMAL + QUIET_METRICS, "cli.toml")
    result = run_server("--config", "missing.toml", env={"TIDEWHIRL_CONFIG": "env.toml"})
    assert result.returncode == 1
    assert result.stderr.startswith("Error: load config from missing.toml\n")

    status, out, err = run_until_started(start_server, "--config", good, env={"TIDEWHIRL_CONFIG": "env.toml"})
    assert status == 0, err
    assert "Error" not in err


# --- Load failures -----------------------------------------------------------


def test_report_shape(run_server, write_config):
    write_config('[server]\nipc_socket_path = "/tmp/t.sock"\nmax_subscribers = "100"\nws_bind = "x"\n', "bad.toml")
    result = run_server("--config", "bad.toml")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == textwrap.dedent("""\
        Error: load config from bad.toml

        Caused by:
            TOML parse error at line 3, column 19
              |
            3 | max_subscribers = "100"
              |                   ^^^^^
            invalid type: string "100", expected u64
        """)


FAULTS = {
    "negative_number": (
        MINIMAL + "max_subscribers = -1\n",
        ["TOML parse error at line 4, column 19", "  |", "4 | max_subscribers = -1", "  |                   ^^",
         "invalid value: integer `-1`, expected u64"]),
    "buffer_over_limit": (
        MINIMAL + "per_subscriber_buffer = 2000000\n",
        ["TOML parse error at line 4, column 25", "  |", "4 | per_subscriber_buffer = 2000000",
         "  |                         ^^^^^^^", "invalid value: integer `2000000`, expected at most 1048576"]),
    "missing_server": (
        '[metrics]\nbind = "127.0.0.1:1"\n',
        ["TOML parse error at line 1, column 1", "  |", "1 | [metrics]", "  | ^", "missing field `server`"]),
    "missing_both_fields": (
        "[server]\nmax_subscribers = 5\n",
        ["TOML parse error at line 1, column 1", "  |", "1 | [server]", "  | ^^^^^^^^",
         "missing field `ipc_socket_path`"]),
    "missing_ws_bind": (
        '[server]\nipc_socket_path = "a"\n',
        ["TOML parse error at line 1, column 1", "  |", "1 | [server]", "  | ^^^^^^^^", "missing field `ws_bind`"]),
    "duplicate_key": (
        MINIMAL + 'ws_bind = "127.0.0.1:1"\n',
        ["TOML parse error at line 4, column 1", "  |", '4 | ws_bind = "127.0.0.1:1"', "  | ^^^^^^^",
         "duplicate key `ws_bind` in table `server`"]),
    "byte_order_mark_keeps_columns": (
        b"\xef\xbb\xbf" + (MINIMAL + "max_subscribers = true\n").encode(),
        ["TOML parse error at line 4, column 19", "  |", "4 | max_subscribers = true", "  |                   ^^^^",
         "invalid type: boolean `true`, expected u64"]),
}


@pytest.mark.parametrize("name", FAULTS)
def test_mapping_faults_exit_1_with_report(run_server, write_config, name):
    text, cause = FAULTS[name]
    write_config(text)
    result = run_server("--config", "config.toml")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == report("config.toml", *cause)


def test_read_failures_name_the_system_error(run_server, write_config, tmp_path):
    write_config(b'[server]\nipc_socket_path = "\xff"\n', "latin1.toml")
    (tmp_path / "dir.toml").mkdir()
    cases = {
        "absent.toml": "No such file or directory",
        "dir.toml": "Is a directory",
        "latin1.toml": "invalid UTF-8 sequence at byte offset 28",
    }
    for name, cause in cases.items():
        result = run_server("--config", name)
        assert (result.returncode, result.stderr) == (1, report(name, cause)), name


# --- Accepted files ------------------------------------------------------------


ACCEPTED = {
    "minimal_with_defaults": MINIMAL,
    "empty_metrics_table": MINIMAL + "[server.metrics]\n",
    "top_level_metrics_ignored": MINIMAL + QUIET_METRICS + "[metrics]\nbind = 5\n",
    "unknown_keys_unchecked": (
        'extra = [1, "two"]\n' + MINIMAL + 'extra = 1\nMax_Subscribers = "x"\n' + QUIET_METRICS
        + 'port = "x"\n[other]\nlevel = 3\n[logging]\ncolour = 1\n'),
    "inline_metrics_table": MINIMAL + 'metrics = { bind = "127.0.0.1:0" }\n',
    "zero_buffer": MINIMAL + QUIET_METRICS.replace("[server.metrics]\n", "per_subscriber_buffer = 0\n[server.metrics]\n"),
    "byte_order_mark": b"\xef\xbb\xbf" + (MINIMAL + QUIET_METRICS).encode(),
}


@pytest.mark.parametrize("name", ACCEPTED)
def test_accepted_files_start_the_server(start_server, write_config, name):
    write_config(ACCEPTED[name])
    status, out, err = run_until_started(start_server, "--config", "config.toml", env={"NO_COLOR": "1"})
    assert status == 0, err
    assert "Error" not in err
    start = next(line for line in out.splitlines() if START_LINE in line)
    assert re.fullmatch(r"\S+Z  INFO tidewhirl_server: tidewhirl-server starting ipc=translator\.sock "
                        r"ws_bind=127\.0\.0\.1:0 dict_available=(true|false)", start), start


# --- Logging set-up ----------------------------------------------------------


def config_with_logging(level="info", format_="pretty"):
    return MINIMAL + QUIET_METRICS + f'[logging]\nlevel = "{level}"\nformat = "{format_}"\n'


def test_default_text_lines_are_coloured_even_into_a_pipe(start_server, write_config):
    write_config(MINIMAL + QUIET_METRICS)
    status, out, _ = run_until_started(start_server, "--config", "config.toml")
    assert status == 0
    assert "\x1b[" in out


@pytest.mark.parametrize("no_color,coloured", [("1", False), ("", True)])
def test_no_color_decides_colour(start_server, write_config, no_color, coloured):
    write_config(MINIMAL + QUIET_METRICS)
    status, out, _ = run_until_started(start_server, "--config", "config.toml", env={"NO_COLOR": no_color})
    assert status == 0
    assert ("\x1b[" in out) == coloured


def test_json_start_line(start_server, write_config):
    write_config(config_with_logging(format_="json"))
    status, out, _ = run_until_started(start_server, "--config", "config.toml")
    assert status == 0
    assert "\x1b" not in out
    line = next(line for line in out.splitlines() if START_LINE in line)
    event = json.loads(line)
    assert list(event) == ["timestamp", "level", "fields", "target"]
    assert list(event["fields"]) == ["message", "ipc", "ws_bind", "dict_available"]
    assert event["level"] == "INFO" and event["target"] == "tidewhirl_server"
    assert event["fields"]["ipc"] == "translator.sock" and isinstance(event["fields"]["dict_available"], bool)


def test_invalid_level_entry_warns_and_keeps_the_rest(start_server, write_config):
    write_config(config_with_logging(level="info,tidewhirl_server=loud"))
    status, out, err = run_until_started(start_server, "--config", "config.toml")
    assert status == 0
    assert err.startswith("ignoring `tidewhirl_server=loud`: ")
    assert err.count("\n") == 1
    assert START_LINE in out


@pytest.mark.parametrize("override,level,started", [
    ("info", "error", True),
    ("tidewhirl_server=loud", "info", True),
    ("", "info", False),
    ("warn", "info", False),
])
def test_override_variable(start_server, write_config, override, level, started):
    write_config(config_with_logging(level=level))
    status, out, err = run_until_started(start_server, "--config", "config.toml", env={"TIDEWHIRL_LOG": override},
                                         expect_start=started)
    assert status == 0
    assert err == ""
    assert (START_LINE in out) == started
    if override == "":
        assert out == ""
