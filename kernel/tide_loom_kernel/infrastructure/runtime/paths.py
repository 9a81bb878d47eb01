"""Layout of a kernel runtime root on disk.

<root>/
  machine_id.json           cached machine code
  logs/                     gateway and browser process logs
  downloads/                partial binary downloads
  binaries/<type>/<ver>/    installed kernel, gateway and relay client
  browsers/<id>/profile/    a browser's profile (store) directory, with init.json, unless the
                            host placed that browser's profile elsewhere (``place_profile``)
  runtime/records/<id>.json runtime records
  runtime/browsers/<id>/    per-browser runtime files
  runtime/ipc/              IPC sockets
  runtime/gateway-logs/     the gateway's own log path
"""

from __future__ import annotations

import os
from pathlib import Path

from tide_loom_kernel.config import KERNEL_ROOT_ENV, default_root_dir
from tide_loom_kernel.infrastructure.runtime.environment import expand_home
from tide_loom_kernel.infrastructure.runtime.files import (
    UnsafeDirectoryError,
    ensure_private_dir,
    safe_component,
    trusted_dir_problem,
)


class RuntimePaths:
    """The root is resolved once, so one runtime however its path is spelled, and it must be the
    user's own: the programs installed there are run."""

    def __init__(self, root: str | os.PathLike[str] | None = None, *, create: bool = True) -> None:
        given = expand_home(root) if root is not None else default_root_dir()
        self.root = Path(os.path.realpath(given))
        self.runtime_dir = self.root / "runtime"
        self.records_dir = self.runtime_dir / "records"
        self.ipc_dir = self.runtime_dir / "ipc"
        self.browsers_dir = self.root / "browsers"
        self.binaries_dir = self.root / "binaries"
        self.downloads_dir = self.root / "downloads"
        self.logs_dir = self.root / "logs"
        self._placed_profiles: dict[str, Path] = {}
        if create:
            self.ensure_layout()
        else:
            _refuse_foreign_root(self.root)

    def __repr__(self) -> str:
        return f"RuntimePaths({str(self.root)!r})"

    def ensure_layout(self) -> RuntimePaths:
        """Create the fixed directories, owner-only: records and profiles hold credentials."""
        _refuse_foreign_root(self.root)  # nothing made inside a folder others could swap
        _refuse_foreign_root(ensure_private_dir(self.root))
        for directory in (
            self.runtime_dir,
            self.records_dir,
            self.ipc_dir,
            self.browsers_dir,
            self.binaries_dir,
            self.downloads_dir,
            self.logs_dir,
        ):
            ensure_private_dir(directory)
        return self

    @property
    def machine_id_file(self) -> Path:
        return self.root / "machine_id.json"

    def place_profile(self, browser_id: object, folder: str | os.PathLike[str]) -> None:
        """Run browser ``browser_id`` from ``folder``: the one profile folder its host keeps for
        it, whatever runtime id starts it. The folder is then its base folder too, so nothing of
        it is made under ``browsers/``."""
        self._placed_profiles[safe_component(browser_id, "browser id")] = Path(folder)

    def placed_profile(self, browser_id: object) -> Path | None:
        """The folder ``place_profile`` gave browser ``browser_id``, if any."""
        return self._placed_profiles.get(str(browser_id))

    def browser_base_dir(self, browser_id: object) -> Path:
        placed = self.placed_profile(browser_id)
        if placed is not None:
            return placed
        return self.browsers_dir / safe_component(browser_id, "browser id")

    def browser_profile_dir(self, browser_id: object) -> Path:
        placed = self.placed_profile(browser_id)
        if placed is not None:
            return placed
        return self.browser_base_dir(browser_id) / "profile"

    def browser_runtime_dir(self, browser_id: object) -> Path:
        return self.runtime_dir / "browsers" / safe_component(browser_id, "browser id")

    def kernel_log_file(self, runtime_id: object) -> Path:
        """Where the kernel launched for ``runtime_id`` writes its output."""
        return self.logs_dir / f"kernel-{safe_component(runtime_id, 'runtime id')}.log"

    def binary_dir(self, binary_type: str, version: object) -> Path:
        return (
            self.binaries_dir
            / safe_component(binary_type, "binary type")
            / safe_component(version, "version")
        )

    def kernel_dir(self, version: object) -> Path:
        return self.binary_dir("kernel", version)

    def gateway_dir(self, version: object) -> Path:
        return self.binary_dir("gateway", version)

    def relay_dir(self, version: object) -> Path:
        return self.binary_dir("relay_client", version)


def _refuse_foreign_root(root: Path) -> None:
    problem = trusted_dir_problem(root)
    if problem is not None:
        raise UnsafeDirectoryError(
            f'The kernel folder "{root}" {problem}, so others could plant the programs it runs. '
            f"Set {KERNEL_ROOT_ENV} to a folder of your own that only you can write to."
        )
