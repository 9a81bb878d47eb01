"""The browser command module's host as its documented contract gives it, and nothing more.

`FleetHost` holds what such a host keeps (the registry's records, the server's browsers) and
what was asked of it (registry creates, command responses); `host.modules(extra)` are its host
modules for `hosted_by`, with a test's own names laid over them module by module. No registry
batch or marks, no settings `model_copy`, no runtime-files helper; only the kernel's documented
error codes, error classes of the documented shape, and result models that keep what they are
given: all as the host contract (support.host_contract) declares them. The registry file is
absent until the module's first run creates it (or a test does).

    host = FleetHost(tmp_path)
    with hosted_by(FLEET, host.modules()) as fleet:
        response, failed = host.run(fleet.browser_delete, browser_id)
"""

from __future__ import annotations

import dataclasses
import enum
import inspect
import itertools
import types
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any

import typer
from tide_loom_cli.enums import BrowserSource, BrowserType, OutputFormat
from tide_loom_cli.error_codes import CLIErrorCode as _OurCLIErrorCode
from tide_loom_cli.registry import compute_api_key_hash

from support.documented_host import documented_enum
from support.host_contract import CLI_ERRORS, KEYWORDS, REGISTRY_ERRORS, RESULT_MODELS

FLEET = "tide_loom_cli.commands.fleet"
REGISTRY = "tide_loom_cli.registry.Registry"
KERNEL_MANAGER = "tide_loom_kernel.BrowserManager"
MIGRATION = "tide_loom_cli.registry_migration"
API_KEY = "documented-host-key"
# The name of the key's environment variable: one no other test sets.
API_KEY_VARIABLE = "DOCUMENTED_HOST_API_KEY"

KernelErrorCode = documented_enum("tide_loom_kernel.domain.error_codes", "ErrorCode")
CLIErrorCode = documented_enum("tide_loom_cli.error_codes", "CLIErrorCode")
# The registry error classes' own codes, our host's values, apart from CLIErrorCode: the
# documented calls never name one, so a strict read of one fails here.
RegistryErrorCode = enum.IntEnum(
    "RegistryErrorCode",
    [(code, _OurCLIErrorCode[code].value) for code in REGISTRY_ERRORS.values()],
)


class TideLoomCLIError(Exception):
    code = CLIErrorCode.COMMAND_EXECUTION_FAILED

    def __init__(self, message, error_code=None, error_name=None):
        super().__init__(message)
        self.message = message
        self.error_code = self.code if error_code is None else error_code
        self.error_name = error_name
        self.error_data = None


def error_class(name: str, code: enum.IntEnum = CLIErrorCode.COMMAND_EXECUTION_FAILED) -> type:
    return type(name, (TideLoomCLIError,), {"code": code})


class Record:
    """Keyword-constructed result record that keeps its values as given; a model with declared
    fields takes only those."""

    fields: tuple[str, ...] | None = None

    def __init__(self, **fields: Any) -> None:
        if self.fields is not None and (unknown := fields.keys() - set(self.fields)):
            raise TypeError(f"{type(self).__name__} takes no {sorted(unknown)}")
        self.__dict__.update(fields)


def declared(holder: str):
    """A fake of `holder`'s function as the host contract declares it: its keyword-only
    parameters are the declared keywords (a keyword outside them fails the call)."""

    def check(function):
        keywords = [
            p.name for p in inspect.signature(function).parameters.values()
            if p.kind in (p.KEYWORD_ONLY, p.VAR_KEYWORD)
        ]  # fmt: skip
        wanted = KEYWORDS[(holder, function.__name__)]
        assert keywords == list(wanted), f"{function.__name__} takes {keywords}, not {wanted}"
        return function

    return check


def result_model(name: str) -> type:
    fields = RESULT_MODELS[name]
    # Declared as a model declares them before it is first built: the signature takes any
    # keyword, the fields say which it keeps.
    declared = {} if fields is None else {"model_fields": dict.fromkeys(fields)}
    return type(name, (Record,), {"fields": fields, **declared})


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


