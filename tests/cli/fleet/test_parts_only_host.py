"""`browser list` and `browser delete` in a host that offers exactly the calls the module's
documented contract gives it, and nothing of our stand-in's extras: no registry batch, no
settings `model_copy`, no runtime-files helper, only the kernel's documented error codes, and
result models that keep what they are given."""

from __future__ import annotations

import dataclasses
import enum
import hashlib
import logging
import types
from pathlib import Path
from typing import Any

import pytest
import typer
from support.parts_host import hosted_by

MODULE = "tide_loom_cli.commands.fleet"
API_KEY = "parts-only-key"
KEY_HASH = hashlib.sha256(API_KEY.encode()).hexdigest()


class BrowserType(enum.StrEnum):
    CHROME = "chrome"
    CHROME_DIRECT = "chrome-direct"
    STEALTH = "stealth"


class BrowserSource(enum.StrEnum):
    LOCAL = "local"
    SERVER = "server"


class OutputFormat(enum.StrEnum):
    JSON = "json"
    TABLE = "table"


class ProxyType(enum.IntEnum):
    DYNAMIC = 0
    CUSTOM = 1
    NONE = 2
    STATIC = 3


class KernelErrorCode(enum.IntEnum):
    """The kernel's error codes the overview names, and no other."""

    ALREADY_RUNNING = 1001
    ALREADY_STARTING = 1002
    LOCK_ACQUIRE_TIMEOUT = 1003
    RUNTIME_NOT_FOUND = 1004
    START_CONFIG_REQUEST_FAILED = 2001
    KERNEL_NOT_AVAILABLE = 3001
    KERNEL_INTEGRITY_FAILED = 3002
    GATEWAY_BINARY_NOT_AVAILABLE = 3003
    DOWNLOAD_FAILED = 3004
    BROWSER_LAUNCH_FAILED = 4001
    GATEWAY_LAUNCH_FAILED = 4002
    BROWSER_IPC_TIMEOUT = 4003


class CLIErrorCode(enum.IntEnum):
    COMMAND_EXECUTION_FAILED = 5005
    REGISTRY_INVALID_PARAM = 7001
    REGISTRY_BROWSER_NOT_FOUND = 7002
    REGISTRY_KERNEL_BRIDGE_FAILED = 7007


class TideLoomCLIError(Exception):
    code = CLIErrorCode.COMMAND_EXECUTION_FAILED

    def __init__(self, message, error_code=None, error_name=None):
        super().__init__(message)
        self.message = message
        self.error_code = self.code if error_code is None else error_code
        self.error_name = error_name
        self.error_data = None


def error_class(name: str, code: CLIErrorCode = CLIErrorCode.COMMAND_EXECUTION_FAILED) -> type:
    return type(name, (TideLoomCLIError,), {"code": code})


class Record:
    """Keyword-constructed result record that keeps its values as given."""

    def __init__(self, **fields: Any) -> None:
        self.__dict__.update(fields)


def model(name: str) -> type:
    return type(name, (Record,), {})


@dataclasses.dataclass
class RegistryBrowser:
    id: str
    name: str
    type: BrowserType
    source: BrowserSource
    desc: str = ""
    mode: str = "normal"
    proxy_type: int | None = None
    dynamic_proxy: str | None = None
    custom_proxy: str | None = None
    static_proxy_id: int | None = None
    confirm_before_use: bool = False
    profile: str | None = None
    source_profile: str | None = None
    api_key_hash: str | None = None
    created_at_ms: int = 1
    updated_at_ms: int = 1


