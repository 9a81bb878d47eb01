"""Open parameters out of a request and the registry: the order of the checks, the twenty
fields, the restart line, the reuse policy, and an unknown browser as a client error."""

from __future__ import annotations

import subprocess

import pytest
from tide_loom_cli.enums import BrowserSource, BrowserType
from tide_loom_cli.errors import (
    CLIAuthRequiredError,
    CommandMissingBrowserIDError,
    TideLoomCLIError,
)
from tide_loom_cli.registry import RegistryBrowser
from tide_loom_cli.registry.errors import (
    RegistryBrowserNotFoundError,
    RegistryCustomProxyRequiredError,
)

FIELDS = [
    "url", "browser_type", "headed", "private", "browser_id", "profile_dir", "browser_name",
    "browser_description", "browser_mode", "proxy_type", "dynamic_proxy", "custom_proxy",
    "static_proxy_id", "auto_dialog", "allow_restart_chrome", "restart_confirmation_command",
    "profile_directory", "idle_timeout", "session_limit", "browser_reuse_policy",
]  # fmt: skip


def browser(browser_id="b1", kind=BrowserType.CHROME, **fields) -> RegistryBrowser:
    return RegistryBrowser(
        id=browser_id,
        name=fields.pop("name", "Work"),
        type=kind,
        source=BrowserSource.LOCAL,
        created_at_ms=1,
        updated_at_ms=2,
        **fields,
    )


class Registry:
    """The local registry as the open path reads it: records by id, and who asked."""

    def __init__(self, *records: RegistryBrowser) -> None:
        self.records = {record.id: record for record in records}
        self.lookups: list[str] = []

    def get_browser(self, browser_id):
        self.lookups.append(browser_id)
        return self.records.get(browser_id)


def quote(value: str) -> str:
    """A stand-in quoting, plain enough for the tests to read the line it builds."""
    return f"<{value}>"


@pytest.fixture
def host(portal, monkeypatch):
    """The fleet functions the parameters use, replaced in the module by recording stand-ins."""
    calls: list[tuple] = []
    state = {"registry": Registry(), "api_key": True}

    def get_registry():
        calls.append(("registry",))
        return state["registry"]

    def require_api_key(command):
        calls.append(("api_key", command))
        if not state["api_key"]:
            raise CLIAuthRequiredError("no key")

    def recording_quote(value):
        calls.append(("quote", value))
        return quote(value)

    def profile_directory(record):
        calls.append(("profile_directory", record.id))
        return "Profile 3"

    monkeypatch.setattr(portal, "_get_registry", get_registry)
    monkeypatch.setattr(portal, "_require_api_key", require_api_key)
    monkeypatch.setattr(portal, "_quote_command_arg", recording_quote)
    monkeypatch.setattr(portal, "_resolve_chrome_direct_profile_directory", profile_directory)
    state["calls"] = calls
    return state


def request(command_params=None, **top):
    return {"command_params": command_params, **top}


OPEN = {"browser_id": "b1", "url": "about:blank"}


@pytest.mark.parametrize(
    ("command_params", "error", "message"),
    [
        (None, ValueError, "Missing parsed command parameters."),
        ([("browser_id", "b1")], ValueError, "Missing parsed command parameters."),
        ({}, ValueError, "Missing parsed command parameters."),
        ({"url": "x"}, ValueError, "Missing argument BROWSER_ID."),
        ({"browser_id": None, "url": "x"}, ValueError, "Missing argument BROWSER_ID."),
        ({"browser_id": "", "url": "x"}, ValueError, "Missing argument BROWSER_ID."),
        ({"browser_id": 0, "url": "x"}, ValueError, "Missing argument BROWSER_ID."),
        ({"browser_id": False, "url": "x"}, ValueError, "Missing argument BROWSER_ID."),
        ({"browser_id": "b1"}, CommandMissingBrowserIDError, "Browser ID is required."),
        ({"browser_id": "b1", "url": None}, CommandMissingBrowserIDError, "Browser ID is"),
    ],
)
def test_request_shape_is_checked_before_the_registry_opens(
    portal, host, command_params, error, message
):
    with pytest.raises(error) as caught:
        portal._open_params(request(command_params), session_name="work")
    assert str(caught.value).startswith(message) or caught.value.message.startswith(message)
    assert host["calls"] == []


def test_missing_url_names_the_browser_id_usage(portal, host):
    with pytest.raises(CommandMissingBrowserIDError) as caught:
        portal._open_params(request({"browser_id": "b1"}), session_name="work")
    assert caught.value.message == (
        'Browser ID is required. Usage: browser open <browser_id> <url>. Run "browser list" to '
        "see available browsers."
    )


