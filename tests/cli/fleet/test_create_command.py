"""`browser create` through the command line: local Chrome browsers, stealth browsers created on
the stand-in server first, the options' checks, and the server browser undone when its record
cannot be written."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from support.command_line import run_cli
from tide_loom_cli.enums import ProxyType
from tide_loom_cli.registry import compute_api_key_hash
from tide_loom_kernel.standin.server import Answer

from .conftest import API_KEY
from .create_helpers import all_records, fail_key_gate_after

LOGGER = "tide_loom_cli.commands.fleet"
STATIC = int(ProxyType.STATIC)
PROXY_URL = "http://user:secret@proxy.example:8080"


def create(*options: str, type: str = "stealth", name: str = "shop", desc: str = "for shopping"):
    return run_cli("browser", "create", "--type", type, "--name", name, "--desc", desc, *options)


def created_bodies(server):
    return [r.body for r in server.browser_resources.received("browser_create")]


def deleted_ids(server):
    return [r.browser_id for r in server.browser_resources.received("browser_delete")]


# --- local browsers ---------------------------------------------------------------------------


@pytest.mark.parametrize("browser_type", ["chrome", "chrome-direct"])
def test_a_chrome_browser_is_recorded_locally_only(server_account, browser_type):
    ran = create("--confirm-before-use", type=browser_type)
    assert ran.exit_code == 0, ran.stdout
    answer = ran.answer
    [record] = all_records()
    assert answer == {"id": record.id, "name": "shop", "type": browser_type, "desc": "for shopping",
                      "imported_cookies": None, "imported_ls_domains": None,
                      "import_warnings": None}  # fmt: skip
    assert (record.proxy_type, record.api_key_hash, record.confirm_before_use) == (None, None, True)
    assert record.mode == "normal" and record.source_profile is None
    assert created_bodies(server_account) == [] and deleted_ids(server_account) == []


# --- stealth browsers -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, sent, stored",
    [
        ([], {"proxy_type": None}, (None, None, None, None)),
        (["--dynamic-proxy", "us"], {"proxy_type": 0, "proxy_region": "us"}, (0, "us", None, None)),
        (["--dynamic-proxy", ""], {"proxy_type": None, "proxy_region": ""}, (None, "", None, None)),
        (["--custom-proxy", f" {PROXY_URL} "],
         {"proxy_type": 1, "proxy_host": "proxy.example", "proxy_password": "secret"},
         (1, None, PROXY_URL, None)),
        (["--static-proxy", "4"], {"proxy_type": STATIC, "static_proxy_id": 4},
         (STATIC, None, None, 4)),
    ],
)  # fmt: skip
def test_a_stealth_browser_is_created_on_the_server_then_recorded(
    server_account, options, sent, stored
):
    ran = create(*options)
    assert ran.exit_code == 0, ran.stdout
    [server_id] = server_account.browser_resources.ids()
    [body] = created_bodies(server_account)
    assert {key: body.get(key) for key in sent} == sent
    assert (body["name"], body["description"], body["mode"]) == ("shop", "for shopping", "normal")
    [record] = all_records()
    assert record.id == server_id == ran.answer["id"]
    assert (record.proxy_type, record.dynamic_proxy, record.custom_proxy,
            record.static_proxy_id) == stored  # fmt: skip
    assert record.api_key_hash == compute_api_key_hash(API_KEY)
    assert ran.answer["type"] == "stealth"


@pytest.mark.parametrize("private, mode", [("true", "private"), ("no", "normal")])
def test_private_mode_reaches_server_and_record(server_account, private, mode):
    ran = create("--private", private)
    assert ran.exit_code == 0, ran.stdout
    [body] = created_bodies(server_account)
    [record] = all_records()
    assert body["mode"] == record.mode == mode


def test_the_servers_name_and_description_win_when_they_are_texts(server_account):
    server_account.set_answer(
        "browser_create",
        Answer.reply(200, {"success": True, "browser_id": "srv-1", "name": "Shop (1)",
                           "description": ""}),
    )  # fmt: skip
    ran = create()
    assert ran.exit_code == 0, ran.stdout
    assert (ran.answer["id"], ran.answer["name"], ran.answer["desc"]) == (
        "srv-1", "Shop (1)", "for shopping",
    )  # fmt: skip


# --- refusals before anything is stored or sent -----------------------------------------------

EXCLUSIVE = "--dynamic-proxy, --custom-proxy, and --static-proxy are mutually exclusive"


UNREADABLE_HOST = (
    "The custom proxy URL has a host that cannot be read: an IPv6 address goes whole between [ "
    "and ], as in [2001:db8::1]."
)


@pytest.mark.parametrize(
    "type, name, options, message",
    [
        ("chrome", "a", ["--dynamic-proxy", "us", "--static-proxy", "2"], EXCLUSIVE),
        ("stealth", "a", ["--custom-proxy", PROXY_URL, "--dynamic-proxy", "us"], EXCLUSIVE),
        ("chrome", "a", ["--dynamic-proxy", ""],
         "Proxy settings are not supported for chrome browsers. Only stealth browsers support "
         "proxies."),
        ("chrome-direct", "a", ["--static-proxy", "1"],
         "Proxy settings are not supported for chrome-direct browsers. Only stealth browsers "
         "support proxies."),
        ("chrome", "a", ["--private", "false"],
         "--private is only supported for stealth browsers."),
        ("chrome", "a", ["--private", "maybe"], "--private must be true or false"),
        ("stealth", "a", ["--custom-proxy", "ftp://proxy.example:21"],
         "The custom proxy URL has an unsupported scheme."),
        ("stealth", "a", ["--custom-proxy", "http://user:pw@[::1:8080"], UNREADABLE_HOST),
        ("stealth", "a", ["--custom-proxy", "socks5://[proxy.example]:1080"], UNREADABLE_HOST),
        ("stealth", " ", [], "Browser name must not be empty."),
        ("chrome", "x" * 501, [], "Browser name is 501 characters long"),
    ],
)  # fmt: skip
def test_invalid_options_are_refused_before_any_change(server_account, type, name, options,
                                                       message):  # fmt: skip
    ran = create(*options, type=type, name=name)
    assert ran.exit_code == 1
    assert ran.answer["error_code"] == 7001
    assert ran.answer["error"].startswith(message)
    assert server_account.browser_resources.received() == []
    assert all_records() == []


def test_a_static_proxy_below_one_is_a_usage_error(server_account):
    ran = create("--static-proxy", "0")
    assert ran.exit_code == 2
    assert server_account.browser_resources.received() == []


def test_a_stealth_browser_needs_an_api_key(standin_server):
    ran = create()
    assert ran.exit_code == 1
    assert (ran.answer["error_code"], ran.answer["error_name"]) == (5002, "CLI_AUTH_REQUIRED")
    assert "browser create" in ran.answer["error"]
    assert standin_server.browser_resources.received() == []


# --- server refusals --------------------------------------------------------------------------


def test_a_server_refusal_keeps_its_kernel_code_and_message(server_account):
    server_account.set_answer("browser_create", Answer.fail(403, "plan does not allow it"))
    ran = create()
    assert ran.exit_code == 1
    assert (ran.answer["error_code"], ran.answer["error_name"]) == (2004, "SERVER_UNAUTHORIZED")
    assert "plan does not allow it" in ran.answer["error"]
    assert all_records() == []


class FakeManager:
    """The kernel's browser manager answering create with a fixed result."""

    result = None
    deleted: list[str] = []

    def __init__(self, config):
        self.config = config

    async def create_browser(self, **keywords):
        return self.result

    async def delete_browser(self, browser_id):
        FakeManager.deleted.append(browser_id)

    async def list_browsers(self, **keywords):
        return SimpleNamespace(success=False, data=None, error=None)


