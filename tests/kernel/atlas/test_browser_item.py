"""One server-side browser entry in the client's shape, whichever spelling the server used."""

import pytest

NONE_ITEM = dict.fromkeys(
    ("browser_id", "name", "description", "mode", "proxy", "proxy_type", "proxy_region")
)


@pytest.mark.parametrize(
    ("entry", "expected"),
    [
        ({}, NONE_ITEM),
        (
            {
                "browser_id": "b-1",
                "name": "n",
                "description": "d",
                "mode": "private",
                "proxy": "socks5://px:1",
                "proxy_type": 1,
                "proxy_region": "eu",
                "static_proxy_id": 9,
                "fingerprint": "f",
                "proxyType": 0,
            },
            {
                "browser_id": "b-1",
                "name": "n",
                "description": "d",
                "mode": "private",
                "proxy": "socks5://px:1",
                "proxy_type": 1,
                "proxy_region": "eu",
                "static_proxy_id": 9,
            },
        ),
        (
            {"id": "b-2", "proxyType": 3, "proxyRegion": "us", "staticProxyId": 5, "osType": "x"},
            {
                **NONE_ITEM,
                "browser_id": "b-2",
                "proxy_type": 3,
                "proxy_region": "us",
                "static_proxy_id": 5,
            },
        ),
        ({"browser_id": "", "id": "b-3"}, {**NONE_ITEM, "browser_id": "b-3"}),
        ({"browser_id": 0, "id": None}, NONE_ITEM),
        (
            {"proxy_type": None, "proxyType": 1, "proxy_region": None, "proxyRegion": "eu"},
            NONE_ITEM,
        ),
        ({"staticProxyId": None}, {**NONE_ITEM, "static_proxy_id": None}),
        ({"static_proxy_id": None, "staticProxyId": 4}, {**NONE_ITEM, "static_proxy_id": None}),
    ],
    ids=[
        "empty",
        "snake-case",
        "camel-case",
        "empty-browser-id-gives-way",
        "falsy-ids",
        "present-snake-key-wins-even-none",
        "camel-static-id-none",
        "snake-static-id-wins",
    ],
)
def test_normalized_entry(atlas, entry, expected):
    before = dict(entry)
    normalized = atlas.AtlasClient._normalize_browser_item(entry)
    assert list(normalized.items()) == list(expected.items())
    assert entry == before


@pytest.mark.parametrize("entry", [None, ["browser_id"], "b-1", 7])
def test_an_entry_that_is_not_a_dictionary_is_refused(atlas, entry):
    with pytest.raises(AttributeError, match="get"):
        atlas.AtlasClient._normalize_browser_item(entry)
