"""Cookie input: inline JSON or the path of a JSON file, checked cookie by cookie."""

from __future__ import annotations

import json

import pytest
from tide_loom_cli.registry import RegistryInvalidParamError

COOKIE = {"name": "sid", "value": "v", "domain": ".example.com"}


@pytest.fixture
def cookie_file(tmp_path):
    def write(content, *, raw: bytes | None = None, name="cookies.json"):
        path = tmp_path / name
        path.write_bytes(raw if raw is not None else json.dumps(content).encode())
        return path

    return write


def test_inline_object_becomes_a_one_element_list_of_that_object(fleet):
    cookies = fleet._parse_cookie_input(
        ' \n{"name": "a", "value": 7, "domain": "d", "path": "/"}\n'
    )
    assert cookies == [{"name": "a", "value": 7, "domain": "d", "path": "/"}]


def test_inline_array_keeps_order(fleet):
    second = {**COOKIE, "name": "two"}
    assert fleet._parse_cookie_input(json.dumps([COOKIE, second])) == [COOKIE, second]


def test_file_path_with_tilde_and_relative_path(fleet, cookie_file, monkeypatch, tmp_path):
    path = cookie_file([COOKIE])
    monkeypatch.setenv("HOME", str(tmp_path))
    assert fleet._parse_cookie_input("~/cookies.json") == [COOKIE]
    monkeypatch.chdir(tmp_path)
    assert fleet._parse_cookie_input(f"  {path.name} ") == [COOKIE]


def test_missing_file_names_the_resolved_path(fleet, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    expected = f"^Cookie file not found: {tmp_path.resolve() / 'gone.json'}$"
    with pytest.raises(RegistryInvalidParamError, match=expected):
        fleet._parse_cookie_input("./gone.json")


@pytest.mark.parametrize("raw", [b'{"name": ', b'\xef\xbb\xbf[{"name": "a"}]'])
def test_invalid_json_names_the_decoder_error(fleet, cookie_file, raw):
    with pytest.raises(RegistryInvalidParamError, match="^Cookie JSON is invalid: ") as raised:
        fleet._parse_cookie_input(str(cookie_file(None, raw=raw)))
    assert isinstance(raised.value.__cause__, json.JSONDecodeError)
    assert str(raised.value) == f"Cookie JSON is invalid: {raised.value.__cause__}"


def test_invalid_inline_json(fleet):
    with pytest.raises(RegistryInvalidParamError, match="^Cookie JSON is invalid: ") as raised:
        fleet._parse_cookie_input("{not json}")
    assert isinstance(raised.value.__cause__, json.JSONDecodeError)


@pytest.mark.parametrize(
    "content, message",
    [
        ("text", "Cookie data must be a JSON object or array."),
        (3, "Cookie data must be a JSON object or array."),
        (None, "Cookie data must be a JSON object or array."),
        (True, "Cookie data must be a JSON object or array."),
        ([], "Cookie array must not be empty."),
        ({}, "Cookie at index 0 missing required fields: name, value, domain."),
        ([COOKIE, 5], "Cookie at index 1 must be a JSON object, got int."),
        ([COOKIE, None], "Cookie at index 1 must be a JSON object, got NoneType."),
        ([{**COOKIE, "domain": ""}], "Cookie at index 0 missing required fields: domain."),
        ([{**COOKIE, "value": 0}], "Cookie at index 0 missing required fields: value."),
        ([{**COOKIE, "value": False}], "Cookie at index 0 missing required fields: value."),
        (
            [{"value": "v", "domain": ""}],
            "Cookie at index 0 missing required fields: name, domain.",
        ),
        ([{}, "later"], "Cookie at index 0 missing required fields: name, value, domain."),
    ],
)
def test_invalid_cookie_data(fleet, cookie_file, content, message):
    with pytest.raises(RegistryInvalidParamError) as raised:
        fleet._parse_cookie_input(str(cookie_file(content)))
    assert str(raised.value) == message
