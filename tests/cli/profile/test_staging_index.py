"""The index of import staging folders: the sweep removes only folders that are staging folders,
real ones, that no live import holds, wherever an index entry may point; a folder no entry
names stays, whatever its name."""

from __future__ import annotations

import fcntl
import os

import pytest
from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.profile import staging
from tide_loom_cli.profile.staging import (
    remove_all_stale_staging,
    remove_stale_staging_beside,
    staging_folder,
)
from tide_loom_cli.registry import RegistryStorageError


def index_entries() -> list[str]:
    index = root_dir() / "import-staging"
    return sorted(os.listdir(index)) if index.exists() else []


@pytest.mark.parametrize(
    "planted",
    ["documents", ".documents.import-0123abcd"],
    ids=["not-a-staging-name", "a-link-named-like-one"],
)
def test_an_entry_never_removes_what_is_not_a_staging_folder(tmp_path, planted):
    kept = tmp_path / "documents"
    kept.mkdir()
    (kept / "letter.txt").write_text("keep me")
    target = tmp_path / planted
    if target != kept:
        target.symlink_to(kept, target_is_directory=True)
    index = root_dir() / "import-staging"
    index.mkdir(parents=True)
    (index / "planted").symlink_to(target)
    remove_all_stale_staging()
    assert (kept / "letter.txt").read_text() == "keep me"


def test_a_finished_import_leaves_no_entry_and_a_live_one_keeps_its_folder(tmp_path):
    target = tmp_path / "profiles" / "browser-1"
    with staging_folder(target) as stage:
        (stage / "Cookies").write_text("copied")
        assert len(index_entries()) == 1
        remove_all_stale_staging()
        assert (stage / "Cookies").exists()
    assert not stage.exists()
    assert index_entries() == []


@pytest.mark.parametrize("sweep", ["an import beside it", "an undo's sweep beside it"])
def test_a_folder_named_as_a_staging_folder_that_no_entry_names_stays(tmp_path, sweep):
    target = tmp_path / "profiles" / "browser-1"
    users = tmp_path / "profiles" / ".browser-1.import-0123abcd"
    users.mkdir(parents=True)
    (users / "letter.txt").write_text("keep me")
    if sweep == "an import beside it":
        with staging_folder(target):
            pass
    else:
        remove_stale_staging_beside(target)
    assert (users / "letter.txt").read_text() == "keep me"


@pytest.fixture
def stopped_import(tmp_path, monkeypatch):
    """Another import of a browser stopped (as by Ctrl-Z) while it holds the lock of the folder
    its copy goes in, the lock's wait shortened; yields that folder and a left copy there."""
    monkeypatch.setattr(staging, "FOLDER_LOCK_WAIT", 0.2)
    target = tmp_path / "profiles" / "browser-1"
    with staging_folder(target) as stage:
        pass
    left = target.parent / stage.name
    left.mkdir()  # as a killed import leaves it, its entry still there
    index = root_dir() / "import-staging"
    index.mkdir(parents=True, exist_ok=True)
    (index / "left").symlink_to(left)
    fd = os.open(target.parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield target, left
    finally:
        os.close(fd)


def test_a_folder_held_too_long_ends_an_import_naming_the_holder(stopped_import):
    target, _ = stopped_import
    with pytest.raises(RegistryStorageError) as refused, staging_folder(target):
        pass
    assert refused.value.message.startswith(
        f"The folder {target.parent} has been locked by process {os.getpid()}, running "
    )
    assert "for more than 0.2 seconds" in refused.value.message


def test_a_folder_held_too_long_only_puts_its_sweep_off(stopped_import, caplog):
    _, left = stopped_import
    remove_all_stale_staging()
    assert left.is_dir()  # removed by a later sweep
    assert f"has been locked by process {os.getpid()}" in caplog.text
