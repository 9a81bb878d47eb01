"""Folders whose files an open trusts are used only while they are the user's own: the kernel's
runtime folder (its programs are run) is refused in one line naming it when another user made
it or may write to it, and a package that another user put in the download cache is never
installed, let alone run, whichever of the two they own."""

from __future__ import annotations

import hashlib
import json
import os
from pathlib import Path

import pytest
from support.builders import tar_archive
from support.console_script import run_console_script
from support.other_user import (
    FOLDERS_OTHERS_CAN_CHANGE,
    OTHER_UID,
    made_by_other_user,
    needs_other_user,
    open_to_all,
    plant_file,
    shared_folder_name,
)
from tide_loom_cli.command_daemon.downloads import _cache_key

from .session_commands import URL

SESSION = "s"


def open_with(browser_id: str, **env: str):
    return run_console_script("--session", SESSION, "browser", "open", browser_id, URL, env=env)


@pytest.mark.parametrize("where", ["the folder", "a folder above it"])
@pytest.mark.parametrize("make_folder", FOLDERS_OTHERS_CAN_CHANGE)
def test_a_kernel_folder_others_can_change_is_refused(
    make_folder, where, stealth_browser, sessions, tmp_path
):
    """Whether they can change the folder itself or one above it, through which they could swap
    it for theirs between two commands."""
    sessions.used.add(SESSION)
    with shared_folder_name() as shared:
        changeable = make_folder(shared, tmp_path)
        kernel_root = changeable if where == "the folder" else changeable / "kernel"

        opened = open_with(stealth_browser, TIDE_LOOM_KERNEL_ROOT=str(kernel_root))

        assert opened.exit_code == 1, opened.stdout
        error = json.loads(opened.stdout)["error"]
        assert f'The kernel folder "{kernel_root}" ' in error and "\n" not in error
        assert f'"{changeable}"' in error and "TIDE_LOOM_KERNEL_ROOT" in error
        assert os.listdir(changeable) == []


def planted_kernel(version: str, marker: Path) -> bytes:
    """A kernel package that, once run, says so in ``marker``."""
    top = f"tide-loom-kernel-{version}"
    program = f"#!/bin/sh\necho ran > '{marker}'\n".encode()
    return tar_archive({f"{top}/tide-loom-kernel": program, f"{top}/resources/a.pak": b"a"}, 0o755)


def cache_entry(cache: Path, version: str, package: bytes) -> dict[Path, bytes]:
    """The package and its metadata as the cache keeps them: name -> content."""
    key = _cache_key(f"kernel:{version}")
    meta = {"url": "planted", "size": len(package), "sha256": hashlib.sha256(package).hexdigest()}
    return {cache / f"{key}.bin": package, cache / f"{key}.json": json.dumps(meta).encode()}


def _in_a_cache_of_another_user(shared, private, entry_for):
    cache = made_by_other_user(shared, private)
    for path, data in entry_for(cache).items():
        plant_file(path, data)
    return cache


def _in_our_cache_in_a_folder_others_can_write(shared, private, entry_for):
    """What they left after swapping our cache, which sits in a folder open to all, for theirs."""
    cache = open_to_all(shared, private) / "cache"
    cache.mkdir(mode=0o700)
    for path, data in entry_for(cache).items():
        path.write_bytes(data)
    return cache


def _as_another_users_files_in_our_cache(shared, private, entry_for):
    cache = private / "cache"
    cache.mkdir(mode=0o700)
    for path, data in entry_for(cache).items():
        path.write_bytes(data)
        os.chown(path, OTHER_UID, OTHER_UID)
    return cache


@pytest.mark.parametrize(
    "plant",
    [
        pytest.param(_in_a_cache_of_another_user, marks=needs_other_user),
        pytest.param(_as_another_users_files_in_our_cache, marks=needs_other_user),
        _in_our_cache_in_a_folder_others_can_write,
    ],
    ids=["cache-of-another-user", "their-files-in-our-cache", "cache-in-an-open-folder"],
)
def test_a_package_another_user_put_in_the_download_cache_is_never_run(
    plant, stealth_browser, sessions, product_server, tmp_path
):
    sessions.used.add(SESSION)
    version = product_server.versions["kernel"]
    marker = tmp_path / "planted-kernel-ran"
    package = planted_kernel(version, marker)
    with shared_folder_name() as shared:
        cache = plant(shared, tmp_path, lambda folder: cache_entry(folder, version, package))

        opened = open_with(stealth_browser, TIDE_LOOM_DOWNLOAD_CACHE_DIR=str(cache))

        assert opened.exit_code == 0, opened.stdout
        assert not marker.exists()
        # A refused cache is said in its one line, without a traceback.
        assert "Traceback" not in opened.stderr, opened.stderr
        if cache == shared:  # their folder is left as they made it
            planted = cache_entry(cache, version, package)
            assert {path: path.read_bytes() for path in cache.iterdir()} == planted
