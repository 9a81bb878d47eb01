"""What a load of the browser command module binds: host names, the logger, the 26 functions
with their signatures, text annotations, docstrings and Typer declarations, in the module's
order."""

from __future__ import annotations

import inspect
import logging
import typing

import pytest
import typer
from tide_loom_kernel.domain import error_codes as kernel_error_codes

# (host module, names bound from it), in the body's order.
HOST_NAMES = [
    ("tide_loom_kernel.domain.error_codes", ["KernelErrorCode"]),
    ("tide_loom_cli.command_runner", ["run_command"]),
    ("tide_loom_cli.conf.paths", ["browser_profile_dir", "registry_path"]),
    ("tide_loom_cli.enums", ["BrowserType", "OutputFormat", "ProxyType"]),
    ("tide_loom_cli.error_codes", ["CLIErrorCode", "cli_error_name"]),
    ("tide_loom_cli.errors", ["TideLoomCLIError", "CLIAuthRequiredError",
                              "CLIMissingSessionOptionError", "CommandMissingBrowserIDError"]),
    ("tide_loom_cli.models", ["BrowserCreateResult", "BrowserDeleteResult", "BrowserItem",
                              "BrowserListResult", "BrowserUpdateResult", "CliResponse",
                              "ErrorResponse", "ImportProfileResult", "ProfileItem",
                              "ProfileListResult", "RegionItem", "RegionsResult"]),
    ("tide_loom_cli.models.browser", ["validate_custom_proxy_url"]),
    ("tide_loom_cli.output", ["CommandOutputWriter"]),
    ("tide_loom_cli.registry", ["Registry", "RegistryBrowserNotFoundError",
                                "RegistryBrowserRunningError", "RegistryCustomProxyRequiredError",
                                "RegistryDuplicateBrowserNameError", "RegistryEmptyResultError",
                                "RegistryInvalidParamError", "RegistryKernelBridgeError",
                                "RegistryProfileImportFailedError",
                                "RegistryProfileSourceNotFoundError", "RegistrySyncFailedError",
                                "RegistryUnsupportedTargetError", "validate_browser_desc",
                                "validate_browser_name"]),
    ("tide_loom_cli.runtime", ["CommandInvocation", "CommandRuntime"]),
    ("tide_loom_cli.session.actions", ["Action"]),
    ("tide_loom_cli.session.actions.portal", ["OpenParams"]),
]  # fmt: skip
STANDARD_NAMES = ["asyncio", "logging", "sys", "time", "Callable", "Path", "TYPE_CHECKING", "typer"]

# Support functions: name -> (parameters with their annotation text, result, docstring).
SUPPORT_FUNCTIONS = {
    "_delete_legacy_browser_record": (
        [("browser_id", "str")], "None",
        "Remove legacy kernel browser_record.json for a deleted browser.",
    ),
    "_current_api_key_hash": ([], "str | None", None),
    "_parse_private_option": (
        [("value", "str | None")], "bool | None",
        "Parse --private true|false for browser-level stealth mode.",
    ),
    "_mode_from_private": ([("value", "bool | None")], "str | None", None),
    "_validate_custom_proxy_param": ([("value", "str | None")], "str | None", None),
    "_quote_command_arg": ([("value", "str")], "str", None),
    "_chrome_profile_directory_from_path": ([("path", "str | None")], "str | None", None),
    "_last_used_chrome_profile_directory": ([], "str | None", None),
    "_resolve_chrome_direct_profile_directory": ([("browser", "object")], "str | None", None),
    "_is_stealth_server_limit_error": (
        [("message", "str")], "bool",
        "Detect server-side stealth quota errors without enforcing a client-side count.",
    ),
    "_normalize_browser_mode": ([("value", "str")], "str", None),
    "_get_registry": (
        [], "Registry", "Get a Registry instance, running migration on first access."
    ),
    "_sync_stealth_from_server": (
        [("registry", "Registry")], "None",
        "Sync stealth browsers from server to local registry (fail-open).",
    ),
    "_require_api_key": ([("command", "str")], "Settings", None),
    "_sync_stealth_proxy_to_server": (
        [("browser", "object")], "None",
        "Best-effort sync for local legacy proxy state before start-config.",
    ),
    "_parse_cookie_input": (
        [("raw", "str")], "list[dict]", "Parse cookie input from inline JSON string or file path."
    ),
    "_run_and_output": (
        [("ctx", "typer.Context"), ("action", "str"), ("fn", "Callable[[], CliResponse]")],
        "None", "Run fn() through the shared command runtime.",
    ),
    "_static_proxy_restart_warning": (
        [("browser_id", "str"), ("browser_name", "str"), ("static_proxy_id", "int")],
        "str | None", "Return a restart hint when changing static proxy on a running browser.",
    ),
}  # fmt: skip


