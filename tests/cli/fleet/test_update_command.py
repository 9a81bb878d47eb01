"""`browser update` through the command line against the stand-in server: its checks in their
order, the change set written to the registry, the server step of a stealth browser (whose
answer replaces what it changed) and the restart hint of a new static proxy."""

from __future__ import annotations

import json

import pytest
import tide_loom_kernel
from support.command_line import local_registry, refused, run_cli
from tide_loom_cli.browser_liveness import record_session_browser
from tide_loom_cli.enums import BrowserType, ProxyType
from tide_loom_cli.registry import compute_api_key_hash
from tide_loom_kernel.standin.server import Answer

from .conftest import API_KEY

LOGGER = "tide_loom_cli.commands.fleet"
HASH = compute_api_key_hash(API_KEY)
STATIC = int(ProxyType.STATIC)
PROXY_FIELDS = ("proxy_type", "dynamic_proxy", "custom_proxy", "static_proxy_id")


@pytest.fixture
def browsers(fleet, server_account):
    """Browser ids by type: a stealth browser known to the server and two local ones, plus a
    stealth browser named "taken"."""
    registry = local_registry()
    resources = server_account.browser_resources
    ids = {}
    for name in ("stealth", "taken"):
        remote = resources.add(name=name, description="A")
        registry.create_browser(type=BrowserType.STEALTH, name=name, desc="A",
                                remote_browser_id=remote, api_key_hash=HASH)  # fmt: skip
        ids[name] = remote
    for browser_type in (BrowserType.CHROME, BrowserType.CHROME_DIRECT):
        created = registry.create_browser(type=browser_type, name=browser_type.value, desc="A")
        ids[browser_type.value] = created.id
    return ids


def record(browser_id):
    return local_registry().get_browser(browser_id)


def updates(server):
    return [r.body for r in server.browser_resources.received("browser_update")]


def update(browser_id, *options):
    return run_cli("browser", "update", browser_id, *options)


# --- checks, in their order -------------------------------------------------------------------

EXCLUSIVE_DESC = "--desc and --desc-append are mutually exclusive. Specify only one."
BAD_MODE = "--mode must be one of: normal, private"
EXCLUSIVE_PROXY = ("--no-proxy, --dynamic-proxy, --custom-proxy, and --static-proxy are mutually "
                   "exclusive. Specify only one.")  # fmt: skip
BAD_PRIVATE = "--private must be true or false"
PRIVATE_ON_CHROME = "--private is only supported for stealth browsers."


@pytest.mark.parametrize(
    "target, options, message",
    [
        # Each row also breaks every later check: the earlier check is the one reported.
        ("chrome", ["--desc", "", "--desc-append", "x", "--mode", "odd", "--no-proxy",
                    "--dynamic-proxy", "us"], EXCLUSIVE_DESC),
        ("chrome", ["--mode", "odd", "--no-proxy", "--static-proxy", "3", "--private", "maybe"],
         BAD_MODE),
        ("chrome", ["--no-proxy", "--custom-proxy", "http://h:1", "--private", "maybe"],
         EXCLUSIVE_PROXY),
        ("chrome", ["--private", "maybe", "--dynamic-proxy", "us"], BAD_PRIVATE),
        ("chrome", ["--private", "TRUE", "--dynamic-proxy", "us"], PRIVATE_ON_CHROME),
        ("chrome-direct", ["--dynamic-proxy", "us", "--custom-proxy", "ftp://h"],
         EXCLUSIVE_PROXY),
        ("chrome-direct", ["--dynamic-proxy", "us", "--name", ""],
         "Proxy settings are not supported for chrome-direct browsers. Only stealth browsers "
         "support proxies."),
        ("chrome", ["--static-proxy", "4"],
         "Proxy settings are not supported for chrome browsers. Only stealth browsers support "
         "proxies."),
        ("stealth", ["--custom-proxy", "ftp://h:1", "--name", ""],
         "The custom proxy URL has an unsupported scheme. Use the form "
         "scheme://[user:password@]host:port, with scheme one of http, https, socks4, socks5, "
         "socks5h."),
        ("stealth", ["--desc-append", "x" * 499, "--name", ""],
         "Browser description is 501 characters long; at most 500 are allowed."),
        ("stealth", ["--name", " "], "Browser name must not be empty."),
    ],
)  # fmt: skip
def test_first_failing_check_is_reported_and_nothing_changes(browsers, server_account, target,
                                                             options, message):  # fmt: skip
    browser_id = browsers[target]
    before = record(browser_id)
    assert refused(update(browser_id, *options), "REGISTRY_INVALID_PARAM") == message
    assert record(browser_id) == before
    assert updates(server_account) == []


