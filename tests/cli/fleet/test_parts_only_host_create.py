"""`browser create --source-profile` in a host that offers exactly the calls the Parts give it:
the registry's twelve-keyword create and no marks, no profile paths or staging beyond the
transfer, the import's operations lock. The create is the Part's plain one there: the browser is
recorded, seeded and reported, and a failed import undoes it."""

from __future__ import annotations

import contextlib
import itertools
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest
import typer
from support.parts_host import hosted_by
from tide_loom_cli import errors
from tide_loom_cli.enums import BrowserType, OutputFormat, ProxyType
from tide_loom_cli.error_codes import CLIErrorCode, cli_error_name
from tide_loom_cli.models import (
    BrowserCreateResult,
    BrowserDeleteResult,
    BrowserItem,
    BrowserListResult,
    BrowserUpdateResult,
    CliResponse,
    ErrorResponse,
    ImportProfileResult,
    ProfileItem,
    ProfileListResult,
    RegionItem,
    RegionsResult,
)
from tide_loom_cli.models.browser import validate_custom_proxy_url
from tide_loom_cli.output import CommandOutputWriter
from tide_loom_cli.registry import (
    compute_api_key_hash,
    validate_browser_desc,
    validate_browser_name,
)
from tide_loom_cli.registry import errors as registry_errors
from tide_loom_kernel.domain.enums import BrowserProfileMode
from tide_loom_kernel.domain.error_codes import ErrorCode

MODULE = "tide_loom_cli.commands.fleet"
PROFILE_ID = "local_personal"
API_KEY = "account-key"

REGISTRY_ERRORS = [
    "RegistryBrowserNotFoundError", "RegistryBrowserRunningError",
    "RegistryCustomProxyRequiredError", "RegistryDuplicateBrowserNameError",
    "RegistryEmptyResultError", "RegistryInvalidParamError", "RegistryKernelBridgeError",
    "RegistryProfileImportFailedError", "RegistryProfileSourceNotFoundError",
    "RegistrySyncFailedError", "RegistryUnsupportedTargetError",
]  # fmt: skip
CREATE_KEYWORDS = [
    "type", "name", "desc", "mode", "proxy_type", "dynamic_proxy", "custom_proxy",
    "static_proxy_id", "confirm_before_use", "source_profile", "remote_browser_id",
    "api_key_hash",
]  # fmt: skip


@dataclass
class PartsWorld:
    """What the fake host holds and what was asked of it."""

    root: Path
    browsers: dict[str, SimpleNamespace] = field(default_factory=dict)
    server: dict[str, dict[str, Any]] = field(default_factory=dict)
    creates: list[dict[str, Any]] = field(default_factory=list)
    transfers: list[dict[str, Any]] = field(default_factory=list)
    locked: list[str] = field(default_factory=list)
    responses: list[Any] = field(default_factory=list)
    ids: Any = field(default_factory=lambda: itertools.count(1))


def parts_registry(world: PartsWorld) -> type:
    """The registry of Parts 5.102 and 6.208: these calls and no others."""

    class Registry:
        def __init__(self, *, registry_path):
            self.registry_path = registry_path

        def list_browsers(self, *, api_key_hash):
            return [b for b in world.browsers.values() if b.api_key_hash in (None, api_key_hash)]

        def list_browsers_by_type(self, browser_type):
            return [b for b in world.browsers.values() if b.type == browser_type]

        def get_browser(self, browser_id):
            return world.browsers.get(browser_id)

        def create_browser(self, *, type, name, desc, mode, proxy_type, dynamic_proxy,
                           custom_proxy, static_proxy_id, confirm_before_use, source_profile,
                           remote_browser_id, api_key_hash):  # fmt: skip
            fields = {k: v for k, v in locals().items() if k not in ("self", "world")}
            world.creates.append(fields)
            browser_id = remote_browser_id or f"local-{next(world.ids)}"
            record = SimpleNamespace(
                id=browser_id, source=SimpleNamespace(value="local"), profile=None,
                created_at_ms=1, updated_at_ms=1, **{**fields, "type": BrowserType(type)},
            )  # fmt: skip
            del record.remote_browser_id
            world.browsers[browser_id] = record
            return record

        def sync_browser_from_server(self, **fields):
            pass  # the server's browsers are the test's own; nothing to bring in

        def update_browser(self, browser_id, **changes):
            vars(world.browsers[browser_id]).update(changes)
            return world.browsers[browser_id]

        def delete_browser(self, browser_id):
            return world.browsers.pop(browser_id)

    return Registry


