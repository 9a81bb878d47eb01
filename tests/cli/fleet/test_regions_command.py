"""`proxy regions` through the command line against the stand-in server: the server's regions
in its order, each as a code and a name; no regions, no key and a failing server are errors."""

from __future__ import annotations

import pytest
from support.command_line import local_registry, run_cli
from support.console_script import run_console_script
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.registry import compute_api_key_hash
from tide_loom_kernel.domain.error_codes import ErrorCode as KernelErrorCode
from tide_loom_kernel.standin.server import Answer

from .conftest import API_KEY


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
     (Answer.refuse(), "CLI_AUTH_REQUIRED"),
     (Answer.drop(), "SERVER_UNREACHABLE")],  # as the browser commands report it
)  # fmt: skip
def test_server_failure_is_the_service_clients_error(fleet, server_account, answer, error_name):
    server_account.set_answer("proxy_regions", answer)
    outcome = regions()
    assert outcome.exit_code == 1
    assert outcome.answer["error_name"] == error_name
    assert "/v2/proxy/regions" in outcome.answer["error"]


@pytest.mark.parametrize(
    "command",
    [["proxy", "regions"],
     ["browser", "create", "--type", "stealth", "--name", "new", "--desc", ""],
     ["browser", "delete", "remote"]],
    ids=["proxy regions", "browser create", "browser delete"],
)  # fmt: skip
def test_an_unreachable_server_is_one_code_for_every_command(fleet, server_account, refused_port,
                                                             command):  # fmt: skip
    registry = local_registry()
    registry.create_browser(type=BrowserType.STEALTH, name="remote", remote_browser_id="remote",
                            api_key_hash=compute_api_key_hash(API_KEY))  # fmt: skip
    unreachable = {"TIDE_LOOM_SERVER_URL": f"http://127.0.0.1:{refused_port}"}
    outcome = run_console_script(*command, env=unreachable)
    assert outcome.exit_code == 1, outcome.stdout
    assert (outcome.answer["error_code"], outcome.answer["error_name"]) == (
        int(KernelErrorCode.SERVER_UNREACHABLE),
        "SERVER_UNREACHABLE",
    )
    assert "cannot connect to the tide-loom server" in outcome.answer["error"]