def test_name_of_another_browser_is_refused_but_its_own_name_is_kept(browsers, server_account):
    outcome = update(browsers["stealth"], "--name", "taken")
    assert refused(outcome, "REGISTRY_DUPLICATE_BROWSER_NAME") == (
        f'A browser named "taken" already exists (id={browsers["taken"]}). Choose a different name.'
    )
    assert updates(server_account) == []
    kept = update(browsers["stealth"], "--name", "stealth")
    assert kept.exit_code == 0, kept.stdout
    assert kept.answer == {"id": browsers["stealth"], "name": "stealth", "warning": None}


def test_unknown_browser_is_the_registrys_not_found(browsers, server_account):
    outcome = update("no-such-browser", "--desc-append", "x", "--private", "true")
    assert refused(outcome, "REGISTRY_BROWSER_NOT_FOUND") == 'Browser "no-such-browser" not found.'
    assert updates(server_account) == []


# --- the change set ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, confirm",
    [
        ([], False),
        (["--confirm-before-use"], True),
        (["--no-confirm-before-use"], False),
        (["--confirm-before-use", "true"], True),  # the words the option's help offers
        (["--confirm-before-use", "FALSE"], False),
        (["--confirm-before-use=true"], True),  # the same words written to the option
        (["--confirm-before-use=False"], False),
    ],
)
def test_confirm_before_use_is_three_state_and_stays_local(browsers, server_account, options,
                                                          confirm):  # fmt: skip
    local_registry().update_browser(browsers["stealth"], confirm_before_use=False)
    outcome = update(browsers["stealth"], *options)
    assert outcome.exit_code == 0, outcome.stdout
    assert record(browsers["stealth"]).confirm_before_use is confirm
    local_registry().update_browser(browsers["stealth"], confirm_before_use=True)
    assert update(browsers["stealth"], *options).exit_code == 0
    assert record(browsers["stealth"]).confirm_before_use is (confirm if options else True)
    assert updates(server_account) == []  # no server call, whatever the flag


@pytest.mark.parametrize(
    "stored, appended, joined",
    [("A", "B", "A\nB"), ("", "B", "B")],
)
def test_desc_append_joins_with_one_newline_everywhere(browsers, server_account, stored,
                                                       appended, joined):  # fmt: skip
    browser_id = browsers["stealth"]
    local_registry().update_browser(browser_id, desc=stored)
    outcome = update(browser_id, "--desc-append", appended)
    assert outcome.exit_code == 0, outcome.stdout
    assert updates(server_account) == [{"description": joined}]
    assert record(browser_id).desc == joined


def test_desc_append_on_a_local_browser_never_reaches_the_server(browsers, server_account):
    assert update(browsers["chrome"], "--desc-append", "B").exit_code == 0
    assert record(browsers["chrome"]).desc == "A\nB"
    assert updates(server_account) == []


@pytest.mark.parametrize(
    "options, sent, stored",
    [
        (["--dynamic-proxy", "de"], {"proxy_type": 0, "proxy_region": "de"},
         (0, "de", None, None)),
        (["--custom-proxy", " http://u:pw@proxy.example:8080 "],
         {"proxy_type": 1, "proxy_protocol": "http", "proxy_host": "proxy.example",
          "proxy_port": 8080, "proxy_username": "u", "proxy_password": "pw"},
         (1, None, "http://u:pw@proxy.example:8080", None)),
        (["--static-proxy", "9"], {"proxy_type": STATIC, "static_proxy_id": 9},
         (STATIC, None, None, 9)),
        (["--no-proxy"], {"proxy_type": 2}, (2, None, None, None)),
    ],
)  # fmt: skip
def test_one_proxy_option_sets_all_four_fields(browsers, server_account, options, sent, stored):
    browser_id = browsers["stealth"]
    local_registry().update_browser(browser_id, proxy_type=0, dynamic_proxy="us")
    server_account.set_answer("browser_list", Answer.refuse())  # keep the resync out of the way
    outcome = update(browser_id, *options)
    assert outcome.exit_code == 0, outcome.stdout
    assert updates(server_account) == [sent]
    assert tuple(getattr(record(browser_id), f) for f in PROXY_FIELDS) == stored


