"""The proxy commands the command daemon serves: buying a static proxy and following the
purchase, listing and renaming the account's proxies, and the regions of dynamic proxies.

Every one needs an API key; ``proxy_api_key_error`` answers in a command's place without one.
Results never carry a proxy's credentials.
"""

from __future__ import annotations

import os

from tide_loom_cli.conf.auth import build_auth_error_message
from tide_loom_cli.conf.env import TIDELOOM_API_KEY
from tide_loom_cli.conf.settings import get_settings
from tide_loom_cli.error_codes import CLIErrorCode, PackageErrorCode, cli_error_name
from tide_loom_cli.models import ErrorResponse, RegionItem, RegionsResult
from tide_loom_cli.models.proxy import (
    ProxyBuyRequestResult,
    ProxyBuyStatusResult,
    ProxyItem,
    ProxyListResult,
    ProxyRenameResult,
)
from tide_loom_cli.tide_loom_cli_service import (
    CliServiceError,
    get_tide_loom_cli_service_client,
    path_segment,
    read_answer,
)

PROXIES_PATH = "/v2/proxy"
REGIONS_PATH = "/v2/proxy/regions"
BUY_REQUEST_PATH = "/v2/proxy/buy-request"
MAX_PAGE_SIZE = 200
MAX_NAME_LENGTH = 64

# Command name -> how messages name the command.
PROXY_API_KEY_COMMANDS = {
    "proxy.buy-request": "proxy buy-request",
    "proxy.buy-status": "proxy buy-status",
    "proxy.list": "proxy list",
    "proxy.regions": "proxy regions",
    "proxy.rename": "proxy rename",
}


def proxy_error_response(message: str, code: PackageErrorCode) -> ErrorResponse:
    return ErrorResponse(error=message, error_code=code, error_name=cli_error_name(code))


def proxy_api_key_error(command: str) -> ErrorResponse | None:
    """None when an API key is stored or in the environment, else the response asking for one."""
    if get_settings().api_key or os.environ.get(TIDELOOM_API_KEY):
        return None
    label = PROXY_API_KEY_COMMANDS.get(command, command)
    return proxy_error_response(build_auth_error_message(label), CLIErrorCode.CLI_AUTH_REQUIRED)


def _items(answer: dict, key: str, request: str) -> list[dict]:
    items = answer.get(key)
    if not isinstance(items, list) or not all(isinstance(item, dict) for item in items):
        raise CliServiceError(f"{request}: the answer has no list of {key}")
    return items


def execute_proxy_buy_request() -> ProxyBuyRequestResult:
    answer = get_tide_loom_cli_service_client().post(BUY_REQUEST_PATH, {})
    return read_answer(ProxyBuyRequestResult, answer, f"POST {BUY_REQUEST_PATH}")


def execute_proxy_buy_status(*, request_id: str) -> ProxyBuyStatusResult:
    path = f"{BUY_REQUEST_PATH}/{path_segment(request_id)}"
    answer = get_tide_loom_cli_service_client().get(path)
    return read_answer(ProxyBuyStatusResult, answer, f"GET {BUY_REQUEST_PATH}/<id>")


def execute_proxy_list(*, page: int, limit: int) -> ProxyListResult:
    if page < 1:
        raise ValueError(f"The page must be 1 or more, not {page}.")
    if not 1 <= limit <= MAX_PAGE_SIZE:
        raise ValueError(f"The limit must be from 1 to {MAX_PAGE_SIZE}, not {limit}.")
    request = f"GET {PROXIES_PATH}"
    answer = get_tide_loom_cli_service_client().get(PROXIES_PATH, {"page": page, "limit": limit})
    proxies = [read_answer(ProxyItem, item, request) for item in _items(answer, "items", request)]
    total = answer.get("total_count", len(proxies))
    return read_answer(
        ProxyListResult,
        {"proxies": proxies, "page": page, "limit": limit, "total": total},
        request,
    )


def execute_proxy_regions() -> RegionsResult:
    request = f"GET {REGIONS_PATH}"
    answer = get_tide_loom_cli_service_client().get(REGIONS_PATH)
    regions = [read_answer(RegionItem, item, request) for item in _items(answer, "items", request)]
    return RegionsResult(regions=regions)


def execute_proxy_rename(*, proxy_id: int, name: str) -> ProxyRenameResult:
    new_name = name.strip()
    if not new_name or len(new_name) > MAX_NAME_LENGTH:
        raise ValueError(f"The proxy name must be 1 to {MAX_NAME_LENGTH} characters.")
    path = f"{PROXIES_PATH}/{path_segment(proxy_id)}"
    answer = get_tide_loom_cli_service_client().put(path, {"name": new_name})
    return read_answer(ProxyRenameResult, answer, f"PUT {PROXIES_PATH}/<id>")
