"""Another local user of the machine, for what they can do to ours: folders they made first in a
shared place, files they planted. The tests run as root, which can act as that user through
`setpriv`; elsewhere the tests that need one are skipped.

    with shared_folder_name() as shared:       # a fresh name in /tmp, removed afterwards
        as_other_user("mkdir", str(shared))    # made first by the other user
"""

from __future__ import annotations

import contextlib
import os
import shutil
import stat
import subprocess
import uuid
from collections.abc import Iterator
from pathlib import Path

import pytest

OTHER_UID = 65534  # nobody
# The machine's own shared temp folder (sticky, open to all), not one the tests loosen.
SHARED_TEMP = Path("/tmp")


def _can_act_as_other_user() -> bool:
    if os.getuid() != 0 or shutil.which("setpriv") is None:
        return False
    info = SHARED_TEMP.stat()
    return bool(info.st_mode & stat.S_ISVTX) and info.st_mode & 0o007 == 0o007


needs_other_user = pytest.mark.skipif(
    not _can_act_as_other_user(), reason="needs root, setpriv and a shared /tmp"
)


def _run_as_other_user(argv: list[str], data: bytes | None = None) -> None:
    subprocess.run(
        ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups", *argv],
        input=data, check=True, timeout=30,
    )  # fmt: skip


def as_other_user(*argv: str | os.PathLike[str]) -> None:
    """Run ``argv`` as the other user, with their groups dropped."""
    _run_as_other_user([str(word) for word in argv])


def plant_file(path: Path, data: bytes) -> None:
    """Write ``path`` as the other user (in a folder they may write to)."""
    _run_as_other_user(["sh", "-c", 'cat > "$1"', "sh", str(path)], data)


@contextlib.contextmanager
def shared_folder_name() -> Iterator[Path]:
    """A fresh name in the shared temp folder; whatever is made there is removed at the end."""
    path = SHARED_TEMP / f"tide-loom-test-{uuid.uuid4().hex[:12]}"
    try:
        yield path
    finally:
        if path.is_symlink() or path.is_file():
            path.unlink()
        elif path.exists():
            shutil.rmtree(path)


def made_by_other_user(shared: Path, private: Path) -> Path:
    """A folder the other user made first, at ``shared`` (a name from `shared_folder_name`)."""
    as_other_user("mkdir", shared)
    return shared


def open_to_all(shared: Path, private: Path) -> Path:
    """A folder of ours, in the private folder ``private``, that any user may write to."""
    folder = private / "open-to-all"
    folder.mkdir()
    folder.chmod(0o777)
    return folder


# Folders others can change, as a parameter table: each is called with (shared, private).
FOLDERS_OTHERS_CAN_CHANGE = [
    pytest.param(made_by_other_user, marks=needs_other_user, id="made-by-another-user"),
    pytest.param(open_to_all, id="open-to-all"),
]