@dataclasses.dataclass
class FleetHost:
    """What the fake host holds and what was asked of it. `server` maps a server browser's id
    to its listed fields; `refusal`, when set, is the server's answer to every delete."""

    root: Path
    browsers: dict[str, RegistryBrowser] = dataclasses.field(default_factory=dict)
    server: dict[str, dict[str, Any]] = dataclasses.field(default_factory=dict)
    creates: list[dict[str, Any]] = dataclasses.field(default_factory=list)
    responses: list[Any] = dataclasses.field(default_factory=list)
    refusal: Any = None
    ids: Iterator[int] = dataclasses.field(default_factory=lambda: itertools.count(1))

    def __post_init__(self) -> None:
        self.settings = types.SimpleNamespace(
            api_key=API_KEY, root_dir=str(self.root),
            kernel_config=lambda: {"api_key": self.settings.api_key, "root_dir": str(self.root)},
        )  # fmt: skip
        self.registry_file = self.root / "registry.db"
        self.profiles = self.root / "profiles"

    def registry(self):
        """A registry over this host's records, as the module makes one."""
        return registry_class(self)(registry_path=self.registry_file)

    def add_server_browser(self, browser_id: str, name: str, description: str = "") -> None:
        self.server[browser_id] = {
            "name": name, "description": description, "mode": None, "proxy": None,
            "proxy_type": None, "proxy_region": None, "static_proxy_id": None,
        }  # fmt: skip

    def run(self, command, *args) -> tuple[Any, bool]:
        """The command as the command line calls it: its response and whether it ended with
        exit 1."""
        ctx = types.SimpleNamespace(obj={"format": OutputFormat.JSON, "session": ""})
        try:
            command(ctx, *args)
            failed = False
        except typer.Exit:
            failed = True
        [response] = self.responses[-1:]
        return response, failed

    def modules(
        self, extra: Mapping[str, Mapping[str, object]] | None = None
    ) -> dict[str, dict[str, object]]:
        """The host modules and their names; `extra` adds names (or modules) to them."""
        modules = documented_modules(self)
        for name, names in (extra or {}).items():
            modules[name] = {**modules.get(name, {}), **names}
        return modules


def registry_class(host: FleetHost) -> type:
    """The documented registry: these calls and no others, over the host's records."""

    class Registry:
        def __init__(self, *, registry_path):
            self.registry_path = registry_path

        @declared(REGISTRY)
        def list_browsers(self, *, api_key_hash):
            return [b for b in host.browsers.values() if b.api_key_hash in (None, api_key_hash)]

        def list_browsers_by_type(self, browser_type):
            return [b for b in host.browsers.values() if b.type == browser_type]

        def get_browser(self, browser_id):
            return host.browsers.get(browser_id)

        @declared(REGISTRY)
        def create_browser(self, *, type, name, desc, mode, proxy_type, dynamic_proxy,
                           custom_proxy, static_proxy_id, confirm_before_use, source_profile,
                           remote_browser_id, api_key_hash):  # fmt: skip
            fields = {k: v for k, v in locals().items() if k not in ("self", "host")}
            host.creates.append(fields)
            browser_id = remote_browser_id or f"local-{next(host.ids)}"
            kept = {k: v for k, v in fields.items() if k != "remote_browser_id"}
            record = RegistryBrowser(
                id=browser_id, source=BrowserSource.LOCAL, **{**kept, "type": BrowserType(type)}
            )
            host.browsers[browser_id] = record
            return record

        @declared(REGISTRY)
        def sync_browser_from_server(self, *, browser_id, name, desc, mode, proxy_type,
                                     dynamic_proxy, custom_proxy, static_proxy_id,
                                     api_key_hash):  # fmt: skip
            fields = {k: v for k, v in locals().items() if k not in ("self", "host")}
            fields.pop("browser_id")
            known = host.browsers.get(browser_id)
            if known is None:
                known = RegistryBrowser(browser_id, fields["name"], BrowserType.STEALTH,
                                        BrowserSource.SERVER)  # fmt: skip
            host.browsers[browser_id] = dataclasses.replace(known, **fields)

        def update_browser(self, browser_id, **changes):
            host.browsers[browser_id] = dataclasses.replace(host.browsers[browser_id], **changes)
            return host.browsers[browser_id]

        def delete_browser(self, browser_id):
            return host.browsers.pop(browser_id)

    return Registry


def kernel_manager(host: FleetHost) -> type:
    """The kernel's documented browser manager, over the host's server browsers."""

    def answer(data=None, error=None):
        return types.SimpleNamespace(success=error is None, error=error, data=data)

    class BrowserManager:
        def __init__(self, *, config):
            self.config = config

        @declared(KERNEL_MANAGER)
        async def create_browser(self, *, name, description, proxy, proxy_type, proxy_region,
                                 static_proxy_id, mode):  # fmt: skip
            browser_id = f"server-{next(host.ids)}"
            host.add_server_browser(browser_id, name, description)
            return answer(
                types.SimpleNamespace(browser_id=browser_id, name=name, description=description)
            )

        @declared(KERNEL_MANAGER)
        async def list_browsers(self, *, limit, page):
            listed = list(host.server.items())[(page - 1) * limit : page * limit]
            items = [types.SimpleNamespace(browser_id=i, **b) for i, b in listed]
            return answer(types.SimpleNamespace(items=items))

        async def delete_browser(self, browser_id):
            if host.refusal is not None:
                return answer(error=host.refusal)
            host.server.pop(browser_id, None)
            return answer()

    return BrowserManager


