"""A proxy choice reduced to what decides the browser's traffic."""

from __future__ import annotations

import pytest
from tide_loom_cli.proxy_signature import normalize_proxy_signature


def _signature(proxy_type, region=None, url=None, static_id=None):
    return normalize_proxy_signature(
        proxy_type=proxy_type, proxy_region=region, proxy_url=url, static_proxy_id=static_id
    ).as_tuple()


@pytest.mark.parametrize(
    "given, expected",
    [
        ((0, " us ", "http://h:1", 5), (0, "us", None, None)),
        ((1, "us", " socks5://u:p@h:1 ", 5), (1, None, "socks5://u:p@h:1", None)),
        ((2, "us", "http://h:1", 5), (2, None, None, None)),
        ((3, "us", "http://h:1", "5"), (3, None, None, 5)),
        (("1", None, "http://h:1", None), (1, None, "http://h:1", None)),
        ((0, "  ", None, None), (0, None, None, None)),
        ((None, "us", "", 7), (None, "us", None, 7)),
        ((9, "us", "http://h:1", 7), (9, "us", "http://h:1", 7)),
    ],
    ids=["dynamic", "custom", "none", "static", "text-kind", "blank-region", "no-kind", "unknown"],
)
def test_only_the_kinds_value_counts(given, expected):
    assert _signature(*given) == expected


def test_left_over_values_do_not_make_equal_choices_differ():
    assert _signature(1, "us", "http://h:1") == _signature(1, None, "http://h:1 ")


@pytest.mark.parametrize(
    "bad", [{"proxy_type": "x"}, {"proxy_type": True}, {"static_id": 1.5}, {"static_id": "1.0"}]
)
def test_numbers_must_be_whole(bad):
    fields = {"proxy_type": 3, "static_id": None} | bad
    with pytest.raises(ValueError, match="whole number"):
        _signature(fields["proxy_type"], static_id=fields["static_id"])


def test_repr_hides_the_proxy_url():
    signature = normalize_proxy_signature(
        proxy_type=1, proxy_region=None, proxy_url="http://u:secret@h:1", static_proxy_id=None
    )
    assert "secret" not in repr(signature)