def test_chrome_browser_fields_in_order(portal, host, monkeypatch):
    monkeypatch.setattr(portal, "browser_profile_dir", lambda browser_id: f"/profiles/{browser_id}")
    host["registry"] = Registry(browser(desc="daily", proxy_type=2, static_proxy_id=None))
    params = portal._open_params(
        request({**OPEN, "headed": "false"}, globals={"session": "work"}), session_name="work"
    )
    assert list(params.model_dump()) == FIELDS
    assert params.model_dump() == {
        "url": "about:blank",
        "browser_type": "chrome",
        "headed": True,
        "private": False,
        "browser_id": "b1",
        "profile_dir": "/profiles/b1",
        "browser_name": "Work",
        "browser_description": "daily",
        "browser_mode": "normal",
        "proxy_type": 2,
        "dynamic_proxy": None,
        "custom_proxy": None,
        "static_proxy_id": None,
        "auto_dialog": True,
        "allow_restart_chrome": False,
        "restart_confirmation_command": (
            "tide-loom --session <work> browser open <b1> <about:blank> --allow-restart-chrome"
        ),
        "profile_directory": None,
        "idle_timeout": None,
        "session_limit": None,
        "browser_reuse_policy": "allow",
    }
    # Registry after the shape checks; the three quotes in the line's order.
    assert host["calls"] == [
        ("registry",),
        ("quote", "work"),
        ("quote", "b1"),
        ("quote", "about:blank"),
    ]


def test_chrome_direct_resolves_its_profile_directory(portal, host, monkeypatch):
    monkeypatch.setattr(portal, "browser_profile_dir", pytest.fail)
    host["registry"] = Registry(browser(kind=BrowserType.CHROME_DIRECT, mode="private"))
    params = portal._open_params(request(OPEN), session_name="work")
    assert (params.profile_dir, params.profile_directory) == (None, "Profile 3")
    assert params.private is False and params.browser_mode == "private"


@pytest.mark.parametrize(("mode", "private"), [("private", True), ("normal", False)])
def test_stealth_needs_the_api_key_and_takes_private_from_its_mode(portal, host, mode, private):
    host["registry"] = Registry(
        browser(kind=BrowserType.STEALTH, mode=mode, proxy_type=0, dynamic_proxy="us")
    )
    params = portal._open_params(request(OPEN), session_name="work")
    assert ("api_key", "browser open") in host["calls"]
    assert params.private is private
    assert (params.profile_dir, params.profile_directory) == (None, None)
    assert (params.proxy_type, params.dynamic_proxy) == (0, "us")


def test_stealth_without_api_key_fails_before_the_custom_proxy_check(portal, host):
    host["registry"] = Registry(browser(kind=BrowserType.STEALTH, proxy_type=1))
    host["api_key"] = False
    with pytest.raises(CLIAuthRequiredError):
        portal._open_params(request(OPEN), session_name="work")


@pytest.mark.parametrize("custom_proxy", [None, ""])
def test_stealth_custom_proxy_without_its_url(portal, host, custom_proxy):
    host["registry"] = Registry(
        browser(" b 7", kind=BrowserType.STEALTH, proxy_type=1, custom_proxy=custom_proxy)
    )
    with pytest.raises(RegistryCustomProxyRequiredError) as caught:
        portal._open_params(request({"browser_id": " b 7", "url": "x"}), session_name="work")
    assert caught.value.message == (
        "This stealth browser uses a custom proxy, but the local custom proxy URL is missing. "
        "Custom proxy credentials are not returned by browser list; set it locally again with "
        "`tide-loom browser update  b 7 --custom-proxy <proxy-url>`."
    )


@pytest.mark.parametrize("kind", [BrowserType.CHROME, BrowserType.CHROME_DIRECT])
def test_custom_proxy_check_is_for_stealth_only(portal, host, kind, monkeypatch):
    monkeypatch.setattr(portal, "browser_profile_dir", lambda browser_id: "/p")
    host["registry"] = Registry(browser(kind=kind, proxy_type=1))
    params = portal._open_params(request(OPEN), session_name="work")
    assert params.custom_proxy is None
    assert not any(call[0] == "api_key" for call in host["calls"])


def test_browser_id_is_taken_as_text_and_looked_up_unchanged(portal, host, monkeypatch):
    monkeypatch.setattr(portal, "browser_profile_dir", lambda browser_id: "/p")
    host["registry"] = Registry(browser("7"), browser("  "))
    assert (
        portal._open_params(request({"browser_id": 7, "url": ""}), session_name="w").browser_id
        == "7"
    )
    assert portal._open_params(request({"browser_id": "  ", "url": ""}), session_name="w").url == ""
    assert host["registry"].lookups == ["7", "  "]


