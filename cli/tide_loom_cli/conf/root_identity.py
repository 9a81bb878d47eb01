"""What names the client's root where one name per root is needed (a session's files, a
browser's runtime id and record): the folder itself, its device and inode, never the path that
reached it. One folder reached through two mounts (a bind mount, the same file system mounted
twice) is one root, as it is through a link or ".."; a copy of it is another.

Light to load: the command line reads it before it loads anything else (``ahead``).
"""

from __future__ import annotations

import os
from pathlib import Path

from tide_loom_kernel.infrastructure.runtime.files import ensure_private_dir


def root_identity(root: Path) -> bytes:
    """The identity of the folder ``root``, made (owner-only) when missing: a name given before
    the folder exists would not be the one given after."""
    info = os.stat(ensure_private_dir(root))
    return b"%d:%d" % (info.st_dev, info.st_ino)
