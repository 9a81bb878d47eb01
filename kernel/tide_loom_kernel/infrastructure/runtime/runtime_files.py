"""What the kernel's folder keeps of a runtime besides its record, removed once its browser
goes."""

from __future__ import annotations

import errno
import os
import stat

from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.run_logs import previous_run_log

_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def remove_kernel_log(paths: RuntimePaths, runtime_id: str) -> bool:
    """Remove the logs the kernel of runtime ``runtime_id`` wrote (its last run's and the one
    before's); whether there was one. Nothing is removed through a link: a ``logs`` folder that
    is one, or anything but a file in a log's place, is left as it is."""
    log = paths.kernel_log_file(runtime_id)
    try:
        folder = os.open(log.parent, _FOLDER)
    except OSError as exc:
        if exc.errno in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
            return False
        raise
    try:
        removed = [_remove_file(folder, name) for name in (log.name, previous_run_log(log).name)]
    finally:
        os.close(folder)
    return any(removed)


def _remove_file(folder: int, name: str) -> bool:
    """Remove the regular file ``name`` of the open ``folder``; whether it was there."""
    try:
        if not stat.S_ISREG(os.stat(name, dir_fd=folder, follow_symlinks=False).st_mode):
            return False
        os.unlink(name, dir_fd=folder)
    except FileNotFoundError:
        return False
    return True