class Registry:
    """The registry calls of the contract, over one in-memory table per registry file."""

    tables: dict[str, dict[str, RegistryBrowser]] = {}

    def __init__(self, registry_path: Path) -> None:
        self._browsers = self.tables.setdefault(str(registry_path), {})

    def list_browsers(self, api_key_hash):
        return [b for b in self._browsers.values() if b.api_key_hash in (None, api_key_hash)]

    def list_browsers_by_type(self, browser_type):
        return [b for b in self._browsers.values() if b.type == browser_type]

    def get_browser(self, browser_id):
        return self._browsers.get(browser_id)

    def create_browser(self, *, type, name, desc, mode, proxy_type, dynamic_proxy, custom_proxy,
                       static_proxy_id, confirm_before_use, source_profile, remote_browser_id,
                       api_key_hash):  # fmt: skip
        browser_id = remote_browser_id or f"local-{len(self._browsers)}"
        self._browsers[browser_id] = RegistryBrowser(
            browser_id, name, BrowserType(type), BrowserSource.LOCAL, desc, mode, proxy_type,
            dynamic_proxy, custom_proxy, static_proxy_id, confirm_before_use, None,
            source_profile, api_key_hash,
        )  # fmt: skip
        return self._browsers[browser_id]

    def sync_browser_from_server(self, *, browser_id, name, desc, mode, proxy_type, dynamic_proxy,
                                 custom_proxy, static_proxy_id, api_key_hash):  # fmt: skip
        self._browsers[browser_id] = RegistryBrowser(
            browser_id, name, BrowserType.STEALTH, BrowserSource.SERVER, desc, mode, proxy_type,
            dynamic_proxy, custom_proxy, static_proxy_id, api_key_hash=api_key_hash,
        )  # fmt: skip

    def update_browser(self, browser_id, **changes):
        self._browsers[browser_id] = dataclasses.replace(self._browsers[browser_id], **changes)
        return self._browsers[browser_id]

    def delete_browser(self, browser_id):
        return self._browsers.pop(browser_id)


class Server:
    """The kernel's browser manager as the contract gives it, over a list of server browsers."""

    def __init__(self) -> None:
        self.browsers: dict[str, dict[str, Any]] = {}
        self.delete_error: Any = None
        self.configs: list[Any] = []

    def manager_class(self) -> type:
        server = self

        class BrowserManager:
            def __init__(self, config):
                server.configs.append(config)

            async def list_browsers(self, limit, page):
                items = list(server.browsers.values())[(page - 1) * limit : page * limit]
                listed = [types.SimpleNamespace(browser_id=i, **v) for i, v in items_of(items)]
                data = types.SimpleNamespace(items=listed)
                return types.SimpleNamespace(success=True, error=None, data=data)

            async def delete_browser(self, browser_id):
                if server.delete_error is not None:
                    return types.SimpleNamespace(success=False, error=server.delete_error)
                server.browsers = {i: v for i, v in server.browsers.items() if i != browser_id}
                return types.SimpleNamespace(success=True, error=None)

        def items_of(items):
            return [(v["browser_id"], {k: x for k, x in v.items() if k != "browser_id"})
                    for v in items]  # fmt: skip

        return BrowserManager

    def add(self, browser_id: str, name: str) -> None:
        self.browsers[browser_id] = {
            "browser_id": browser_id, "name": name, "description": "", "mode": None,
            "proxy": None, "proxy_type": None, "proxy_region": None, "static_proxy_id": None,
        }  # fmt: skip


class Runtime:
    """The command runtime: runs the body, maps a failure, keeps the response."""

    responses: list[Any] = []

    def run_model_command(self, invocation, fn, exception_mapper):
        try:
            response = fn()
        except Exception as exc:
            response = exception_mapper(exc)
        self.responses.append(response)
        failed = type(response).__name__ == "ErrorResponse"
        return types.SimpleNamespace(exit_code=1 if failed else 0)


