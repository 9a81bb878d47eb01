"""`proxy regions` through the command line against the stand-in server: the server's regions
in its order, each as a code and a name; no regions, no key and a failing server are errors."""

from __future__ import annotations

import pytest
from support.command_line import run_cli
from tide_loom_kernel.standin.server import Answer


def regions():
    return run_cli("proxy", "regions")


def asked(server):
    return server.cli_services.received("proxy_regions")


def test_regions_are_listed_in_the_servers_order(fleet, server_account):
    server_account.cli_services.regions = [
        {"code": "us", "name": "United States"},
        {"code": "de", "name": "Germany", "price": 3},  # keys besides code and name stay out
        {"code": "jp", "name": "Japan"},
    ]
    outcome = regions()
    assert outcome.exit_code == 0, outcome.stdout
    assert outcome.answer == {"regions": [
        {"code": "us", "name": "United States"},
        {"code": "de", "name": "Germany"},
        {"code": "jp", "name": "Japan"},
    ]}  # fmt: skip


def test_missing_code_or_name_is_an_empty_text(fleet, server_account):
    server_account.cli_services.regions = [{"code": "us"}, {"name": "Somewhere"}]
    outcome = regions()
    assert outcome.exit_code == 0, outcome.stdout
    assert outcome.answer["regions"] == [{"code": "us", "name": ""},
                                         {"code": "", "name": "Somewhere"}]  # fmt: skip


def test_no_regions_is_an_error(fleet, server_account):
    server_account.cli_services.regions = []
    outcome = regions()
    assert outcome.exit_code == 1
    assert outcome.answer["error"] == "No regions available from server."
    assert outcome.answer["error_name"] == "REGISTRY_EMPTY_RESULT"


def test_without_api_key_the_server_is_not_asked(fleet, standin_server):
    outcome = regions()
    assert outcome.exit_code == 1
    assert outcome.answer["error_name"] == "CLI_AUTH_REQUIRED"
    assert "proxy regions" in outcome.answer["error"]
    assert asked(standin_server) == []


@pytest.mark.parametrize(
    "answer, error_name",
    [(Answer.fail(500, "regions broke"), "COMMAND_EXECUTION_FAILED"),
     (Answer.refuse(), "CLI_AUTH_REQUIRED")],
)  # fmt: skip
def test_server_failure_is_the_service_clients_error(fleet, server_account, answer, error_name):
    server_account.set_answer("proxy_regions", answer)
    outcome = regions()
    assert outcome.exit_code == 1
    assert outcome.answer["error_name"] == error_name
    assert "/v2/proxy/regions" in outcome.answer["error"]