def kernel_manager(world: PartsWorld) -> type:
    """The kernel's browser manager of Part 5.103, over the test's server browsers."""

    class BrowserManager:
        def __init__(self, *, config):
            self.config = config

        async def create_browser(self, *, name, description, proxy, proxy_type, proxy_region,
                                 static_proxy_id, mode):  # fmt: skip
            browser_id = f"server-{next(world.ids)}"
            world.server[browser_id] = {"name": name, "description": description}
            data = SimpleNamespace(browser_id=browser_id, name=name, description=description)
            return SimpleNamespace(success=True, error=None, data=data)

        async def list_browsers(self, *, limit, page):
            items = [SimpleNamespace(browser_id=i, mode=None, proxy=None, proxy_type=None,
                                     proxy_region=None, static_proxy_id=None, **b)
                     for i, b in world.server.items()]  # fmt: skip
            return SimpleNamespace(success=True, error=None, data=SimpleNamespace(items=items))

        async def delete_browser(self, browser_id):
            world.server.pop(browser_id, None)
            return SimpleNamespace(success=True, error=None, data=None)

    return BrowserManager


def command_runtime(world: PartsWorld) -> dict[str, object]:
    """The command runtime the runner of Part 5.101 hands its body to."""

    class CommandInvocation:
        def __init__(self, **fields):
            self.__dict__.update(fields)

    class CommandRuntime:
        def run_model_command(self, invocation, fn, *, exception_mapper):
            try:
                response = fn()
            except Exception as exc:
                response = exception_mapper(exc)
            world.responses.append(response)
            return SimpleNamespace(exit_code=int(isinstance(response, ErrorResponse)))

    return {"CommandInvocation": CommandInvocation, "CommandRuntime": CommandRuntime}


def profile_transfer(world: PartsWorld) -> dict[str, object]:
    """`resolve_profile` and `execute_transfer`: one local profile, copied as one file."""
    path = str(world.root / "chrome" / "Default")
    source = SimpleNamespace(source_type="local", profile_id=PROFILE_ID, path=path,
                             profile_name="Personal")  # fmt: skip

    def resolve_profile(profile_id):
        return source if profile_id == PROFILE_ID else None

    def execute_transfer(*, source_profile, target_browser_id, target_type, target_profile_dir):
        world.transfers.append({k: v for k, v in locals().items() if k != "world"})
        target = Path(target_profile_dir or world.root / "kernel" / target_browser_id)
        (target / "Network").mkdir(parents=True)
        (target / "Network" / "Cookies").write_text("one cookie")
        return {"channel": "chrome_profile", "cookies_count": 1, "ls_domains_count": 0}

    return {"resolve_profile": resolve_profile, "execute_transfer": execute_transfer}