def argument(*args, **keywords):
    return lambda: typer.Argument(*args, **keywords)


def option(*args, **keywords):
    return lambda: typer.Option(*args, **keywords)


RESTART_HELP = "Allow tide-loom to close and restart Chrome to enable remote debugging."
ALLOW_RESTART = ("allow_restart_chrome", "bool",
                 option(False, "--allow-restart-chrome", help=RESTART_HELP))  # fmt: skip
CTX = ("ctx", "typer.Context", None)

# Command functions: name -> (docstring, parameters as (name, annotation text, declaration)).
COMMANDS = {
    "portal": ("Open URL in a browser (type auto-detected from registry).", [
        CTX,
        ("browser_id", "str", argument(..., help="Browser ID", metavar="BROWSER_ID")),
        ("url", "str | None", argument(None, help="URL to open", metavar="URL")),
        ("headed", "bool", option(False, "--headed", help="Show browser UI (default: headless)")),
        ALLOW_RESTART,
    ]),
    "browser_list": ("List all browsers.", [CTX]),
    "browser_create": ("Create a browser.", [
        CTX,
        ("type", "BrowserType",
         option(..., "--type", help="Browser type: chrome, chrome-direct, stealth")),
        ("name", "str", option(..., "--name", help="Browser name (500 characters max)")),
        ("desc", "str", option(..., "--desc", help="Description (500 characters max)")),
        ("source_profile", "str | None",
         option(None, "--source-profile", help="Source profile ID from browser list-profiles")),
        ("dynamic_proxy", "str | None",
         option(None, "--dynamic-proxy", help="Dynamic proxy region code")),
        ("custom_proxy", "str | None", option(None, "--custom-proxy", help="Custom proxy URL")),
        ("static_proxy", "int | None",
         option(None, "--static-proxy", min=1, help="Static proxy ID")),
        ("private", "str | None",
         option(None, "--private", help="Private mode for stealth browsers: true or false")),
        ("confirm_before_use", "bool",
         option(False, "--confirm-before-use", help="Require user confirmation before each use")),
    ]),
    "browser_update": ("Update browser settings.", [
        CTX,
        ("browser_id", "str", argument(..., help="Browser ID")),
        ("name", "str | None", option(None, "--name", help="New name (500 characters max)")),
        ("desc", "str | None", option(
            None, "--desc", help="New description (overwrites existing, 500 characters max)")),
        ("desc_append", "str | None", option(
            None, "--desc-append",
            help="Append to existing description (newline-separated, final description 500 "
                 "characters max)")),
        ("mode", "str | None", option(None, "--mode", help="Profile mode: normal, private")),
        ("dynamic_proxy", "str | None",
         option(None, "--dynamic-proxy", help="Dynamic proxy region code")),
        ("custom_proxy", "str | None", option(None, "--custom-proxy", help="Custom proxy URL")),
        ("static_proxy", "int | None",
         option(None, "--static-proxy", min=1, help="Static proxy ID")),
        ("no_proxy", "bool", option(False, "--no-proxy", help="Remove all proxy settings")),
        ("private", "str | None",
         option(None, "--private", help="Private mode for stealth browsers: true or false")),
        ("confirm_before_use", "bool | None", option(
            None, "--confirm-before-use/--no-confirm-before-use",
            help="Require user confirmation before each use. Also accepts "
                 "--confirm-before-use true|false.")),
    ]),
    "browser_delete": ("Delete a browser.", [
        CTX, ("browser_id", "str", argument(..., help="Browser ID")),
    ]),
    "proxy_regions": ("List available proxy regions.", [CTX]),
    "browser_list_profiles": ("List available browser profiles (local + managed).", [CTX]),
    "browser_import_profile": ("Import a profile into a browser (cookies, localStorage, etc.).", [
        CTX,
        ("browser_id", "str", argument(..., help="Target browser ID")),
        ("profile_id", "str", argument(..., help="Source profile ID (from list-profiles)")),
        ALLOW_RESTART,
    ]),
}  # fmt: skip

FUNCTIONS = [*SUPPORT_FUNCTIONS, *COMMANDS]


