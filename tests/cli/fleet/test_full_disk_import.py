"""`browser import-profile` on a disk that fills while it copies: the answer names the full disk
(not the source profile, nor a fault of the command), and the browser keeps the profile it had."""

from __future__ import annotations

import sqlite3

import pytest
from support.console_script import run_console_script
from support.small_disk import needs_mounts, small_disk
from tide_loom_cli.conf.paths import browser_profile_dir
from tide_loom_cli.enums import BrowserType
from tide_loom_cli.full_disk import FULL_DISK_ADVICE

from .import_setup import COOKIES, browser, cookies_in, local_source
from .test_import_staging import staging_folders


def _large_local_storage(source):
    (source / "Local Storage" / "leveldb" / "000009.ldb").write_bytes(b"x" * (5 << 20))


def _large_cookie_database(source):
    with sqlite3.connect(source / "Network" / "Cookies") as database:
        database.executemany(
            "INSERT INTO cookies VALUES (0, ?, 'n', ?, '/', 0)",
            [(f"h{i}.example", "v" * 500) for i in range(10_000)],
        )
    database.close()


@needs_mounts
@pytest.mark.parametrize("grow", [_large_local_storage, _large_cookie_database],
                         ids=["local-storage", "cookies"])  # fmt: skip
def test_an_import_that_fills_the_disk_says_so_and_changes_nothing(
    fleet, chrome_home, tide_loom_home, grow
):
    with small_disk(tide_loom_home):
        profile_id, source = local_source(chrome_home)
        target = browser(BrowserType.CHROME, "target")
        first = run_console_script("browser", "import-profile", target, profile_id)
        assert first.exit_code == 0, first.stdout + first.stderr
        grow(source)

        failed = run_console_script("browser", "import-profile", target, profile_id)

        assert failed.exit_code == 1, failed.stderr
        assert failed.answer["error_name"] == "REGISTRY_PROFILE_IMPORT_FAILED", failed.stdout
        assert failed.answer["error"].endswith(f"its profile is as it was. {FULL_DISK_ADVICE}")
        assert failed.stderr == ""
        assert staging_folders() == []
        assert cookies_in(browser_profile_dir(target)) == sorted(COOKIES)
