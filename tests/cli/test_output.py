"""The output writer: JSON documents and readable tables, and a reader that goes away."""

from __future__ import annotations

import io
import json
import os
import signal
import subprocess
import sys

import pytest
from support.command_line import console_script, local_registry
from support.console_script import run_console_script
from tide_loom_cli.enums import OutputFormat
from tide_loom_cli.models import (
    BrowserCreateResult,
    BrowserItem,
    BrowserListResult,
    ErrorResponse,
    ImportProfileResult,
    ProfileItem,
    ProfileListResult,
)
from tide_loom_cli.output import CommandOutputWriter


def _item(**fields):
    base = dict(id="b1", name="shop", type="stealth", source="local", desc="line 1\nline 2")
    return BrowserItem(**(base | fields))


LISTING = BrowserListResult(
    browsers=[_item(proxy_type=0, dynamic_proxy="us"), _item(id="b22", name="mail")], total=2
)
ERROR = ErrorResponse(error="no key", error_code=5002, error_name="CLI_AUTH_REQUIRED")


@pytest.mark.parametrize("output_format", [OutputFormat.JSON, "json", None])
@pytest.mark.parametrize("response", [LISTING, ERROR])
def test_json_is_one_document_on_stdout(capsys, output_format, response):
    CommandOutputWriter(output_format=output_format).write_response(response)
    out, err = capsys.readouterr()
    assert json.loads(out) == response.model_dump(mode="json")
    assert err == ""


def test_table_lists_rows_with_the_columns_that_have_values(capsys):
    CommandOutputWriter(output_format="table").write_response(LISTING)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "total: 2"
    header, first, second = lines[2:]
    assert header.split() == ["ID", "NAME", "TYPE", "PROXY", "DESC"]
    assert first == "b1   shop  stealth  us     line 1\\nline 2"
    assert second == "b22  mail  stealth  -      line 1\\nline 2"


def test_table_titles_several_lists_and_marks_empty_ones(capsys):
    result = ProfileListResult(
        local_profiles=[
            ProfileItem(profile_id="p1", profile_name="Default", source_type="local", path="/x")
        ],
        managed_profiles=[],
        total=1,
    )
    CommandOutputWriter(output_format=OutputFormat.TABLE).write_response(result)
    assert capsys.readouterr().out.splitlines() == [
        "total: 1",
        "",
        "local_profiles:",
        "PROFILE_ID  PROFILE_NAME  PATH",
        "p1          Default       /x",
        "",
        "managed_profiles:",
        "(none)",
    ]


def test_table_shows_plain_fields_and_lists_of_text(capsys):
    CommandOutputWriter(output_format="table").write_response(
        ImportProfileResult(channel="stable", cookies_count=3, warnings=["a", "b"])
    )
    out = capsys.readouterr().out
    assert "channel: stable" in out and "warnings: a, b" in out
    CommandOutputWriter(output_format="table").write_response(
        BrowserCreateResult(id="b1", name="n", type="chrome")
    )
    assert "imported_cookies" not in capsys.readouterr().out  # unset fields are left out


def test_table_errors_and_warnings_go_to_stderr(capsys):
    writer = CommandOutputWriter(output_format="table")
    writer.write_response(ERROR)
    writer.write_warning("restart needed")
    out, err = capsys.readouterr()
    assert out == ""
    assert err.splitlines() == ["Error: no key [CLI_AUTH_REQUIRED]", "Warning: restart needed"]


def test_json_warning_is_a_json_line_on_stderr(capsys):
    CommandOutputWriter(output_format="json").write_warning('say "hi"')
    out, err = capsys.readouterr()
    assert out == "" and json.loads(err) == {"warning": 'say "hi"'}


def test_unknown_format_is_refused():
    with pytest.raises(ValueError):
        CommandOutputWriter(output_format="xml")


