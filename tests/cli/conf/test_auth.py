from __future__ import annotations

import pytest
from tide_loom_cli import conf
from tide_loom_cli.conf import auth


@pytest.mark.parametrize(
    "message, unauthorized",
    [
        ("HTTP 401 GET /v2/browser: Unauthorized", True),
        ("HTTP 403 POST /v2/browser: forbidden", True),
        ("Invalid API key", True),
        ("the api key is invalid", True),
        ("unauthorised request", True),
        ("HTTP 404 GET /v2/browser/x: not found", False),
        ("HTTP 4013 odd", False),
        ("Browser does not exist", False),
        ("", False),
    ],
)
def test_unauthorized_messages_are_recognised(message, unauthorized):
    assert conf.is_unauthorized_error(message) is unauthorized


def test_messages_name_the_command_and_the_variable():
    assert auth._build_auth_error_message is auth.build_auth_error_message
    missing = auth._build_auth_error_message("browser create")
    assert '"browser create"' in missing and "TIDE_LOOM_API_KEY" in missing
    rejected = conf.format_unauthorized_error("HTTP 401 x", command="browser_list")
    assert '"browser_list"' in rejected and "HTTP 401 x" in rejected
