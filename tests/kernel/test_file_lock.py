"""The lock helper both trees take their lock files with: what it refuses to lock, the line it
says when the file system keeps no locks, the holder it names, and its bounded waits."""

from __future__ import annotations

import errno
import fcntl
import os

import pytest
from support.lock_holders import holding_processes
from tide_loom_kernel.infrastructure.runtime import file_lock
from tide_loom_kernel.infrastructure.runtime.file_lock import (
    FileLockError,
    holder_of_file,
    take_lock_now,
    take_lock_waiting,
    take_lock_waiting_async,
)
from tide_loom_kernel.infrastructure.runtime.lock_holder import LockHolder, shown_command

_HOLDER = (
    "import sys\n"
    "from pathlib import Path\n"
    "from tide_loom_kernel.infrastructure.runtime.file_lock import take_lock_now\n"
    "doing = sys.argv[2] or None\n"
    "assert take_lock_now(Path(sys.argv[1]), doing=doing) is not None\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n"
)


@pytest.fixture
def holder():
    """`holder(path, doing)`: another process holding the lock of `path` until it ends."""
    with holding_processes(_HOLDER) as hold:
        yield lambda path, doing="": hold(path, doing)


def plant_link(path):
    path.symlink_to(path.with_name("elsewhere"))


def plant_folder(path):
    path.mkdir()


def plant_fifo(path):
    os.mkfifo(path)


@pytest.mark.parametrize(
    "plant, why",
    [
        (plant_link, os.strerror(errno.ELOOP)),
        (plant_folder, os.strerror(errno.EISDIR)),
        (plant_fifo, "it is not a regular file"),
    ],
    ids=["link", "folder", "fifo"],
)
def test_only_a_regular_file_is_locked(tmp_path, plant, why):
    path = tmp_path / "locks" / "b1.lock"
    path.parent.mkdir()
    plant(path)

    with pytest.raises(FileLockError) as refused:
        take_lock_now(path, what="the browser's test lock")

    assert str(refused.value) == (
        f"Cannot open the browser's test lock {path}: {why}. Remove that file if it is not a "
        "regular file, then run the command again."
    )
    assert not (tmp_path / "locks" / "elsewhere").exists()


def test_a_file_in_the_lock_folders_place_is_named(tmp_path):
    folder = tmp_path / "locks"
    folder.write_text("not a folder")

    with pytest.raises(FileLockError) as refused:
        take_lock_now(folder / "b1.lock")

    assert str(refused.value) == (
        f"The lock folder {folder} is not a folder (a file is in its place or in its path). "
        "Move that file away, then run the command again."
    )


def test_a_new_lock_file_and_its_folder_are_the_users_alone(tmp_path):
    path = tmp_path / "locks" / "deeper" / "b1.lock"
    os.close(take_lock_waiting(path, timeout=60))
    assert path.stat().st_mode & 0o777 == 0o600
    assert path.parent.stat().st_mode & 0o777 == 0o700


@pytest.mark.parametrize(
    "number", [errno.ENOLCK, errno.ENOSYS, errno.EOPNOTSUPP, errno.EINVAL],
    ids=["ENOLCK", "ENOSYS", "EOPNOTSUPP", "EINVAL"],
)  # fmt: skip
def test_a_file_system_without_locks_is_one_line(tmp_path, monkeypatch, number):
    def no_locks(fd, operation):
        raise OSError(number, os.strerror(number))

    monkeypatch.setattr(fcntl, "flock", no_locks)
    path = tmp_path / "b1.lock"

    with pytest.raises(FileLockError) as refused:
        take_lock_now(path)

    assert str(refused.value) == (
        f"Cannot lock {path}: its file system keeps no file locks (as a network share without "
        "locking). tide-loom needs them: keep its home on a file system that has them, then run "
        "the command again."
    )
    assert refused.value.errno == number


@pytest.mark.parametrize(
    "doing, named",
    [("deleting it", "deleting it"), ("", "running python")],
    ids=["says what it does", "says nothing"],
)
def test_the_holder_is_named_by_its_pid_and_what_it_does(tmp_path, holder, doing, named):
    path = tmp_path / "b1.lock"
    process = holder(path, doing)

    assert take_lock_now(path) is None
    found = holder_of_file(path)

    assert found.pid == process.pid
    assert found.doing.startswith(named), found
    assert found.named().startswith(f"process {process.pid}, {named}")
    assert "take_lock_now" not in found.doing  # the script Python runs is a value: not shown


