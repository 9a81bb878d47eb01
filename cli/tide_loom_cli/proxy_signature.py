"""The proxy a browser runs with, reduced to what decides its traffic.

A running browser records the signature it was started with; an open compares it with the one
it asks for to tell whether that browser can be reused. Both sides normalise the same way, so
equal proxy settings always give equal signatures.
"""

from __future__ import annotations

from dataclasses import dataclass

from tide_loom_cli.enums import ProxyType


@dataclass(frozen=True, slots=True)
class ProxySignature:
    proxy_type: int | None
    proxy_region: str | None
    proxy_url: str | None
    static_proxy_id: int | None

    def __repr__(self) -> str:
        # The URL may carry proxy credentials.
        url = None if self.proxy_url is None else "***"
        return (
            f"ProxySignature(proxy_type={self.proxy_type!r}, proxy_region={self.proxy_region!r}, "
            f"proxy_url={url}, static_proxy_id={self.static_proxy_id!r})"
        )

    def as_tuple(self) -> tuple[int | None, str | None, str | None, int | None]:
        return (self.proxy_type, self.proxy_region, self.proxy_url, self.static_proxy_id)


def _whole_number(value: object, what: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or (isinstance(value, float) and not value.is_integer()):
        raise ValueError(f"{what} must be a whole number, not {value!r}")
    try:
        return int(value)  # type: ignore[call-overload]
    except (TypeError, ValueError):
        raise ValueError(f"{what} must be a whole number") from None


def _text(value: object) -> str | None:
    if value is None:
        return None
    text = str(value).strip()
    return text or None


def normalize_proxy_signature(
    *,
    proxy_type: object,
    proxy_region: object,
    proxy_url: object,
    static_proxy_id: object,
) -> ProxySignature:
    """The signature of a proxy choice: the kind and only the value that kind uses.

    Texts are stripped (an empty one counts as none) and numbers taken as integers; a region
    left over from an earlier choice does not make a custom proxy differ. An unknown kind keeps
    every value. ``ValueError`` when a number is not a whole number.
    """
    kind = _whole_number(proxy_type, "proxy_type")
    region = _text(proxy_region)
    url = _text(proxy_url)
    static_id = _whole_number(static_proxy_id, "static_proxy_id")
    if kind == ProxyType.DYNAMIC:
        return ProxySignature(kind, region, None, None)
    if kind == ProxyType.CUSTOM:
        return ProxySignature(kind, None, url, None)
    if kind == ProxyType.NONE:
        return ProxySignature(kind, None, None, None)
    if kind == ProxyType.STATIC:
        return ProxySignature(kind, None, None, static_id)
    return ProxySignature(kind, region, url, static_id)
