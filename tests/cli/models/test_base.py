"""The records every command answers with."""

from __future__ import annotations

import pytest
from pydantic import ValidationError
from tide_loom_cli.error_codes import CLIErrorCode, cli_error_name
from tide_loom_cli.models import ErrorResponse


@pytest.mark.parametrize(
    "code, name",
    [(CLIErrorCode.REPORT_LOG_FAILED, "REPORT_LOG_FAILED"), (1001, "ALREADY_RUNNING"),
     (99999, "UNKNOWN_ERROR")],
)  # fmt: skip
def test_an_error_without_a_name_answers_with_its_codes(code, name):
    assert ErrorResponse(error="e", error_code=code, error_name=None).error_name == name


def test_a_given_name_is_kept_even_when_empty():
    assert ErrorResponse(error="e", error_code=5001, error_name="").error_name == ""
    assert ErrorResponse(error="e", error_code=5001, error_name="OWN").error_name == "OWN"


def test_a_missing_name_is_the_codes_and_unknown_fields_are_refused():
    assert ErrorResponse(error="e", error_code=5001).error_name == cli_error_name(5001)
    assert ErrorResponse(error="e", error_code=5001, error_name="").error_name == ""
    with pytest.raises(ValidationError):
        ErrorResponse(error="e", error_code=5001, error_name="X", extra=1)