def _bound_by_the_body(module) -> list[str]:
    # Evaluating an annotation in the module's namespace adds __builtins__, as it would for any
    # namespace without one.
    names = [name for name in vars(module) if name != "__builtins__"]
    return names[names.index("asyncio") :]


def test_the_body_binds_everything_in_its_order(fleet):
    host = [name for _, names in HOST_NAMES for name in names]
    functions = list(FUNCTIONS)
    functions.insert(functions.index("_parse_cookie_input"), "_REQUIRED_COOKIE_FIELDS")
    expected = [*STANDARD_NAMES, *host, "logger", *functions, "__test__"]
    assert _bound_by_the_body(fleet) == expected


def test_host_names_are_the_host_objects(fleet):
    import importlib

    for module, names in HOST_NAMES:
        source = importlib.import_module(module)
        for name in names:
            original = "ErrorCode" if name == "KernelErrorCode" else name
            assert getattr(fleet, name) is getattr(source, original), name
    assert fleet.KernelErrorCode is kernel_error_codes.ErrorCode
    assert fleet.typer is typer and fleet.TYPE_CHECKING is False


@pytest.mark.parametrize(
    "name", ["ErrorCode", "Settings", "KernelBrowserManager", "os", "json", "shutil"]
)
def test_names_the_functions_bind_for_themselves_are_not_module_globals(fleet, name):
    assert not hasattr(fleet, name)


def test_constants_and_logger(fleet):
    assert type(fleet._REQUIRED_COOKIE_FIELDS) is tuple
    assert fleet._REQUIRED_COOKIE_FIELDS == ("name", "value", "domain")
    assert type(fleet.__test__) is dict and fleet.__test__ == {}
    assert fleet.logger is logging.getLogger(fleet.__name__)


def _plain_parameters(function):
    parameters = list(inspect.signature(function).parameters.values())
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    return parameters


@pytest.mark.parametrize("name", SUPPORT_FUNCTIONS)
def test_support_function_definition(fleet, name):
    params, returns, doc = SUPPORT_FUNCTIONS[name]
    function = getattr(fleet, name)
    assert (function.__name__, function.__qualname__, function.__module__) == (
        name, name, fleet.__name__,
    )  # fmt: skip
    assert function.__globals__ is vars(fleet)
    assert function.__doc__ == doc
    assert function.__annotations__ == {**dict(params), "return": returns}
    assert [p.name for p in _plain_parameters(function)] == [p for p, _ in params]
    assert function.__defaults__ is None and function.__kwdefaults__ is None


@pytest.mark.parametrize("name", COMMANDS)
def test_command_function_definition(fleet, name):
    doc, params = COMMANDS[name]
    function = getattr(fleet, name)
    assert (function.__name__, function.__qualname__, function.__doc__) == (name, name, doc)
    assert function.__annotations__ == {**{p: a for p, a, _ in params}, "return": "None"}
    parameters = _plain_parameters(function)
    assert [p.name for p in parameters] == [p for p, _, _ in params]
    assert parameters[0].default is inspect.Parameter.empty

    declarations = [declare() for _, _, declare in params[1:]]
    defaults = function.__defaults__
    assert function.__kwdefaults__ is None
    if not declarations:
        assert defaults is None
        return
    assert [type(d) for d in defaults] == [type(d) for d in declarations]
    assert [vars(d) for d in defaults] == [vars(d) for d in declarations]
    # What inspect (and so Typer) reads is the very objects the body built.
    assert all(p.default is d for p, d in zip(parameters[1:], defaults, strict=True))


def test_no_two_parameters_share_a_declaration(fleet):
    counts = {name: len(getattr(fleet, name).__defaults__ or ()) for name in COMMANDS}
    assert {name: n for name, n in counts.items() if n} == {
        "portal": 4, "browser_create": 9, "browser_update": 11, "browser_delete": 1,
        "browser_import_profile": 3,
    }  # fmt: skip
    declarations = [d for name in COMMANDS for d in getattr(fleet, name).__defaults__ or ()]
    assert len({id(d) for d in declarations}) == len(declarations)
    assert fleet.browser_create.__defaults__[6] is not fleet.browser_update.__defaults__[7]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_annotations_resolve_in_the_module_as_python_would(fleet, name):
    function = getattr(fleet, name)
    if name == "_require_api_key":  # "Settings" is never bound at run time
        with pytest.raises(NameError, match="'Settings'"):
            typing.get_type_hints(function)
        return
    hints = typing.get_type_hints(function)
    if "ctx" in hints:
        assert hints["ctx"] is typer.Context
