"""Option text of the browser commands: --private, --mode, --custom-proxy, the restart command's
words and the server's quota messages."""

from __future__ import annotations

import shlex

import pytest
from tide_loom_cli.models import browser as browser_model
from tide_loom_cli.registry import RegistryInvalidParamError


@pytest.mark.parametrize(
    "text, parsed",
    [(None, None), ("  TRUE ", True), ("Y", True), ("on", True), ("1", True),
     ("off", False), ("0", False), ("\tNo\n", False), ("false", False)],
)  # fmt: skip
def test_private_option_reads_the_ten_words(fleet, text, parsed):
    assert fleet._parse_private_option(text) is parsed


@pytest.mark.parametrize("text", ["", "   ", "2", "enable", "t", "yes please"])
def test_private_option_refuses_other_text(fleet, text):
    with pytest.raises(RegistryInvalidParamError, match=r"^--private must be true or false$"):
        fleet._parse_private_option(text)


@pytest.mark.parametrize("value, mode", [(True, "private"), (False, "normal"), (None, None)])
def test_mode_from_private(fleet, value, mode):
    assert fleet._mode_from_private(value) == mode


@pytest.mark.parametrize("text, mode", [("Private ", "private"), ("\u3000NORMAL", "normal")])
def test_mode_is_normalised(fleet, text, mode):
    assert fleet._normalize_browser_mode(text) == mode


@pytest.mark.parametrize("text", ["incognito", "", "privat"])
def test_mode_refuses_other_text(fleet, text):
    with pytest.raises(
        RegistryInvalidParamError, match=r"^--mode must be one of: normal, private$"
    ):
        fleet._normalize_browser_mode(text)


def test_custom_proxy_passes_the_validators_result(fleet):
    assert fleet._validate_custom_proxy_param(" http://h:8080 ") == "http://h:8080"
    assert fleet._validate_custom_proxy_param(None) is None


def test_custom_proxy_rejection_keeps_the_validators_reason(fleet):
    with pytest.raises(RegistryInvalidParamError) as raised:
        fleet._validate_custom_proxy_param("ftp://user:secret@h:21")
    assert isinstance(raised.value.__cause__, ValueError)
    assert str(raised.value) == str(raised.value.__cause__)
    assert "secret" not in str(raised.value)


def test_custom_proxy_other_errors_pass_unchanged(fleet, monkeypatch):
    def broken(value):
        raise TypeError("not text")

    monkeypatch.setattr(fleet, "validate_custom_proxy_url", broken)
    with pytest.raises(TypeError, match="not text"):
        fleet._validate_custom_proxy_param("x")
    assert browser_model.validate_custom_proxy_url is not broken


@pytest.mark.parametrize(
    "word, quoted",
    [
        ("tide-loom", "tide-loom"),
        ("browser_1.v2", "browser_1.v2"),
        ("a@b%c+d=e:f,g/h", "a@b%c+d=e:f,g/h"),
        ("", "''"),
        ("two words", "'two words'"),
        ("tab\there", "'tab\there'"),
        ("no\u00a0break", "'no\u00a0break'"),
        ('say "hi"', "'say \"hi\"'"),
        ("it's", "'it'\"'\"'s'"),
        ("back\\slash", "'back\\slash'"),
        ("$(rm -rf ~)", "'$(rm -rf ~)'"),
        ("`id`;x|y&z", "'`id`;x|y&z'"),
        ("*?[]", "'*?[]'"),
        ("caf\u00e9", "'caf\u00e9'"),
    ],
)
def test_command_words_are_quoted_for_a_posix_shell(fleet, word, quoted):
    assert fleet._quote_command_arg(word) == quoted
    # A shell reads the quoted word back as the very same word.
    assert shlex.split(quoted) == [word]


def test_a_safe_word_is_returned_itself(fleet):
    word = "".join(["pro", "file-1"])
    assert fleet._quote_command_arg(word) is word


def test_quoted_words_join_into_one_command_line(fleet):
    words = ["tide-loom", "--session", "my session", "browser", "open", "id'1", ""]
    line = " ".join(fleet._quote_command_arg(w) for w in words)
    assert shlex.split(line) == words


@pytest.mark.parametrize(
    "message, limited",
    [
        ("Request failed: QUOTA EXCEEDED for plan", True),
        ("The number of stealth browsers has reached the limit", True),
        ("Number of API browsers has reached the limit.", True),
        ("You have reached the limit for your account", True),
        ("Your current subscription has reached its browser limit", True),
        ("reached the limit", False),
        ("", False),
    ],
)
def test_server_limit_messages(fleet, message, limited):
    assert fleet._is_stealth_server_limit_error(message) is limited
