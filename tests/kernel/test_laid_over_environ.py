"""A mapping laid over the process's environment is what the kernel's settings, TLS context and
HTTP clients read, in that context only."""

from __future__ import annotations

import os

import pytest
from httpx._utils import get_environment_proxies
from tide_loom_kernel.config import KernelSettings
from tide_loom_kernel.infrastructure.api.client_options import (
    client_options,
    environment_proxies,
)
from tide_loom_kernel.infrastructure.api.tls import shared_tls_context
from tide_loom_kernel.infrastructure.runtime.environment import reading_environ

PROXY_CASES = [
    {},
    {"HTTP_PROXY": "proxy.example:3128"},
    {"HTTPS_PROXY": "http://upper:1", "https_proxy": "http://lower:2"},
    {"HTTPS_PROXY": "http://upper:1", "https_proxy": ""},
    {"ALL_PROXY": "socks5://p:1080", "NO_PROXY": "localhost, 10.0.0.0/8,::1,.corp.example"},
    {"http_proxy": "http://p:1", "no_proxy": "*"},
    {"http_proxy": "http://p:1", "no_proxy": "http://direct.example"},
    {"HTTP_PROXY": "http://p:1", "REQUEST_METHOD": "GET"},
]


@pytest.mark.parametrize("variables", PROXY_CASES)
def test_proxies_are_read_from_a_mapping_as_the_library_reads_the_process(monkeypatch, variables):
    for name in list(os.environ):
        if name.lower().endswith("_proxy") or name == "REQUEST_METHOD":
            monkeypatch.delenv(name)
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    assert environment_proxies(variables) == get_environment_proxies()


def test_the_process_environment_is_left_to_the_library_unless_a_mapping_is_laid_over(
    monkeypatch,
):
    monkeypatch.setenv("HTTPS_PROXY", "http://process-proxy:1")
    assert client_options(True)["trust_env"] is True
    assert client_options(False) == {
        "trust_env": False,
        "verify": shared_tls_context(trust_env=False),
    }
    with reading_environ({"HTTPS_PROXY": "http://laid-over:2", "NO_PROXY": "localhost"}):
        options = client_options(True)
        # Nothing is read from the process's environment, which holds another proxy.
        assert options["trust_env"] is False
        assert sorted(options["mounts"]) == ["all://localhost", "https://"]
        assert options["mounts"]["all://localhost"] is None


def test_settings_and_certificates_come_from_the_laid_over_mapping(monkeypatch, tmp_path):
    monkeypatch.setenv("TIDE_LOOM_SERVER_URL", "http://process.example")
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    laid_over = {
        "TIDE_LOOM_SERVER_URL": "http://laid-over.example",
        "SSL_CERT_FILE": str(tmp_path / "missing.pem"),
    }
    with reading_environ(laid_over):
        assert KernelSettings.from_config({}).server_url == "http://laid-over.example"
        with pytest.raises(OSError):
            shared_tls_context(trust_env=True)
    assert KernelSettings.from_config({}).server_url == "http://process.example"