@pytest.fixture
def fake_manager(monkeypatch, server_account):
    import tide_loom_kernel

    monkeypatch.setattr(tide_loom_kernel, "BrowserManager", FakeManager)
    monkeypatch.setattr(FakeManager, "deleted", [])
    return FakeManager


def refusal(code, name="QUOTA_EXCEEDED"):
    error = SimpleNamespace(message="too many browsers", error_code=code, name=name)
    return SimpleNamespace(success=False, error=error, data=None)


@pytest.mark.parametrize(
    "result, answer",
    [
        (refusal(2002, "SERVER_REQUEST_FAILED"),
         {"error": "too many browsers", "error_code": 2002, "error_name": "SERVER_REQUEST_FAILED"}),
        # A code the kernel does not know: the generic failure code, the server's own name.
        (refusal(9876),
         {"error": "too many browsers", "error_code": 5005, "error_name": "QUOTA_EXCEEDED"}),
        (SimpleNamespace(success=False, error=None, data=None),
         {"error": "Unknown kernel error", "error_code": 7007,
          "error_name": "REGISTRY_KERNEL_BRIDGE_FAILED"}),
        (SimpleNamespace(success=True, error=None, data=None),
         {"error": "Kernel returned no browser data.", "error_code": 7007,
          "error_name": "REGISTRY_KERNEL_BRIDGE_FAILED"}),
    ],
)  # fmt: skip
def test_what_the_server_answers_instead_of_a_browser(fake_manager, result, answer):
    fake_manager.result = result
    ran = create()
    assert ran.exit_code == 1
    assert ran.answer == {**answer, "error_data": None}
    assert all_records() == [] and fake_manager.deleted == []


