"""Custom proxy URLs: validation before they are stored, and their display without password."""

from __future__ import annotations

import functools
import re
from urllib.parse import urlsplit

PROXY_SCHEMES = ("http", "https", "socks4", "socks5", "socks5h")
_FORM = "Use the form scheme://[user:password@]host:port, with scheme one of " + ", ".join(
    PROXY_SCHEMES
)


def validate_custom_proxy_url(value: str | None) -> str | None:
    """The URL without surrounding blanks, or ``ValueError`` saying what is wrong with it.

    Messages never repeat the URL: it may carry a password.
    """
    if value is None:
        return None
    text = value.strip()
    if not text:
        raise ValueError(f"The custom proxy URL is empty. {_FORM}.")
    try:
        # The parser's own words ("Invalid IPv6 URL") say neither what nor where.
        parts = urlsplit(text)
        host = parts.hostname
    except ValueError:
        raise ValueError(
            "The custom proxy URL has a host that cannot be read: an IPv6 address goes whole "
            f"between [ and ], as in [2001:db8::1]. {_FORM}."
        ) from None
    if parts.scheme.lower() not in PROXY_SCHEMES:
        raise ValueError(f"The custom proxy URL has an unsupported scheme. {_FORM}.")
    if not host:
        raise ValueError(f"The custom proxy URL has no host. {_FORM}.")
    try:
        port = parts.port
    except ValueError:
        port = None
    if not port:
        raise ValueError(f"The custom proxy URL needs a port from 1 to 65535. {_FORM}.")
    if parts.path not in ("", "/") or parts.query or parts.fragment:
        raise ValueError(f"The custom proxy URL must not have a path, query or fragment. {_FORM}.")
    return text


MASKED_PASSWORD = "***"


def _masked_userinfo(userinfo: str) -> str:
    user, has_password, _ = userinfo.partition(":")
    return f"{user}:{MASKED_PASSWORD}" if has_password else user


_HIGHEST_PORT = 65535


@functools.cache
def _plain_proxy_url() -> re.Pattern[str]:
    """scheme://[user[:password]@]host:port already written the way the parsing below writes it
    back (lower-case scheme and host, a port without leading zeros): the common case, masked
    without taking the URL apart. Anything else takes the parsing.

    Made on first use: most runs of the command line show no proxy.
    """
    return re.compile(
        r"(?P<scheme>[a-z][a-z0-9+.-]*)://"
        r"(?:(?P<user>[\w.~!$&'()*+,;=%-]*)(?P<password>:[\w.~!$&'()*+,;=%:-]*)?@)?"
        r"(?P<host>[a-z0-9.-]+):(?P<port>[1-9][0-9]{0,4})",
        re.ASCII,
    )


def proxy_url_for_display(value: str | None) -> str | None:
    """The proxy URL with its password masked: ``user:***@host:port``."""
    if not value:
        return value
    plain = _plain_proxy_url().fullmatch(value)
    if plain is None or int(plain["port"]) > _HIGHEST_PORT:
        return _parsed_for_display(value)
    if plain["password"] is None:
        return value
    return f"{plain['scheme']}://{plain['user']}:{MASKED_PASSWORD}@{plain['host']}:{plain['port']}"


def _parsed_for_display(value: str) -> str:
    try:
        parts = urlsplit(value)
        if not parts.netloc:
            # Not scheme://host: whatever stands before the last "@" may be credentials.
            userinfo, at, rest = value.rpartition("@")
            return f"{_masked_userinfo(userinfo)}@{rest}" if at else value
        host = parts.hostname or ""
        if ":" in host:
            host = f"[{host}]"
        port = parts.port
    except ValueError:
        return "<invalid proxy URL>"
    userinfo, at, _ = parts.netloc.rpartition("@")
    netloc = f"{host}:{port}" if port is not None else host
    if at:
        netloc = f"{_masked_userinfo(userinfo)}@{netloc}"
    return parts._replace(netloc=netloc).geturl()