@pytest.fixture
def host(tmp_path, monkeypatch):
    """The fake host modules, the server behind them, and where they keep their files."""
    monkeypatch.setattr(Registry, "tables", {})
    monkeypatch.setattr(Runtime, "responses", [])
    server = Server()
    settings = types.SimpleNamespace(
        api_key=API_KEY, root_dir=str(tmp_path / "root"),
        kernel_config=lambda: {"api_key": settings.api_key},
    )  # fmt: skip
    registry_file = tmp_path / "registry.db"
    profiles = tmp_path / "profiles"
    registry_names = [
        "RegistryBrowserNotFoundError", "RegistryBrowserRunningError",
        "RegistryCustomProxyRequiredError", "RegistryDuplicateBrowserNameError",
        "RegistryEmptyResultError", "RegistryInvalidParamError", "RegistryKernelBridgeError",
        "RegistryProfileImportFailedError", "RegistryProfileSourceNotFoundError",
        "RegistrySyncFailedError", "RegistryUnsupportedTargetError",
    ]  # fmt: skip
    codes = {"RegistryBrowserNotFoundError": CLIErrorCode.REGISTRY_BROWSER_NOT_FOUND,
             "RegistryInvalidParamError": CLIErrorCode.REGISTRY_INVALID_PARAM,
             "RegistryKernelBridgeError": CLIErrorCode.REGISTRY_KERNEL_BRIDGE_FAILED}  # fmt: skip

    def migrate_if_needed(*, registry_path, kernel_list_fn):
        registry_path.touch()
        registry = Registry(registry_path)
        for entry in kernel_list_fn() if kernel_list_fn else []:
            registry.sync_browser_from_server(
                browser_id=entry["id"], name=entry["name"], desc=entry["description"],
                mode=entry["mode"], proxy_type=entry["proxy_type"],
                dynamic_proxy=entry["proxy_region"], custom_proxy=entry["proxy"],
                static_proxy_id=entry["static_proxy_id"], api_key_hash=KEY_HASH,
            )  # fmt: skip

    modules = {
        "tide_loom_kernel": {"BrowserManager": server.manager_class()},
        "tide_loom_kernel.domain.error_codes": {"ErrorCode": KernelErrorCode},
        "tide_loom_cli.command_runner": {"run_command": lambda *a, **k: None},
        "tide_loom_cli.conf": {
            "get_settings": lambda: settings,
            "is_unauthorized_error": lambda message: False,
            "format_unauthorized_error": lambda message, command: message,
        },
        "tide_loom_cli.conf.paths": {
            "registry_path": lambda: registry_file,
            "browser_profile_dir": lambda browser_id: profiles / browser_id,
        },
        "tide_loom_cli.conf.settings": {
            "get_settings": lambda: settings,
            "save_api_key": lambda key: None,
        },  # fmt: skip
        "tide_loom_cli.conf.env": {"TIDELOOM_API_KEY": "PARTS_ONLY_API_KEY"},
        "tide_loom_cli.conf.auth": {"_build_auth_error_message": lambda command: "no key"},
        "tide_loom_cli.enums": {
            "BrowserType": BrowserType,
            "OutputFormat": OutputFormat,
            "ProxyType": ProxyType,
        },  # fmt: skip
        "tide_loom_cli.error_codes": {
            "CLIErrorCode": CLIErrorCode,
            "cli_error_name": lambda code: code.name,
        },  # fmt: skip
        "tide_loom_cli.errors": {
            "TideLoomCLIError": TideLoomCLIError,
            "CLIAuthRequiredError": error_class("CLIAuthRequiredError"),
            "CLIMissingSessionOptionError": error_class("CLIMissingSessionOptionError"),
            "CommandMissingBrowserIDError": error_class("CommandMissingBrowserIDError"),
        },
        "tide_loom_cli.models": {
            name: model(name)
            for name in (
                "BrowserCreateResult",
                "BrowserDeleteResult",
                "BrowserItem",
                "BrowserListResult",
                "BrowserUpdateResult",
                "CliResponse",
                "ErrorResponse",
                "ImportProfileResult",
                "ProfileItem",
                "ProfileListResult",
                "RegionItem",
                "RegionsResult",
            )
        },  # fmt: skip
        "tide_loom_cli.models.browser": {"validate_custom_proxy_url": lambda url: url},
        "tide_loom_cli.output": {"CommandOutputWriter": Record},
        "tide_loom_cli.registry": {
            "Registry": Registry,
            **{
                name: error_class(name, codes.get(name, CLIErrorCode.COMMAND_EXECUTION_FAILED))
                for name in registry_names
            },
            "validate_browser_desc": lambda desc: None,
            "validate_browser_name": lambda name: None,
            "compute_api_key_hash": lambda key: hashlib.sha256(key.encode()).hexdigest(),
        },  # fmt: skip
        "tide_loom_cli.registry_migration": {
            "migrate_if_needed": migrate_if_needed,
            "migrate_browser_records_if_needed": lambda **kwargs: None,
        },
        "tide_loom_cli.runtime": {"CommandInvocation": Record, "CommandRuntime": Runtime},
        "tide_loom_cli.session.actions": {"Action": types.SimpleNamespace(OPEN="open")},
        "tide_loom_cli.session.actions.portal": {"OpenParams": Record},
        "tide_loom_cli.browser_liveness": {
            "enrich_browsers_with_live_state_sync": lambda browsers: [
                (b, "stopped", None) for b in browsers
            ],
            "list_sessions_by_browser_sync": lambda: {},
            "validate_browser_idle_sync": lambda browser_id, name: None,
        },
    }
    return types.SimpleNamespace(
        modules=modules, server=server, settings=settings, profiles=profiles,
        root=Path(settings.root_dir), registry=lambda: Registry(registry_file),
    )  # fmt: skip