SECRET = "SECRETPW"


@pytest.mark.parametrize(
    "words, shown",
    [
        (["/usr/bin/tide-loom", "browser", "create", "--custom-proxy",
          f"http://user:{SECRET}@127.0.0.1:9/", "--name", "shop"],
         "tide-loom browser create --custom-proxy --name"),
        (["tide-loom", "browser", "create", f"--custom-proxy=http://user:{SECRET}@h:9/"],
         "tide-loom browser create --custom-proxy"),
        (["tool", f"https://user:{SECRET}@host/path"], "tool"),
        (["tool", "sync", f"user:{SECRET}@host"], "tool sync"),
        (["tool", "--password", SECRET, "--api-key", SECRET, SECRET], "tool --password --api-key"),
        (["tool", f"-p{SECRET}", "-k", SECRET], "tool -p -k"),
        (["tool", "run", "--", f"--token={SECRET}"], "tool run"),
        (["/venv/bin/python3.12", "/venv/bin/tide-loom", "browser", "delete", "b1", "--force"],
         "tide-loom browser delete --force"),
        (["tide-loom", "auth", "set", f"Tl4{SECRET}9"], "tide-loom auth set"),
        (["python3", "-m", "tide_loom_cli.session.server", f"--session={SECRET}"],
         "python3 -m tide_loom_cli.session.server --session"),
        (["python3", "-c", f"print('{SECRET}')", SECRET], "python3 -c"),
        (["python3", f"http://user:{SECRET}@h/"], "python3"),
    ],
    ids=["option and value", "option=value", "bare URL", "bare user:pass@", "password options",
         "short options", "after --", "a script Python runs", "a key by position", "a module",
         "a Python -c", "a URL to Python"],
)  # fmt: skip
def test_a_command_line_is_shown_without_its_values(words, shown):
    assert shown_command(words) == shown


def test_a_holder_that_wrote_nothing_is_named_by_the_kernel(tmp_path, holder):
    """A holder stopped before it said what it does: the kernel's list of locks names it."""
    path = tmp_path / "b1.lock"
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        found = holder_of_file(path)
    finally:
        os.close(fd)
    assert found.pid == os.getpid()
    assert found.doing.startswith("running ")


def test_a_sync_wait_ends_in_the_callers_refusal_naming_the_holder(tmp_path, holder):
    path = tmp_path / "b1.lock"
    process = holder(path, "importing into it")
    told = []

    def refuse(found: LockHolder) -> Exception:
        told.append(found)
        return LookupError("refused")

    with pytest.raises(LookupError, match="refused"):
        take_lock_waiting(path, timeout=0.2, held_too_long=refuse)

    assert told == [LockHolder(process.pid, "importing into it")]
    process.stdin.close()
    process.wait()
    os.close(take_lock_waiting(path, timeout=60))  # free again: taken at once


async def test_an_async_wait_without_a_refusal_is_a_timeout_naming_the_holder(tmp_path, holder):
    path = tmp_path / "b1.lock"
    process = holder(path, "starting it")

    with pytest.raises(TimeoutError) as refused:
        await take_lock_waiting_async(path, timeout=0.2)

    assert str(refused.value) == (
        f"{path} stayed locked for 0.2 s by process {process.pid}, starting it"
    )


def test_a_lock_file_its_holders_keep_removing_is_given_up(tmp_path, monkeypatch):
    path = tmp_path / "b1.lock"
    real_flock = fcntl.flock

    def flock_then_removed(fd, operation):
        real_flock(fd, operation)
        path.unlink()  # as a holder that let go and removed it meanwhile

    monkeypatch.setattr(fcntl, "flock", flock_then_removed)

    with pytest.raises(FileLockError) as refused:
        take_lock_now(path, what="the browser's test lock")

    assert str(refused.value) == (
        f"The browser's test lock {path} was removed each time it was taken; run the command again."
    )


def test_a_lock_folder_removed_meanwhile_is_made_again(tmp_path, monkeypatch):
    folder = tmp_path / "locks"
    real_open = os.open
    removed = []

    def open_after_folder_removed(path, flags, mode=0o777):
        if not removed:
            folder.rmdir()  # as a holder that removed the last lock and its folder
            removed.append(path)
        return real_open(path, flags, mode)

    monkeypatch.setattr(file_lock.os, "open", open_after_folder_removed)

    fd = take_lock_now(folder / "b1.lock")

    assert fd is not None and removed
    os.close(fd)