# --- the local record after the server create -------------------------------------------------


def test_a_duplicate_name_is_refused_before_the_server_creates_anything(server_account,
                                                                        log_records):  # fmt: skip
    first = create()
    assert first.exit_code == 0, first.stdout
    logs = log_records(LOGGER)
    ran = create()
    assert ran.exit_code == 1
    assert ran.answer["error_code"] == 7005
    assert ran.answer["error"].startswith('A browser named "shop" already exists')
    [kept] = all_records()
    assert server_account.browser_resources.ids() == [kept.id]
    assert len(created_bodies(server_account)) == 1
    assert deleted_ids(server_account) == []
    assert logs() == []


def test_a_name_only_the_server_lists_is_refused_before_the_server_creates_anything(
    server_account, log_records
):
    assert run_cli("browser", "list").exit_code == 0
    listed = server_account.browser_resources.add(name="shop")
    logs = log_records(LOGGER)
    ran = create()
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7005)
    assert created_bodies(server_account) == []
    assert deleted_ids(server_account) == []
    assert server_account.browser_resources.ids() == [listed]
    assert logs() == []


def test_a_record_that_cannot_be_written_rolls_the_server_browser_back(
    server_account, record_write_fails, log_records
):
    logs = log_records(LOGGER)
    ran = create()
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7012)
    [second_id] = deleted_ids(server_account)
    assert server_account.browser_resources.ids() == []
    assert [(r.levelname, r.msg, r.args) for r in logs()] == [
        ("WARNING", "Rolled back kernel browser %s after local registry failure", (second_id,))
    ]
    assert all_records() == []


def test_a_duplicate_chrome_name_is_refused(server_account):
    assert create(type="chrome").exit_code == 0
    ran = create(type="chrome-direct")
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7005)
    assert len(all_records()) == 1


def test_a_failed_server_rollback_is_logged_as_an_error(
    fleet, server_account, monkeypatch, record_write_fails, log_records
):
    gate = fleet._require_api_key
    fail_key_gate_after(fleet, monkeypatch, passing_calls=1)
    logs = log_records(LOGGER)
    ran = create()
    assert (ran.exit_code, ran.answer["error_code"]) == (1, 7012)
    [record] = logs()
    assert (record.levelname, record.msg) == ("ERROR", "Failed to roll back kernel browser %s")
    assert record.exc_info[1].args == ("settings vanished",)
    [left_behind] = server_account.browser_resources.ids()
    # The next command finds the browser the failed create left and deletes it.
    monkeypatch.setattr(fleet, "_require_api_key", gate)
    record_write_fails["failing"] = False
    listed = run_cli("browser", "list")
    assert listed.answer["total"] == 0
    assert deleted_ids(server_account) == [left_behind]


def test_a_listing_without_the_new_browser_does_not_cost_its_record(server_account):
    # The server's listing lags behind its create: the record is kept, the server untouched.
    empty = {"success": True, "items": [], "page": 1, "total_pages": 1}
    server_account.set_answer("browser_list", Answer.reply(200, empty))
    ran = create("--dynamic-proxy", "de")
    assert ran.exit_code == 0, ran.stdout
    [record] = all_records()
    assert (record.id, record.name, record.dynamic_proxy) == (ran.answer["id"], "shop", "de")
    assert deleted_ids(server_account) == []


def test_a_failed_refresh_keeps_the_record_and_the_server_browser(
    fleet, server_account, monkeypatch, log_records
):
    syncs = []

    def sync_failing_after_create(registry):
        syncs.append(registry)
        if len(syncs) == 2:
            raise RuntimeError("registry went away")

    monkeypatch.setattr(fleet, "_sync_stealth_from_server", sync_failing_after_create)
    logs = log_records(LOGGER)
    ran = create()
    assert ran.exit_code == 0, ran.stdout
    [record] = all_records()
    assert record.id == ran.answer["id"] == server_account.browser_resources.ids()[0]
    assert deleted_ids(server_account) == []
    [warning] = logs()
    assert warning.levelname == "WARNING" and warning.args == (record.id,)


def test_the_body_is_an_inner_function_handed_to_the_runner(fleet, monkeypatch):
    handed = []
    monkeypatch.setattr(fleet, "_run_and_output", lambda *args: handed.append(args))
    assert fleet.browser_create("the context") is None
    [(ctx, action, body)] = handed
    assert (ctx, action) == ("the context", "browser_create")
    assert (body.__qualname__, body.__annotations__) == (
        "browser_create.<locals>._execute", {"return": "BrowserCreateResult"},
    )  # fmt: skip
