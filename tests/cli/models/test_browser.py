"""Custom proxy URLs: what is accepted, and that credentials never show."""

from __future__ import annotations

from pathlib import Path

import pytest
from tide_loom_cli.models import BrowserItem, ProfileItem
from tide_loom_cli.models.browser import proxy_url_for_display, validate_custom_proxy_url


@pytest.mark.parametrize(
    "value, stored",
    [
        (None, None),
        (" socks5://user:pa55@proxy.example:1080 ", "socks5://user:pa55@proxy.example:1080"),
        ("HTTP://10.0.0.1:3128", "HTTP://10.0.0.1:3128"),
        ("http://[::1]:8080/", "http://[::1]:8080/"),
    ],
)
def test_accepted_proxy_urls(value, stored):
    assert validate_custom_proxy_url(value) == stored


@pytest.mark.parametrize(
    "value, says",
    [
        ("", "empty"),
        ("   ", "empty"),
        ("ftp://u:pa55@h:21", "scheme"),
        ("pa55@h:1080", "scheme"),
        ("socks5://u:pa55@:1080", "no host"),
        ("socks5://u:pa55@h", "port"),
        ("socks5://u:pa55@h:0", "port"),
        ("socks5://u:pa55@h:99999", "port"),
        ("socks5://u:pa55@h:x", "port"),
        ("http://u:pa55@h:80/path", "path"),
        ("http://u:pa55@h:80?q=1", "path"),
    ],
)
def test_refused_proxy_urls_never_echo_the_password(value, says):
    with pytest.raises(ValueError) as raised:
        validate_custom_proxy_url(value)
    assert says in str(raised.value)
    assert "pa55" not in str(raised.value)


@pytest.mark.parametrize(
    "value, shown",
    [
        ("socks5://user:pa55@proxy.example:1080", "socks5://proxy.example:1080"),
        ("http://user@[::1]:8080", "http://[::1]:8080"),
        ("http://h:80", "http://h:80"),
        ("user:pa55@host:1080", "host:1080"),
        ("http://u:p@h:bad", "<invalid proxy URL>"),
        (None, None),
    ],
)
def test_display_leaves_credentials_out(value, shown):
    assert proxy_url_for_display(value) == shown


def test_browser_listing_never_carries_proxy_credentials():
    item = BrowserItem(
        id="b", name="n", type="stealth", source="local", custom_proxy="http://u:pa55@h:80"
    )
    assert "pa55" not in item.model_dump_json()


def test_profile_path_may_be_a_path_object():
    item = ProfileItem(profile_id="p", source_type="local", path=Path("/chrome/Default"))
    assert item.path == "/chrome/Default"


def test_result_records_refuse_unknown_keywords():
    with pytest.raises(ValueError):
        BrowserItem(id="b", name="n", type="stealth", source="local", colour="red")
