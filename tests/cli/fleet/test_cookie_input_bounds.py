"""Cookie input stays within what a cookie export can be: a regular UTF-8 file of at most
16 MiB whose JSON nests a few levels. Anything else gets the invalid-parameter error with a
message saying what is wrong, never a raw error, a hang or a memory error.

Each input is parsed in a child process with its memory capped, so a read that never ends
fails that process, not the machine."""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys

import pytest

COOKIE = {"name": "sid", "value": "v", "domain": ".example.com"}
LIMIT = 16 * 1024 * 1024
_MEMORY_CAP = 2 * 1024**3
_HANG_GUARD_SECONDS = 120

_PARSE = """
import importlib, json, sys
fleet = importlib.import_module("tide_loom_cli.commands.fleet")
try:
    answer = {"cookies": fleet._parse_cookie_input(json.load(sys.stdin))}
except Exception as error:
    answer = {"error": type(error).__name__, "message": str(error),
              "cause": type(error.__cause__).__name__ if error.__cause__ else None}
print(json.dumps(answer))
"""


def _cap_memory():
    resource.setrlimit(resource.RLIMIT_AS, (_MEMORY_CAP, _MEMORY_CAP))


def parse(raw: str) -> dict:
    done = subprocess.run(
        [sys.executable, "-c", _PARSE], input=json.dumps(raw), capture_output=True, text=True,
        preexec_fn=_cap_memory, timeout=_HANG_GUARD_SECONDS, env=dict(os.environ),
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def binary_file(tmp_path):
    path = tmp_path / "cookies.png"
    path.write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\xff\xfe")
    return str(path), f"Cookie file {path} is not UTF-8 text ("


def directory(tmp_path):
    return str(tmp_path), f"Cookie file {tmp_path} is not a regular file."


def fifo(tmp_path):
    path = tmp_path / "cookies.json"
    os.mkfifo(path)  # nothing ever writes to it
    return str(path), f"Cookie file {path} is not a regular file."


def device(tmp_path):
    return "/dev/zero", "Cookie file /dev/zero is not a regular file."


def oversized_file(tmp_path):
    path = tmp_path / "cookies.json"
    path.write_text(" " * LIMIT + json.dumps([COOKIE]))
    return str(path), f"Cookie file {path} is larger than the 16 MiB allowed for cookie input."


DEEP = "[" * 100_000 + "]" * 100_000
NESTING = "Cookie JSON nests arrays and objects more than 32 levels deep;"


def deep_file(tmp_path):
    path = tmp_path / "cookies.json"
    path.write_text(DEEP)
    return str(path), NESTING


def deep_inline(tmp_path):
    return DEEP, NESTING


def nul_in_path(tmp_path):
    return f"{tmp_path}/cookies\x00.json", "Cookie file path must not contain a NUL character."


@pytest.mark.parametrize(
    "given",
    [binary_file, directory, fifo, device, oversized_file, deep_file, deep_inline, nul_in_path],
)
def test_input_a_cookie_export_cannot_be_is_refused_clearly(fleet, tmp_path, given):
    raw, message = given(tmp_path)
    answer = parse(raw)
    assert answer.get("error") == "RegistryInvalidParamError", answer
    assert answer["message"].startswith(message)


def test_blank_input_names_the_working_directory_and_is_refused(fleet, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    answer = parse("  ")
    assert answer.get("error") == "RegistryInvalidParamError", answer
    assert answer["message"].startswith(f"Cookie file {tmp_path} is not a regular file.")


def test_not_utf8_names_the_decoder_error_as_its_cause(fleet, tmp_path):
    path = tmp_path / "cookies.json"
    path.write_bytes(b"[\xff]")
    answer = parse(str(path))
    assert (answer.get("error"), answer["cause"]) == ("RegistryInvalidParamError",
                                                      "UnicodeDecodeError")  # fmt: skip


def test_brackets_in_strings_and_a_few_levels_of_nesting_are_accepted(fleet, tmp_path):
    cookie = {**COOKIE, "value": "[" * 100 + "{" * 100, "partitionKey": {"topLevelSite": ["a"]}}
    path = tmp_path / "cookies.json"
    path.write_text(json.dumps([cookie]))
    assert parse(str(path)) == {"cookies": [cookie]}
    assert parse(json.dumps(cookie)) == {"cookies": [cookie]}
