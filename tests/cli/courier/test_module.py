"""The dispatcher module as the daemon sees it after import: its names, in order, their
signatures and text annotations, its command families, and a load without the host modules
only its commands import."""

from __future__ import annotations

import collections.abc
import contextlib
import dataclasses
import importlib
import importlib.machinery
import inspect
import os
import runpy
import sys
import typing
from pathlib import Path

import pytest
from tide_loom_cli.command_daemon.request_env import REQUEST_ENV_LOCK

MODULE = "tide_loom_cli.command_daemon.courier"

# name -> (signature text, result annotation or None when it has none)
FUNCTIONS = {
    "supports_forwarded_command": ("(command: 'str') -> 'bool'", "bool"),
    "handle_forwarded_command": (
        "(command: 'str', params: 'dict') -> 'CliResponse'",
        "CliResponse",
    ),
    "_temporary_env": ("(values: 'object')", None),
    "_apply_request_pythonpath": ("(value: 'str | None') -> 'None'", "None"),
    "_handle_auth": ("(command: 'str', params: 'dict') -> 'CliResponse'", "CliResponse"),
    "_handle_proxy": ("(command: 'str', params: 'dict') -> 'CliResponse'", "CliResponse"),
    "_handle_system": ("(command: 'str', params: 'dict') -> 'CliResponse'", "CliResponse"),
    "_handle_stealth_extract": ("(params: 'dict') -> 'CliResponse'", "CliResponse"),
    "_require_stealth_extract_auth": ("() -> 'ErrorResponse | None'", "ErrorResponse | None"),
    "_command_params": ("(params: 'dict') -> 'dict'", "dict"),
    "_command_str": (
        "(params: 'dict', key: 'str', *, allow_empty: 'bool' = False) -> 'str | None'",
        "str | None",
    ),
    "_command_int": ("(params: 'dict', key: 'str') -> 'int | None'", "int | None"),
    "_required_command_str": ("(params: 'dict', key: 'str') -> 'str'", "str"),
    "_required_command_int": ("(params: 'dict', key: 'str') -> 'int'", "int"),
    "_parse_stealth_extract_params": (
        "(params: 'dict') -> '_StealthExtractArgs | ErrorResponse'",
        "_StealthExtractArgs | ErrorResponse",
    ),
    "_none_or_str": ("(value: 'object') -> 'str | None'", "str | None"),
    "_error_response": (
        "(error: 'str', *, error_code: 'PackageErrorCode' = "
        "<CLIErrorCode.COMMAND_EXECUTION_FAILED: 5005>) -> 'ErrorResponse'",
        "ErrorResponse",
    ),
}  # fmt: skip


def test_module_is_the_built_extension(courier):
    assert courier.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert courier.__name__ == MODULE
    assert courier.__doc__ is None


def test_definitions_in_the_module_order(courier):
    defined = [
        name
        for name, value in vars(courier).items()
        if name in FUNCTIONS or name == "_StealthExtractArgs"
    ]
    expected = list(FUNCTIONS)
    expected.insert(expected.index("_handle_stealth_extract"), "_StealthExtractArgs")
    assert defined == expected


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_signature_and_text_annotations(courier, name):
    function = getattr(courier, name)
    signature, result = FUNCTIONS[name]
    assert str(inspect.signature(function)) == signature
    annotations = function.__annotations__
    assert all(isinstance(text, str) for text in annotations.values())
    assert annotations.get("return") == result
    assert function.__name__ == name and function.__module__ == MODULE
    assert not inspect.iscoroutinefunction(function)


def test_type_hints_resolve_in_the_module(courier):
    hints = typing.get_type_hints(courier._error_response)
    assert hints["error_code"] == courier.PackageErrorCode
    assert hints["return"] is courier.ErrorResponse
    assert typing.get_type_hints(courier.handle_forwarded_command)["return"] is courier.CliResponse


def test_temporary_env_is_a_context_manager_over_a_generator(courier):
    generator = courier._temporary_env.__wrapped__({})
    assert isinstance(generator, collections.abc.Generator)
    assert courier._temporary_env.__qualname__ == "_temporary_env"
    manager = courier._temporary_env(None)
    assert isinstance(manager, contextlib._GeneratorContextManager)
    with manager as value:
        assert value is None


def test_the_error_code_default_is_taken_once_at_load(courier):
    assert courier._error_response.__kwdefaults__ == {
        "error_code": courier.CLIErrorCode.COMMAND_EXECUTION_FAILED
    }
    with pytest.raises(TypeError):
        courier._error_response("text", courier.CLIErrorCode.CLI_INVALID_ARGUMENT)


def test_imported_names_are_bound_under_their_own_names(courier):
    from tide_loom_cli.commands import auth, proxy, system
    from tide_loom_cli.error_codes import CLIErrorCode, PackageErrorCode, cli_error_name
    from tide_loom_cli.errors import TideLoomCLIError
    from tide_loom_cli.models import CliResponse, ErrorResponse
    from tide_loom_cli.tide_loom_cli_service import CliServiceError

    assert (courier.contextlib, courier.os, courier.runpy, courier.sys) == (
        contextlib,
        os,
        runpy,
        sys,
    )
    assert courier.dataclass is dataclasses.dataclass and courier.Path is Path
    assert courier.CliServiceError is CliServiceError
    assert courier.execute_auth_set is auth.execute_auth_set
    assert courier.prefixed_error_mapper is auth.prefixed_error_mapper
    assert courier.PROXY_API_KEY_COMMANDS is proxy.PROXY_API_KEY_COMMANDS
    assert courier.proxy_error_response is proxy.proxy_error_response
    assert courier.system_error_response is system.system_error_response
    assert (courier.CLIErrorCode, courier.PackageErrorCode, courier.cli_error_name) == (
        CLIErrorCode,
        PackageErrorCode,
        cli_error_name,
    )
    assert courier.TideLoomCLIError is TideLoomCLIError
    assert (courier.CliResponse, courier.ErrorResponse) == (CliResponse, ErrorResponse)
    # Imported when their commands run, not with the module.
    for late in ("execute_report_log_async", "_validate_url", "execute_stealth_extract"):
        assert not hasattr(courier, late)
    assert not hasattr(courier, "logger")


def test_command_families(courier):
    forwarded = courier._FORWARDED_COMMANDS
    assert type(forwarded) is set and len(forwarded) == 13
    assert forwarded == (
        courier._AUTH_COMMANDS
        | set(courier.PROXY_API_KEY_COMMANDS)
        | courier._SYSTEM_COMMANDS
        | {"stealth-extract"}
    )


def test_the_overlay_holds_the_daemons_one_request_environment_lock(courier):
    # The open path takes the same lock: it lives in the host, not in this module.
    assert courier._ENV_OVERLAY_LOCK is REQUEST_ENV_LOCK
    assert not courier._ENV_OVERLAY_LOCK.locked()


def test_late_imported_host_modules_are_not_needed_to_load(monkeypatch):
    saved = sys.modules.pop(MODULE)
    try:
        for name in ("tide_loom_cli.commands.stealth_extract", "tide_loom_cli.conf.env"):
            monkeypatch.setitem(sys.modules, name, None)
        loaded = importlib.import_module(MODULE)
        assert loaded.supports_forwarded_command("stealth-extract")
    finally:
        sys.modules[MODULE] = saved
