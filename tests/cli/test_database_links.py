"""A link at a database's path (the browser registry, the daemon's session registry) to a file
that is not ours: the command refuses it with the advice to move it aside, and the file it
points to keeps its mode and its bytes (they would have been made owner-only, or filled with
rows that hold proxy URLs)."""

from __future__ import annotations

import os
import stat

import pytest
from support.command_line import refused
from support.console_script import run_console_script
from tide_loom_cli.command_daemon.paths import session_registry_path
from tide_loom_cli.conf.paths import registry_path


@pytest.fixture
def linked(tmp_path):
    """``link(path, content)``: a link at ``path`` to a file of mode 0644 holding ``content``,
    which the test gets back to check."""

    def link(path, content: bytes):
        target = tmp_path / "elsewhere" / "notes.db"
        target.parent.mkdir()
        target.write_bytes(content)
        target.chmod(0o644)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.symlink_to(target)
        return target

    return link


def _untouched(target, content: bytes) -> bool:
    return stat.S_IMODE(os.stat(target).st_mode) == 0o644 and target.read_bytes() == content


@pytest.mark.parametrize("content", [b"", b"a user's notes\n"], ids=["empty", "text"])
def test_a_link_at_the_registry_is_refused_untouched(tide_loom_home, linked, content):
    path = registry_path()
    target = linked(path, content)

    error = refused(run_console_script("browser", "list"), "REGISTRY_STORAGE_FAILED")

    assert error.startswith(
        f"The browser registry {path} is a link, not a regular file. Move it aside and run the "
        "command again: a new registry is created"
    )
    assert _untouched(target, content)


def test_a_link_at_the_session_registry_is_refused_untouched(tide_loom_home, linked):
    path = session_registry_path()
    target = linked(path, b"")
    created = run_console_script(
        "browser", "create", "--type", "chrome", "--name", "n", "--desc", ""
    )

    deleted = run_console_script("browser", "delete", created.answer["id"])

    assert deleted.exit_code == 0, deleted.stdout + deleted.stderr
    warnings = [line for line in deleted.stderr.splitlines() if line.startswith("WARNING")]
    assert len(warnings) == 1, deleted.stderr
    assert (
        f"The session registry {path} is a link, not a regular file. Move it aside: the next "
        "command creates a new, empty one." in warnings[0]
    )
    assert _untouched(target, b"")