@pytest.mark.parametrize(
    "response",
    [
        LISTING,
        BrowserListResult(browsers=[], total=0),
        _item(name='naïve \u2028 \x01 "quoted" \\ tab\t', session_names=["s1", "s2"]),
        _item(proxy_type=1, custom_proxy="http://u:pa55@proxy.example:8080"),
        ErrorResponse(error="é", error_code=1, error_data={"ratio": 1e-05, "n": [float("inf")]}),
        ProfileListResult(local_profiles=[], managed_profiles=[], total=0),
    ],
)
def test_json_documents_are_written_as_the_standard_encoder_indents_them(capsys, response):
    CommandOutputWriter().write_response(response)
    expected = json.dumps(response.model_dump(mode="json"), indent=2, ensure_ascii=False)
    assert capsys.readouterr().out == expected + "\n"


def _reader_gone(argv: list[str]) -> subprocess.CompletedProcess[str]:
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader is gone before the command writes
    try:
        return subprocess.run(argv, stdout=write_end, stderr=subprocess.PIPE, text=True,
                              timeout=60)  # fmt: skip
    finally:
        os.close(write_end)


def _closed_at_start(argv: list[str]) -> subprocess.CompletedProcess[str]:
    # As a shell runs `tide-loom ... >&-`.
    return subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', *argv], stderr=subprocess.PIPE,
                          text=True, timeout=60)  # fmt: skip


@pytest.mark.parametrize("output_format", ["json", "table"])
@pytest.mark.parametrize("unread", [_reader_gone, _closed_at_start])
@pytest.mark.parametrize(
    "command, made",
    [
        (("browser", "list"), None),
        (("browser", "create", "--type", "chrome", "--name", "two", "--desc", ""), "two"),
    ],
    ids=["list", "create"],
)
def test_an_output_nobody_reads_ends_the_command_quietly(output_format, unread, command, made):
    local_registry().create_browser(type="chrome", name="one")

    result = unread([str(console_script()), "--format", output_format, *command])

    assert result.stderr == ""  # no traceback, no error response
    assert result.returncode == 128 + signal.SIGPIPE
    names = sorted(browser.name for browser in local_registry().list_browsers())
    assert names == sorted(filter(None, ["one", made]))  # what it did is done


NAME = "日本"
DESC = "café 😀 for the family account, " * 3


@pytest.mark.parametrize("encoding", ["ascii", "latin-1"])
def test_an_output_that_cannot_write_a_name_shows_it_escaped_and_the_command_succeeds(encoding):
    def run(*args: str, columns: int = 300):
        return run_console_script(*args, columns=columns, env={"PYTHONIOENCODING": encoding},
                                  encoding=encoding)  # fmt: skip

    made = run("browser", "create", "--type", "chrome", "--name", NAME, "--desc", DESC)
    assert made.exit_code == 0, made.stdout + made.stderr
    assert made.stderr == ""
    assert (made.answer["name"], made.answer["desc"]) == (NAME, DESC)  # escaped, not lost
    listed = run("browser", "list")
    assert listed.exit_code == 0, listed.stdout + listed.stderr
    assert [(b["name"], b["desc"]) for b in listed.answer["browsers"]] == [(NAME, DESC)]

    table = run("--format", "table", "browser", "list")
    assert table.exit_code == 0, table.stderr
    row = table.stdout.splitlines()[3]
    cafe = "café" if encoding == "latin-1" else "caf\\xe9"
    assert "\\u65e5\\u672c  chrome" in row and f"{cafe} \\U0001f600 for" in row
    narrow = run("--format", "table", "browser", "list", columns=60).stdout.splitlines()
    assert narrow[3].endswith("...") and all(len(line) <= 60 for line in narrow)

    again = run("--format", "table", "browser", "create", "--type", "chrome", "--name", NAME,
                "--desc", "")  # fmt: skip
    assert again.exit_code == 1
    assert again.stderr.startswith('Error: A browser named "\\u65e5\\u672c" already exists')


