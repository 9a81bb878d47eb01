"""Custom proxy URLs: what is accepted, and that a proxy password never shows."""

from __future__ import annotations

import itertools
from pathlib import Path

import pytest
from tide_loom_cli.models import BrowserItem, BrowserListResult, ProfileItem
from tide_loom_cli.models.browser import (
    _parsed_for_display,
    proxy_url_for_display,
    validate_custom_proxy_url,
)
from tide_loom_cli.output import CommandOutputWriter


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
        ("socks5://user:pa55@proxy.example:1080", "socks5://user:***@proxy.example:1080"),
        ("http://user@[::1]:8080", "http://user@[::1]:8080"),
        ("http://u:p:a55@h:80", "http://u:***@h:80"),
        ("http://h:80", "http://h:80"),
        ("user:pa55@host:1080", "user:***@host:1080"),
        ("socks5://user:***@h:1", "socks5://user:***@h:1"),
        ("http://u:p@h:bad", "<invalid proxy URL>"),
        (None, None),
    ],
)
def test_display_masks_the_password(value, shown):
    assert proxy_url_for_display(value) == shown


def test_display_of_plain_urls_matches_the_display_of_parsed_ones():
    # Plain URLs are masked without parsing; every form must come out as parsing writes it.
    pieces = itertools.product(
        ["http", "HTTP", "socks5h", "a+b-c.d", "1x"],
        ["", "u@", "u:pa55@", ":pa55@", "u:p:a55@", "U%40:p;=!@", "u:p@x@", "u@x:p@", "é:p@"],
        ["h", "proxy.example", "Proxy.Example", "10.0.0.1", "[::1]", "h_x", "[::1", ""],
        [":80", ":080", ":65535", ":65536", ":0", "", ":1", ":99999", ":8x", ":"],
        ["", "/", "?q", "#f", " "],
    )
    for scheme, userinfo, host, port, tail in pieces:
        for value in (f"{scheme}://{userinfo}{host}{port}{tail}", f"{userinfo}{host}{port}"):
            assert proxy_url_for_display(value) == _parsed_for_display(value), value


@pytest.mark.parametrize("output_format", ["json", "table"])
def test_browser_listing_never_carries_the_proxy_password(output_format, capsys):
    item = BrowserItem(
        id="b", name="n", type="stealth", source="local", custom_proxy="http://u:pa55@h:80"
    )
    CommandOutputWriter(output_format=output_format).write_response(
        BrowserListResult(browsers=[item], total=1)
    )
    shown = capsys.readouterr().out
    assert "pa55" not in shown and "u:***@h:80" in shown


def test_profile_path_may_be_a_path_object():
    item = ProfileItem(profile_id="p", source_type="local", path=Path("/chrome/Default"))
    assert item.path == "/chrome/Default"


def test_result_records_refuse_unknown_keywords():
    with pytest.raises(ValueError):
        BrowserItem(id="b", name="n", type="stealth", source="local", colour="red")