@pytest.mark.parametrize("host_answer", ["raises", "returns None"])
def test_an_unknown_browser_is_a_client_error(portal, host, monkeypatch, host_answer):
    if host_answer == "returns None":
        import tide_loom_cli.stealth_registry_sync as sync

        monkeypatch.setattr(sync, "get_browser_for_open", lambda registry, browser_id: None)
    with pytest.raises(RegistryBrowserNotFoundError) as caught:
        portal._open_params(request(OPEN), session_name="work")
    assert isinstance(caught.value, TideLoomCLIError)
    assert caught.value.message.startswith('Browser "b1" not found.')


@pytest.mark.parametrize(
    ("top", "command", "expected"),
    [("fresh", "allow", "fresh"), ("", "fresh", "fresh"), (None, None, "allow"),
     (None, "allow", "allow"), ("", "", "allow")],
)  # fmt: skip
def test_reuse_policy_prefers_the_top_level_entry(
    portal, host, monkeypatch, top, command, expected
):
    monkeypatch.setattr(portal, "browser_profile_dir", lambda browser_id: "/p")
    host["registry"] = Registry(browser())
    params = portal._open_params(
        request({**OPEN, "browser_reuse_policy": command}, browser_reuse_policy=top),
        session_name="work",
    )
    assert params.browser_reuse_policy == expected


@pytest.mark.parametrize(
    ("globals_", "flags", "auto_dialog", "headed", "allow_restart"),
    [
        (None, {}, True, False, False),
        ({}, {"headed": 0, "allow_restart_chrome": ""}, True, False, False),
        (
            {"no_auto_dialog": True},
            {"headed": "false", "allow_restart_chrome": "x"},
            False,
            True,
            True,
        ),
        (
            {"no_auto_dialog": None},
            {"headed": None, "allow_restart_chrome": False},
            True,
            False,
            False,
        ),
    ],
)
def test_flags_by_their_truth(
    portal, host, monkeypatch, globals_, flags, auto_dialog, headed, allow_restart
):
    monkeypatch.setattr(portal, "browser_profile_dir", lambda browser_id: "/p")
    host["registry"] = Registry(browser())
    params = portal._open_params(request({**OPEN, **flags}, globals=globals_), session_name="w")
    assert (params.auto_dialog, params.headed, params.allow_restart_chrome) == (
        auto_dialog,
        headed,
        allow_restart,
    )


def test_session_overrides_come_from_the_request_env(portal, host, monkeypatch):
    monkeypatch.setattr(portal, "browser_profile_dir", lambda browser_id: "/p")
    host["registry"] = Registry(browser())
    env = {portal.TIDELOOM_SESSION_IDLE_TIMEOUT: "120", "TIDE_LOOM_SESSION_LIMIT": "-1"}
    params = portal._open_params(request(OPEN, env=env), session_name="work")
    assert (params.idle_timeout, params.session_limit) == (120, -1)


def test_restart_line_with_fleet_quoting(portal, host, monkeypatch):
    from tide_loom_cli.commands import fleet

    try:
        fleet._quote_command_arg("probe")
    except NotImplementedError:
        pytest.skip("fleet's _quote_command_arg is not built yet (fleet support issue)")
    monkeypatch.setattr(portal, "_quote_command_arg", fleet._quote_command_arg)
    monkeypatch.setattr(portal, "browser_profile_dir", lambda browser_id: "/p")
    host["registry"] = Registry(browser())
    plain = portal._open_params(request(OPEN), session_name="work")
    assert plain.restart_confirmation_command == (
        "tide-loom --session work browser open b1 about:blank --allow-restart-chrome"
    )
    # A POSIX shell reads the line back into the same words: blanks, quotes, empties and
    # expansions included.
    cases = [("my work", ""), ('say "hi"', "https://x.test/?q=a b"), ("", "$HOME `id` \\")]
    for session, url in cases:
        line = portal._open_params(
            request({**OPEN, "url": url}), session_name=session
        ).restart_confirmation_command
        assert shell_words(line) == [
            "tide-loom", "--session", session, "browser", "open", "b1", url,
            "--allow-restart-chrome",
        ]  # fmt: skip


def shell_words(line: str) -> list[str]:
    """The words `sh` makes of a command line, without running the command."""
    printed = subprocess.run(
        ["sh", "-c", "printf '%s\\0' " + line], capture_output=True, check=True, text=True
    )
    return printed.stdout.split("\0")[:-1]
