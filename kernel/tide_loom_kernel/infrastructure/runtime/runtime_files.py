"""What the kernel's folder keeps of a runtime besides its record, removed once its browser goes."""

from __future__ import annotations

import errno
import os
import stat

from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths

_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def remove_kernel_log(paths: RuntimePaths, runtime_id: str) -> bool:
    """Remove the log the kernel of runtime ``runtime_id`` wrote; whether there was one. Nothing
    is removed through a link: a ``logs`` folder that is one, or anything but a file in the log's
    place, is left as it is."""
    log = paths.kernel_log_file(runtime_id)
    try:
        folder = os.open(log.parent, _FOLDER)
    except OSError as exc:
        if exc.errno in (errno.ENOENT, errno.ENOTDIR, errno.ELOOP):
            return False
        raise
    try:
        if not stat.S_ISREG(os.stat(log.name, dir_fd=folder, follow_symlinks=False).st_mode):
            return False
        os.unlink(log.name, dir_fd=folder)
    except FileNotFoundError:
        return False
    finally:
        os.close(folder)
    return True
