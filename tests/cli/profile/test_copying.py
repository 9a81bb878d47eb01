"""Counting what a profile's local storage holds: one origin per "META:" key or legacy file."""

from __future__ import annotations

import os

import pytest
from support.chrome_layout import leveldb_log
from tide_loom_cli.profile.copying import local_storage_origins


@pytest.mark.parametrize(
    "files, origins",
    [
        ({}, set()),
        ({"leveldb/000003.log": leveldb_log(["https://a.example", "https://a.example"])},
         {"https://a.example"}),
        ({"leveldb/000003.log": leveldb_log(["https://a.example"]),
          "leveldb/000005.ldb": b"\x00META:https://b.example:8443\x08\x01"},
         {"https://a.example", "https://b.example:8443"}),
        ({"leveldb/000003.log": b"_https://c.example\x00\x01key"}, set()),  # data, no META key
        ({"https_old.example_0.localstorage": b"SQLite format 3\x00"}, {"https_old.example_0"}),
    ],
)  # fmt: skip
def test_origins_are_counted_once_each(tmp_path, files, origins):
    for name, data in files.items():
        path = tmp_path / "Local Storage" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    assert local_storage_origins(tmp_path / "Local Storage") == origins


def test_linked_files_are_not_read(tmp_path):
    outside = tmp_path / "outside.log"
    outside.write_bytes(leveldb_log(["https://leak.example"]))
    storage = tmp_path / "Local Storage"
    storage.mkdir()
    os.symlink(outside, storage / "000003.log")
    assert local_storage_origins(storage) == set()
