"""Response records the daemon's open handler builds."""

from __future__ import annotations

import pytest
from tide_loom_cli.errors import BrowserLifecycleLockTimeoutError
from tide_loom_cli.models import ErrorResponse, StatusResult


@pytest.mark.parametrize(
    "given, name",
    [(None, "BROWSER_LIFECYCLE_LOCK_TIMEOUT"), ("", ""), ("OWN_NAME", "OWN_NAME")],
)
def test_an_error_raised_without_a_name_gets_its_codes_name(given, name):
    error = BrowserLifecycleLockTimeoutError("Timed out waiting for browser lifecycle lock: k")
    response = ErrorResponse(
        error=error.message, error_code=error.error_code, error_name=given, error_data=None
    )
    assert response.error_name == name


def test_status_results_take_no_unknown_fields():
    assert StatusResult() == StatusResult(**{})
    with pytest.raises(ValueError):
        StatusResult(session_name="work", tabs=3)
