"""The Chrome profile directory a chrome-direct browser opens: its source profile, its own
profile path, then the profile Chrome used last."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from tide_loom_cli.conf.paths import registry_path
from tide_loom_cli.registry import Registry

LOGGER = "tide_loom_cli.commands.fleet"


@pytest.mark.parametrize(
    "path, name",
    [
        (None, None),
        ("", None),
        ("Default", "Default"),
        ("/home/u/.config/google-chrome/Default/", "Default"),
        ("/x/Profile 3", "Profile 3"),
        ("/x/Profile ", "Profile "),
        ("/x/Profile", None),
        ("/x/profile 3", None),
        ("/x/Guest Profile", None),
        ("/x/System Profile", None),
    ],
)
def test_profile_directory_names(fleet, path, name):
    assert fleet._chrome_profile_directory_from_path(path) == name


@pytest.fixture
def last_used(chrome_home):
    """`last_used(value, bom=False)` writes Chrome's Local State naming `value` as last used."""

    def write(value, *, bom=False, document=None):
        path = chrome_home.write_local_state(
            document if document is not None else {"profile": {"last_used": value}}
        )
        if bom:
            path.write_bytes(b"\xef\xbb\xbf" + path.read_bytes())

    return write


@pytest.mark.parametrize(
    "value, bom, found",
    [
        ("Profile 2", False, "Profile 2"),
        ("Default", False, "Default"),
        ("Default", True, "Default"),
        ("Guest Profile", False, None),
        ("", False, None),
        (5, False, None),
    ],
)
def test_last_used_profile(fleet, last_used, log_records, value, bom, found):
    records = log_records(LOGGER)
    last_used(value, bom=bom)
    assert fleet._last_used_chrome_profile_directory() == found
    assert records() == []


@pytest.mark.parametrize("layout", ["no chrome", "no local state", "no last_used"])
def test_nothing_known_gives_none_quietly(fleet, chrome_home, log_records, layout):
    records = log_records(LOGGER)
    if layout != "no chrome":
        chrome_home.user_data_dir().mkdir(parents=True)
    if layout == "no last_used":
        chrome_home.write_local_state({"profile": {}})
    assert fleet._last_used_chrome_profile_directory() is None
    assert records() == []


@pytest.mark.parametrize("content", [b"[1, 2]", b'{"profile": "Default"}', b"{bad", b"\xff\xfe"])
def test_unreadable_local_state_gives_none_and_one_debug_record(
    fleet, chrome_home, log_records, content
):
    records = log_records(LOGGER)
    chrome_home.write_local_state({}).write_bytes(content)
    assert fleet._last_used_chrome_profile_directory() is None
    [record] = records()
    assert record.getMessage() == "Failed to resolve Chrome last-used profile directory"
    assert record.exc_info is not None


@pytest.fixture
def local_profile(chrome_home, tide_loom_home):
    """`local_profile(directory)`: a Chrome profile registered as a source profile; its id."""

    def add(directory):
        path = chrome_home.add_profile(directory)
        tide_loom_home.mkdir(exist_ok=True)
        return Registry(registry_path=registry_path()).upsert_profile(path=path)["id"]

    return add


def browser(**fields):
    return SimpleNamespace(**fields)


def test_source_profile_wins_over_profile_and_last_used(fleet, local_profile, chrome_home):
    source = local_profile("Profile 4")
    state = chrome_home.local_state()
    chrome_home.write_local_state(
        {**state, "profile": {**state["profile"], "last_used": "Default"}}
    )
    found = fleet._resolve_chrome_direct_profile_directory(
        browser(source_profile=source, profile="/x/Default")
    )
    assert found == "Profile 4"


@pytest.mark.parametrize("source", ["local_unknown", None, ""])
def test_unknown_or_no_source_falls_back_to_the_profile_quietly(
    fleet, local_profile, log_records, source
):
    local_profile("Profile 1")  # the registry exists
    records = log_records(LOGGER)
    found = fleet._resolve_chrome_direct_profile_directory(
        browser(source_profile=source, profile="/x/Profile 9")
    )
    assert found == "Profile 9"
    assert records() == []


def test_a_failing_source_lookup_is_logged_then_the_rest_is_tried(
    fleet, tide_loom_home, last_used, log_records
):
    tide_loom_home.mkdir()
    registry_path().write_text("not a database")  # the lookup cannot read the registry
    last_used("Profile 7")
    records = log_records(LOGGER)
    found = fleet._resolve_chrome_direct_profile_directory(
        browser(source_profile="local_x", profile="/x/elsewhere")
    )
    assert found == "Profile 7"
    [record] = records()
    assert record.getMessage() == "Failed to resolve chrome-direct source profile local_x"
    assert record.exc_info is not None


@pytest.mark.parametrize("written", ["Profile 2", None])
def test_an_object_without_either_field_uses_chrome_last_used(fleet, last_used, written):
    if written:
        last_used(written)
    assert fleet._resolve_chrome_direct_profile_directory(object()) == written


def test_a_profile_no_path_can_be_made_from_raises(fleet, chrome_home):
    with pytest.raises(TypeError):
        fleet._resolve_chrome_direct_profile_directory(browser(profile=5))
