from __future__ import annotations

import pytest
from tide_loom_cli import errors
from tide_loom_cli import registry as registry_module
from tide_loom_cli.error_codes import CLIErrorCode, cli_error_name
from tide_loom_cli.errors import TideLoomCLIError
from tide_loom_kernel.domain.error_codes import ErrorCode


@pytest.mark.parametrize(
    "code, name",
    [
        (CLIErrorCode.REGISTRY_CORRUPT, "REGISTRY_CORRUPT"),
        (int(CLIErrorCode.CLI_AUTH_REQUIRED), "CLI_AUTH_REQUIRED"),
        (ErrorCode.DOWNLOAD_FAILED, "DOWNLOAD_FAILED"),
        (ErrorCode.SERVER_UNAUTHORIZED.value, "SERVER_UNAUTHORIZED"),
        (999_999, "UNKNOWN_ERROR"),
        (None, "UNKNOWN_ERROR"),
        ("text", "UNKNOWN_ERROR"),
    ],
)
def test_code_names(code, name):
    assert cli_error_name(code) == name


def _error_classes():
    modules = (errors, registry_module)
    found = {
        obj
        for module in modules
        for obj in vars(module).values()
        if isinstance(obj, type)
        and issubclass(obj, TideLoomCLIError)
        and obj is not TideLoomCLIError
    }
    return sorted(found, key=lambda cls: cls.__name__)


def test_every_error_class_has_a_code_of_its_own():
    classes = _error_classes()
    assert len(classes) >= 17
    codes = [cls.default_code for cls in classes]
    assert len(set(codes)) == len(codes)
    assert CLIErrorCode.COMMAND_EXECUTION_FAILED not in codes


@pytest.mark.parametrize("cls", _error_classes(), ids=lambda cls: cls.__name__)
def test_error_classes_take_one_message(cls):
    error = cls("what went wrong")
    assert (error.message, str(error), error.error_code) == (
        "what went wrong",
        "what went wrong",
        cls.default_code,
    )
    assert isinstance(error, Exception)
    assert (error.error_name, error.error_data) == (None, None)


def test_base_error_takes_code_name_and_data():
    error = TideLoomCLIError(
        "m", error_code=ErrorCode.ALREADY_RUNNING, error_name="N", error_data=[1]
    )
    assert (error.error_code, error.error_name, error.error_data) == (1001, "N", [1])