def test_no_proxy_alone_is_allowed_on_a_chrome_browser(browsers, server_account):
    local_registry().update_browser(browsers["chrome"], proxy_type=0, dynamic_proxy="us")
    assert update(browsers["chrome"], "--no-proxy").exit_code == 0
    assert tuple(getattr(record(browsers["chrome"]), f) for f in PROXY_FIELDS) == (
        2, None, None, None)  # fmt: skip
    assert updates(server_account) == []


def server_answers(server, **fields):
    """The next update answered with these browser fields (the server's own values); the list
    that the resync reads is refused, so the registry shows what the update itself wrote."""
    body = {"success": True, "browser_id": "ignored", **fields}
    server.set_answer("browser_update", Answer.reply(200, body), times=1)
    server.set_answer("browser_list", Answer.refuse())


@pytest.mark.parametrize(
    "options, answered, sent, stored",
    [
        # --private wins over --mode: the server and the change set both get "private"...
        (["--private", "yes", "--mode", "normal"], {"mode": "private"}, {"mode": "private"},
         "private"),
        # ...and as --mode was given, the server's mode replaces it locally.
        (["--private", "yes", "--mode", "normal"], {"mode": "normal"}, {"mode": "private"},
         "normal"),
        # --private alone keeps its own value, whatever the server answers.
        (["--private", "true"], {"mode": "normal"}, {"mode": "private"}, "private"),
        (["--private", "off"], {"mode": "private"}, {"mode": "normal"}, "normal"),
        (["--mode", " Private "], {"mode": "normal"}, {"mode": "private"}, "normal"),
        (["--mode", "private"], {}, {"mode": "private"}, "private"),
    ],
)  # fmt: skip
def test_private_over_mode_and_the_servers_mode(browsers, server_account, options, answered,
                                                sent, stored):  # fmt: skip
    browser_id = browsers["stealth"]
    server_answers(server_account, name="stealth", **answered)
    outcome = update(browser_id, *options)
    assert outcome.exit_code == 0, outcome.stdout
    assert updates(server_account) == [sent]
    assert record(browser_id).mode == stored


def test_server_values_replace_only_the_fields_this_update_changes(browsers, server_account):
    browser_id = browsers["stealth"]
    server_answers(server_account, name="Renamed By Server", description="trimmed",
                   mode="private")  # fmt: skip
    outcome = update(browser_id, "--name", " renamed ", "--desc", " trimmed ")
    assert outcome.exit_code == 0, outcome.stdout
    assert outcome.answer["name"] == "Renamed By Server"
    stored = record(browser_id)
    assert (stored.name, stored.desc, stored.mode) == ("Renamed By Server", "trimmed", "normal")


def test_server_answer_without_data_keeps_the_requested_values(browsers, server_account):
    browser_id = browsers["stealth"]
    server_account.set_answer("browser_update", Answer.reply(200, {"success": True}), times=1)
    server_account.set_answer("browser_list", Answer.refuse())
    assert update(browser_id, "--name", "mine").exit_code == 0
    assert record(browser_id).name == "mine"


def test_stealth_browser_is_read_back_after_the_resync(browsers, server_account):
    browser_id = browsers["stealth"]
    server_account.browser_resources.add(name="elsewhere", browser_id="br-new")
    outcome = update(browser_id, "--name", "fresh")
    assert outcome.exit_code == 0, outcome.stdout
    assert server_account.browser_resources.item(browser_id)["name"] == "fresh"
    assert record(browser_id).name == "fresh"
    assert record("br-new").name == "elsewhere"  # the resync ran


# --- the server step fails --------------------------------------------------------------------