def test_a_json_warning_the_error_output_cannot_write_stays_one_valid_document(monkeypatch):
    # Standard error replaces what its encoding cannot write with Python's escapes, which JSON
    # does not read (\U0001f600).
    stream = io.TextIOWrapper(io.BytesIO(), encoding="ascii", errors="backslashreplace")
    monkeypatch.setattr(sys, "stderr", stream)
    CommandOutputWriter(output_format="json").write_warning(f"{NAME} 😀")
    assert json.loads(stream.buffer.getvalue().decode("ascii")) == {"warning": f"{NAME} 😀"}


def _to_full_disk(argv: list[str]) -> subprocess.CompletedProcess[str]:
    with open("/dev/full", "w") as full:  # every write refused: no space left on device
        return subprocess.run(argv, stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)


def _errors_to_full_disk(argv: list[str]) -> subprocess.CompletedProcess[str]:
    with open("/dev/full", "w") as full:
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=full, text=True, timeout=60)


def _errors_to_reader_gone(argv: list[str]) -> subprocess.CompletedProcess[str]:
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=write_end, text=True,
                              timeout=60)  # fmt: skip
    finally:
        os.close(write_end)


def _only_line(stderr: str, output_format: str) -> str:
    [line] = stderr.splitlines()
    if output_format == "json":
        return json.loads(line)["warning"]
    assert line.startswith("Warning: ")
    return line.removeprefix("Warning: ")


@pytest.mark.parametrize("output_format", ["json", "table"])
def test_a_create_whose_answer_cannot_be_written_says_what_it_made(output_format):
    create = ["browser", "create", "--type", "chrome", "--name", "two", "--desc", ""]
    result = _to_full_disk([str(console_script()), "--format", output_format, *create])

    [made] = local_registry().list_browsers()
    line = _only_line(result.stderr, output_format)
    assert f'Browser "two" (id {made.id}) was created; only its answer was lost' in line
    assert "No space left on device" in line and "`tide-loom browser list` shows it" in line
    assert result.returncode == 74  # neither done-and-read (0) nor failed (1)


@pytest.mark.parametrize("output_format", ["json", "table"])
def test_a_listing_that_cannot_be_written_ends_in_one_line(output_format):
    local_registry().create_browser(type="chrome", name="one")

    result = _to_full_disk([str(console_script()), "--format", output_format, "browser", "list"])

    line = _only_line(result.stderr, output_format)
    assert line.startswith("The command was done; only its answer was lost")
    assert result.returncode == 74


def test_a_failure_whose_error_cannot_be_written_says_it_on_standard_error():
    made = local_registry().create_browser(type="chrome", name="one")

    result = _to_full_disk([str(console_script()), "browser", "create", "--type", "chrome",
                            "--name", "one", "--desc", ""])  # fmt: skip

    line = _only_line(result.stderr, "json")
    assert line.startswith("The command failed, and its error could not be written")
    assert f'A browser named "one" already exists (id={made.id})' in line
    assert result.returncode == 1  # it did fail


def test_help_that_cannot_be_written_ends_in_one_line():
    result = _to_full_disk([str(console_script()), "--help"])

    assert result.stderr.splitlines() == [
        "tide-loom could not write its output to standard output (No space left on device)."
    ]
    assert result.returncode == 74


@pytest.mark.parametrize("unread", [_reader_gone, _closed_at_start])
def test_help_nobody_reads_ends_as_sigpipe_would(unread):
    result = unread([str(console_script()), "--help"])

    assert (result.returncode, result.stderr) == (128 + signal.SIGPIPE, "")


@pytest.mark.parametrize("refused", [_errors_to_full_disk, _errors_to_reader_gone])
@pytest.mark.parametrize("argv", [("--no-such-option",), ("browser", "no-such-command")])
def test_a_command_line_not_understood_says_so_by_its_status_whatever_standard_error_does(
    refused, argv
):
    result = refused([str(console_script()), *argv])

    assert (result.returncode, result.stdout) == (2, "")