def command_runtime(host: FleetHost) -> dict[str, object]:
    """The command runtime the command runner hands its body to: it runs the body, maps a
    failure and keeps the response."""

    class CommandRuntime:
        def run_model_command(self, invocation, fn, *, exception_mapper):
            try:
                response = fn()
            except Exception as exc:
                response = exception_mapper(exc)
            host.responses.append(response)
            failed = type(response).__name__ == "ErrorResponse"
            return types.SimpleNamespace(exit_code=int(failed))

    return {"CommandInvocation": Record, "CommandRuntime": CommandRuntime}


def documented_modules(host: FleetHost) -> dict[str, dict[str, object]]:
    settings = host.settings

    @declared(MIGRATION)
    def migrate_if_needed(*, registry_path, kernel_list_fn):
        """The first run: the registry file made and seeded with the server's browsers."""
        registry_path.touch()
        registry = registry_class(host)(registry_path=registry_path)
        for entry in kernel_list_fn() if kernel_list_fn else []:
            registry.sync_browser_from_server(
                browser_id=entry["id"], name=entry["name"], desc=entry["description"],
                mode=entry["mode"], proxy_type=entry["proxy_type"],
                dynamic_proxy=entry["proxy_region"], custom_proxy=entry["proxy"],
                static_proxy_id=entry["static_proxy_id"],
                api_key_hash=compute_api_key_hash(API_KEY),
            )  # fmt: skip

    @declared(MIGRATION)
    def migrate_browser_records_if_needed(*, registry_path, server_browser_ids, api_key_hash):
        return 0

    return {
        "tide_loom_kernel": {"BrowserManager": kernel_manager(host)},
        "tide_loom_kernel.domain.error_codes": {"ErrorCode": KernelErrorCode},
        "tide_loom_cli.browser_liveness": {
            "validate_browser_idle_sync": lambda browser_id, name=None: None,
        },
        "tide_loom_cli.command_runner": {"run_command": lambda *args, **kwargs: None},
        "tide_loom_cli.conf": {
            "get_settings": lambda: settings,
            "is_unauthorized_error": lambda message: False,
            "format_unauthorized_error": lambda message, command=None: message,
        },
        "tide_loom_cli.conf.auth": {"_build_auth_error_message": lambda label: "no key"},
        "tide_loom_cli.conf.env": {"TIDELOOM_API_KEY": API_KEY_VARIABLE},
        "tide_loom_cli.conf.paths": {
            "browser_profile_dir": lambda browser_id: host.profiles / browser_id,
            "registry_path": lambda: host.registry_file,
        },
        "tide_loom_cli.conf.settings": {
            "get_settings": lambda: settings,
            "save_api_key": lambda key: None,
        },  # fmt: skip
        "tide_loom_cli.enums": {
            name: documented_enum("tide_loom_cli.enums", name)
            for name in ("BrowserType", "OutputFormat", "ProxyType", "BrowserState")
        },
        "tide_loom_cli.error_codes": {
            "CLIErrorCode": CLIErrorCode,
            "cli_error_name": lambda code: code.name,
        },  # fmt: skip
        "tide_loom_cli.errors": {
            "TideLoomCLIError": TideLoomCLIError,
            **{name: error_class(name) for name in CLI_ERRORS},
        },
        "tide_loom_cli.models": {name: result_model(name) for name in RESULT_MODELS},
        "tide_loom_cli.models.browser": {"validate_custom_proxy_url": lambda url: url},
        "tide_loom_cli.output": {"CommandOutputWriter": Record},
        "tide_loom_cli.registry": {
            "Registry": registry_class(host),
            **{
                name: error_class(name, RegistryErrorCode[code])
                for name, code in REGISTRY_ERRORS.items()
            },
            "compute_api_key_hash": compute_api_key_hash,
            "validate_browser_desc": lambda desc: None,
            "validate_browser_name": lambda name: None,
        },
        "tide_loom_cli.registry_migration": {
            "migrate_if_needed": migrate_if_needed,
            "migrate_browser_records_if_needed": migrate_browser_records_if_needed,
        },
        "tide_loom_cli.runtime": command_runtime(host),
        "tide_loom_cli.session.actions": {
            "Action": documented_enum("tide_loom_cli.session.actions", "Action")
        },
        "tide_loom_cli.session.actions.portal": {"OpenParams": Record},
    }