def run(fleet, command, *args):
    """The command as the command line calls it; its response and whether it ended with exit 1."""
    ctx = types.SimpleNamespace(obj={"format": OutputFormat.JSON, "session": ""})
    try:
        command(ctx, *args)
        failed = False
    except typer.Exit:
        failed = True
    [response] = Runtime.responses[-1:]
    return response, failed


def local_browser(host) -> str:
    return host.registry().create_browser(
        type="chrome", name="local", desc="", mode="normal", proxy_type=None, dynamic_proxy=None,
        custom_proxy=None, static_proxy_id=None, confirm_before_use=False, source_profile=None,
        remote_browser_id=None, api_key_hash=None,
    ).id  # fmt: skip


def chrome_browser(host) -> str:
    """A chrome browser with its managed profile and its legacy record on disk."""
    browser_id = local_browser(host)
    (host.profiles / browser_id).mkdir(parents=True)
    legacy = host.root / "browsers" / browser_id
    legacy.mkdir(parents=True)
    (legacy / "browser_record.json").write_text("{}")
    return browser_id


@pytest.mark.parametrize("key_in", ["settings", "environment"])
def test_list_syncs_and_builds_one_browser_item_per_browser(host, monkeypatch, caplog, key_in):
    if key_in == "environment":
        host.settings.api_key = None
        monkeypatch.setenv("PARTS_ONLY_API_KEY", API_KEY)
    host.server.add("srv-1", "on the server")
    with hosted_by(MODULE, host.modules) as fleet, caplog.at_level(logging.DEBUG, MODULE):
        fleet._get_registry()  # the first run seeds the registry with the server's browsers
        local = local_browser(host)
        host.server.add("srv-2", "added later")  # brought in by the sync
        response, failed = run(fleet, fleet.browser_list)
    assert not failed, vars(response)
    assert type(response).__name__ == "BrowserListResult"
    assert {type(item).__name__ for item in response.browsers} == {"BrowserItem"}
    assert sorted(item.id for item in response.browsers) == sorted([local, "srv-1", "srv-2"])
    assert response.total == 3
    assert not [r for r in caplog.records if "not brought up to date" in r.getMessage()]


def test_delete_of_a_chrome_browser_removes_its_record_and_files(host):
    with hosted_by(MODULE, host.modules) as fleet:
        fleet._get_registry()
        browser_id = chrome_browser(host)
        response, failed = run(fleet, fleet.browser_delete, browser_id)
    assert not failed, vars(response)
    assert (response.id, response.name) == (browser_id, "local")
    assert host.registry().get_browser(browser_id) is None
    assert not (host.profiles / browser_id).exists()
    assert not (host.root / "browsers" / browser_id).exists()


def refusal(message: str, code: KernelErrorCode) -> types.SimpleNamespace:
    return types.SimpleNamespace(message=message, error_code=code.value, name=code.name)


def test_delete_of_a_stealth_browser_the_server_no_longer_has(host):
    host.server.add("srv-1", "gone")
    host.server.delete_error = refusal("Browser srv-1 does not exist", KernelErrorCode(2001))
    with hosted_by(MODULE, host.modules) as fleet:
        fleet._get_registry()
        response, failed = run(fleet, fleet.browser_delete, "srv-1")
    assert not failed, vars(response)
    assert host.registry().get_browser("srv-1") is None


def test_any_other_refusal_keeps_its_code_and_message_and_the_record(host):
    host.server.add("srv-1", "locked")
    host.server.delete_error = refusal("Browser is locked", KernelErrorCode.DOWNLOAD_FAILED)
    with hosted_by(MODULE, host.modules) as fleet:
        fleet._get_registry()
        response, failed = run(fleet, fleet.browser_delete, "srv-1")
    assert failed
    assert (response.error, response.error_code, response.error_name) == (
        "Browser is locked",
        KernelErrorCode.DOWNLOAD_FAILED,
        "DOWNLOAD_FAILED",
    )
    assert host.registry().get_browser("srv-1") is not None
