"""Removal of a deleted browser's legacy `browser_record.json` under both data roots."""

from __future__ import annotations

import os

import pytest
from tide_loom_cli.conf.paths import registry_path

LOGGER = "tide_loom_cli.commands.fleet"


def plant(root, browser_id="b1", *, extra=False):
    folder = root / "browsers" / browser_id
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "browser_record.json").write_text("{}")
    if extra:
        (folder / "keep.txt").write_text("x")
    return folder


@pytest.fixture
def home(tide_loom_home):
    tide_loom_home.mkdir()
    return tide_loom_home


@pytest.mark.parametrize("extra", [False, True])
def test_the_record_goes_and_an_empty_folder_with_it(fleet, home, log_records, extra):
    records = log_records(LOGGER)
    folder = plant(home, extra=extra)
    fleet._delete_legacy_browser_record("b1")
    assert not (folder / "browser_record.json").exists()
    assert folder.exists() is extra
    assert (home / "browsers").is_dir()
    assert records() == []


def test_nothing_to_remove_logs_nothing(fleet, home, log_records):
    records = log_records(LOGGER)
    fleet._delete_legacy_browser_record("b1")
    empty = home / "browsers" / "b2"
    empty.mkdir(parents=True)
    fleet._delete_legacy_browser_record("b2")
    assert not empty.exists()
    assert records() == []


def test_a_directory_in_place_of_the_record_warns_with_the_id(fleet, home, log_records):
    records = log_records(LOGGER)
    (home / "browsers" / "b1" / "browser_record.json").mkdir(parents=True)
    fleet._delete_legacy_browser_record("b1")
    assert (home / "browsers" / "b1" / "browser_record.json").is_dir()
    [record] = records()
    assert record.levelname == "WARNING" and record.exc_info is not None
    assert record.getMessage() == "Failed to remove legacy browser_record.json for browser b1"


@pytest.fixture
def configured_root(monkeypatch):
    """`configured_root(text)`: the settings name `text` as the data root."""
    from tide_loom_cli import conf

    def configure(text):
        settings = conf.get_settings().model_copy(update={"root_dir": text})
        monkeypatch.setattr(conf, "get_settings", lambda: settings)

    return configure


def test_both_roots_are_cleaned_and_a_failing_root_does_not_stop_the_other(
    fleet, home, tmp_path, configured_root, log_records
):
    other = tmp_path / "other-root"
    configured_root(str(other))
    (home / "browsers" / "b1" / "browser_record.json").mkdir(parents=True)
    folder = plant(other)
    records = log_records(LOGGER)
    fleet._delete_legacy_browser_record("b1")
    assert not folder.exists()
    assert [r.levelname for r in records()] == ["WARNING"]


@pytest.mark.parametrize("same", ["as written", "relative"])
def test_the_configured_root_is_taken_as_written(
    fleet, home, tmp_path, monkeypatch, configured_root, log_records, same
):
    monkeypatch.chdir(tmp_path)
    configured_root(str(home) if same == "as written" else os.path.relpath(home, tmp_path))
    (home / "browsers" / "b1" / "browser_record.json").mkdir(parents=True)
    records = log_records(LOGGER)
    fleet._delete_legacy_browser_record("b1")
    # A relative spelling of the same folder counts as a second root: it is tried twice.
    assert len(records()) == (1 if same == "as written" else 2)


def test_a_tilde_root_is_not_expanded(fleet, home, tmp_path, monkeypatch, configured_root):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path / "real-home"))
    configured_root("~/data")
    literal = plant(tmp_path / "~" / "data")
    expanded = plant(tmp_path / "real-home" / "data")
    fleet._delete_legacy_browser_record("b1")
    assert not literal.exists() and expanded.exists()


def test_settings_failure_still_cleans_the_registry_folder(fleet, home, monkeypatch, log_records):
    from tide_loom_cli import conf

    def broken():
        raise RuntimeError("settings unreadable")

    monkeypatch.setattr(conf, "get_settings", broken)
    records = log_records(LOGGER)
    folder = plant(registry_path().parent)
    fleet._delete_legacy_browser_record("b1")
    assert not folder.exists()
    [record] = records()
    assert record.levelname == "DEBUG" and record.exc_info is not None
    assert record.getMessage() == (
        "Failed to resolve configured root_dir for legacy browser record cleanup"
    )


@pytest.mark.parametrize("browser_id", ["", ".", "..", "../b1", "a/b", "a\\b", "a\x00b"])
def test_an_id_that_is_not_a_plain_name_names_no_record(fleet, home, log_records, browser_id):
    # The delete that calls it goes on: nothing is removed, one warning says why.
    records = log_records(LOGGER)
    plant(home)
    assert fleet._delete_legacy_browser_record(browser_id) is None
    assert (home / "browsers" / "b1" / "browser_record.json").exists()
    [warning] = records()
    assert warning.levelname == "WARNING" and "is not a plain name" in warning.getMessage()