@pytest.mark.parametrize(
    "answer, reason",
    [
        (Answer.refuse(), None),  # the kernel's own text about the missing browser
        (Answer.reply(200, {"success": False}), "request refused"),
        # The server's own words, whole: its last period too.
        (Answer.reply(200, {"success": False, "error_message": "Quota exceeded."}),
         ": Quota exceeded."),
        (Answer.reply(200, {"success": False, "error_message": "Needs client v1.2."}),
         ": Needs client v1.2."),
    ],
    ids=["not-found", "no-message", "sentence", "version"],
)  # fmt: skip
def test_server_refusal_fails_the_update_and_keeps_the_record(browsers, server_account, answer,
                                                              reason):  # fmt: skip
    browser_id = browsers["stealth"]
    before = record(browser_id)
    server_account.set_answer("browser_update", answer)
    message = refused(update(browser_id, "--name", "new"), "REGISTRY_SYNC_FAILED")
    assert message.startswith(f'Failed to sync stealth browser "{browser_id}" to server: ')
    if reason is not None:
        assert message.endswith(reason)
    assert record(browser_id) == before


def test_a_change_whose_answer_was_lost_says_the_server_may_have_it_and_to_run_it_again(
    browsers, server_account
):
    browser_id = browsers["stealth"]
    old, new = ("http://user:old-secret@proxy.example:8080",
                "http://user:new-secret@proxy.example:8080")  # fmt: skip
    assert update(browser_id, "--custom-proxy", old).exit_code == 0
    server_account.set_answer("browser_update", Answer.lost(), times=1)  # applied, then lost
    message = refused(update(browser_id, "--custom-proxy", new), "REGISTRY_SYNC_FAILED")
    assert message.startswith(f'Failed to sync stealth browser "{browser_id}" to server: ')
    assert "the server may have taken the change" in message and "run the update again" in message
    # The server's listing carries no password: only this machine's record has it.
    assert record(browser_id).custom_proxy == old
    assert update(browser_id, "--custom-proxy", new).exit_code == 0
    assert record(browser_id).custom_proxy == new


def test_failure_without_error_says_unknown_error(browsers, server_account, monkeypatch):
    async def refuse(self, browser_id, **changes):
        return type("Result", (), {"success": False, "error": None, "data": None})()

    monkeypatch.setattr(tide_loom_kernel.BrowserManager, "update_browser", refuse)
    browser_id = browsers["stealth"]
    assert refused(update(browser_id, "--name", "new"), "REGISTRY_SYNC_FAILED") == (
        f'Failed to sync stealth browser "{browser_id}" to server: unknown error'
    )


def test_kernel_exception_is_logged_once_and_reported_as_a_sync_failure(
    browsers, server_account, monkeypatch, log_records
):
    async def explode(self, browser_id, **changes):
        raise RuntimeError("transport broke")

    monkeypatch.setattr(tide_loom_kernel.BrowserManager, "update_browser", explode)
    records = log_records(LOGGER)
    browser_id = browsers["stealth"]
    before = record(browser_id)
    outcome = update(browser_id, "--no-proxy")
    assert refused(outcome, "REGISTRY_SYNC_FAILED") == (
        f'Failed to sync stealth browser "{browser_id}" to server.'
    )
    [warning] = records()
    assert warning.levelname == "WARNING"
    assert warning.getMessage() == f"Failed to sync stealth browser {browser_id} to kernel"
    assert warning.exc_info[1].args == ("transport broke",)
    assert record(browser_id) == before


def test_missing_api_key_is_the_auth_error_not_a_sync_failure(browsers, tide_loom_home):
    (tide_loom_home / "settings.json").unlink()
    outcome = update(browsers["stealth"], "--name", "new")
    refused(outcome, "CLI_AUTH_REQUIRED")
    assert "browser update" in outcome.answer["error"]


# --- the restart hint -------------------------------------------------------------------------


def test_new_static_proxy_on_a_running_browser_asks_for_a_restart(browsers, server_account,
                                                                  live_pid):  # fmt: skip
    browser_id = browsers["stealth"]
    record_session_browser("work", browser_id, pid=live_pid)
    outcome = update(browser_id, "--static-proxy", "7")
    assert outcome.exit_code == 0, outcome.stdout
    warning = outcome.answer["warning"]
    assert warning.startswith(f'Browser "stealth" (id={browser_id}) is already running in '
                              'session "work". Static proxy 7 has been bound')  # fmt: skip
    assert json.loads(outcome.stderr) == {"warning": warning}  # written as a warning too
    local_registry().update_browser(browser_id, static_proxy_id=7)
    server_account.set_answer("browser_list", Answer.refuse())
    again = update(browser_id, "--static-proxy", "7")
    assert again.exit_code == 0 and again.answer["warning"] is None
