"""How the host's HTTP clients for the product server trust the environment.

With the process's own environment in force, the HTTP library reads its proxy and certificate
variables itself. With a mapping in its place (given to the client, or laid over the process's
environment with ``reading_environ``), the process's environment may hold another request's
variables, so the library is told not to look: the proxies and the certificates are read from
the mapping, by the library's own rules, and handed to it.
"""

from __future__ import annotations

import ipaddress
from collections.abc import Mapping
from typing import Any

import httpx

from tide_loom_kernel.infrastructure.api.tls import shared_tls_context
from tide_loom_kernel.infrastructure.runtime.environment import laid_over_environ


def client_options(trust_env: bool, variables: Mapping[str, str] | None = None) -> dict[str, Any]:
    """``trust_env``, ``verify`` and, reading a mapping (``variables``, else the one laid over
    the process's environment here), ``mounts`` for an ``httpx.AsyncClient``."""
    if variables is None:
        variables = laid_over_environ()
    tls = shared_tls_context(trust_env=trust_env, environ=variables)
    if not trust_env or variables is None:
        return {"trust_env": trust_env, "verify": tls}
    mounts = {
        pattern: None if url is None else httpx.AsyncHTTPTransport(proxy=url, verify=tls)
        for pattern, url in environment_proxies(variables).items()
    }
    return {"trust_env": False, "verify": tls, "mounts": mounts}


def environment_proxies(variables: Mapping[str, str]) -> dict[str, str | None]:
    """URL pattern -> proxy URL, or none for a host that goes direct: what the library takes
    from the process's ``*_proxy`` variables, taken from ``variables`` instead."""
    proxies = _proxy_variables(variables)
    mounts: dict[str, str | None] = {}
    for scheme in ("http", "https", "all"):
        url = proxies.get(scheme)
        if url:
            mounts[f"{scheme}://"] = url if "://" in url else f"http://{url}"
    for host in (entry.strip() for entry in proxies.get("no", "").split(",")):
        if host == "*":
            return {}  # nothing goes through a proxy
        if host:
            mounts[_direct_pattern(host)] = None
    return mounts


def _proxy_variables(variables: Mapping[str, str]) -> dict[str, str]:
    """Scheme -> value of its ``<scheme>_proxy`` variable, any case; the lower-case spelling
    wins, and an empty one cancels the others. A CGI request's HTTP_PROXY is a request header,
    never a setting."""
    found: dict[str, str] = {}
    for name, value in variables.items():
        if value and name.lower().endswith("_proxy"):
            found[name.lower()[:-6]] = value
    if "REQUEST_METHOD" in variables:
        found.pop("http", None)
    for name, value in variables.items():
        if name.endswith("_proxy"):
            if value:
                found[name[:-6].lower()] = value
            else:
                found.pop(name[:-6].lower(), None)
    return found


def _direct_pattern(host: str) -> str:
    """The pattern of a NO_PROXY entry, by curl's rules: a URL as it is, an address or
    localhost exactly, any other name with its subdomains."""
    if "://" in host:
        return host
    if _is_address(host, ipaddress.IPv4Address):
        return f"all://{host}"
    if _is_address(host, ipaddress.IPv6Address):
        return f"all://[{host}]"
    if host.lower() == "localhost":
        return f"all://{host}"
    return f"all://*{host}"


def _is_address(host: str, kind: type[ipaddress.IPv4Address | ipaddress.IPv6Address]) -> bool:
    try:
        kind(host.split("/")[0])
    except ValueError:
        return False
    return True