def parts_host(world: PartsWorld) -> dict[str, dict[str, object]]:
    settings = SimpleNamespace(api_key=API_KEY, root_dir=str(world.root),
                               kernel_config=lambda: {"root_dir": str(world.root)})  # fmt: skip
    registry_file = world.root / "registry.db"
    registry_file.write_text("")  # present: no first-run migration

    @contextlib.contextmanager
    def acquire_ops_lock(browser_id):
        world.locked.append(browser_id)
        yield

    return {
        "tide_loom_kernel": {"BrowserManager": kernel_manager(world)},
        "tide_loom_kernel.domain.enums": {"BrowserProfileMode": BrowserProfileMode},
        "tide_loom_kernel.domain.error_codes": {"ErrorCode": ErrorCode},
        "tide_loom_cli.browser_liveness": {
            "acquire_ops_lock": acquire_ops_lock,
            "validate_browser_idle_sync": lambda browser_id, name=None: None,
        },
        "tide_loom_cli.command_runner": {"run_command": lambda *args, **kwargs: None},
        "tide_loom_cli.conf": {
            "get_settings": lambda: settings,
            "is_unauthorized_error": lambda message: False,
            "format_unauthorized_error": lambda message, command=None: message,
        },
        "tide_loom_cli.conf.auth": {"_build_auth_error_message": lambda label: "no key"},
        "tide_loom_cli.conf.env": {"TIDELOOM_API_KEY": "TIDE_LOOM_API_KEY"},
        "tide_loom_cli.conf.paths": {
            "browser_profile_dir": lambda browser_id: world.root / "profiles" / browser_id,
            "registry_path": lambda: registry_file,
        },
        "tide_loom_cli.conf.settings": {
            "get_settings": lambda: settings,
            "save_api_key": lambda key: None,
        },  # fmt: skip
        "tide_loom_cli.enums": {
            "BrowserType": BrowserType,
            "OutputFormat": OutputFormat,
            "ProxyType": ProxyType,
        },  # fmt: skip
        "tide_loom_cli.error_codes": {
            "CLIErrorCode": CLIErrorCode,
            "cli_error_name": cli_error_name,
        },  # fmt: skip
        "tide_loom_cli.errors": {
            name: getattr(errors, name)
            for name in (
                "TideLoomCLIError",
                "CLIAuthRequiredError",
                "CLIMissingSessionOptionError",
                "CommandMissingBrowserIDError",
            )
        },  # fmt: skip
        "tide_loom_cli.models": {
            model.__name__: model
            for model in (
                BrowserCreateResult,
                BrowserDeleteResult,
                BrowserItem,
                BrowserListResult,
                BrowserUpdateResult,
                CliResponse,
                ErrorResponse,
                ImportProfileResult,
                ProfileItem,
                ProfileListResult,
                RegionItem,
                RegionsResult,
            )
        },  # fmt: skip
        "tide_loom_cli.models.browser": {"validate_custom_proxy_url": validate_custom_proxy_url},
        "tide_loom_cli.output": {"CommandOutputWriter": CommandOutputWriter},
        "tide_loom_cli.profile.transfer": profile_transfer(world),
        "tide_loom_cli.registry": {
            "Registry": parts_registry(world),
            **{name: getattr(registry_errors, name) for name in REGISTRY_ERRORS},
            "compute_api_key_hash": compute_api_key_hash,
            "validate_browser_desc": validate_browser_desc,
            "validate_browser_name": validate_browser_name,
        },
        "tide_loom_cli.registry_migration": {
            "migrate_if_needed": lambda **kwargs: None,
            "migrate_browser_records_if_needed": lambda **kwargs: None,
        },
        "tide_loom_cli.runtime": command_runtime(world),
        "tide_loom_cli.session.actions": {"Action": SimpleNamespace(OPEN="open")},
        "tide_loom_cli.session.actions.portal": {"OpenParams": SimpleNamespace},
    }


@pytest.fixture
def world(tmp_path: Path) -> PartsWorld:
    return PartsWorld(tmp_path)


def create(fleet, browser_type: str, source_profile: str) -> None:
    ctx = SimpleNamespace(obj={"format": OutputFormat.JSON, "session": ""})
    fleet.browser_create(ctx, BrowserType(browser_type), "seeded", "", source_profile, None, None,
                         None, None, False)  # fmt: skip


@pytest.mark.parametrize("browser_type", ["chrome", "stealth"])
def test_a_create_with_a_source_profile_is_recorded_seeded_and_reported(world, browser_type):
    with hosted_by(MODULE, parts_host(world)) as fleet:
        create(fleet, browser_type, PROFILE_ID)
    [result] = world.responses
    assert isinstance(result, BrowserCreateResult), result
    assert (result.name, result.type, result.imported_cookies) == ("seeded", browser_type, 1)
    [created] = world.creates
    assert list(created) == CREATE_KEYWORDS
    assert created["source_profile"] == PROFILE_ID
    assert list(world.browsers) == [result.id]
    [transfer] = world.transfers
    assert list(transfer) == ["source_profile", "target_browser_id", "target_type",
                              "target_profile_dir"]  # fmt: skip
    assert transfer["target_browser_id"] == result.id
    assert world.locked == [result.id]
    assert list(world.server) == ([result.id] if browser_type == "stealth" else [])


@pytest.mark.parametrize("browser_type", ["chrome", "stealth"])
def test_a_failed_import_undoes_the_create(world, browser_type):
    with hosted_by(MODULE, parts_host(world)) as fleet, pytest.raises(typer.Exit):
        create(fleet, browser_type, "local_unknown")
    [response] = world.responses
    assert response.error == 'Source profile "local_unknown" not found.'
    assert len(world.creates) == 1
    assert world.browsers == {}
    assert world.server == {}
    assert not (world.root / "profiles").exists()
