"""Runtime records as owner-only JSON files, one per local runtime id."""

from __future__ import annotations

import json
import logging
import os
from pathlib import Path
from types import TracebackType

from tide_loom_kernel.domain.models import RuntimeRecord
from tide_loom_kernel.infrastructure.runtime.file_lock import take_lock_now
from tide_loom_kernel.infrastructure.runtime.files import atomic_write_text, safe_component
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths

logger = logging.getLogger(__name__)


class RuntimeRecordStore:
    """Records hold the gateway's inbound credentials: files are 0o600 and written atomically."""

    def __init__(self, location: RuntimePaths | str | os.PathLike[str]) -> None:
        if isinstance(location, RuntimePaths):
            self._dir = location.records_dir
        else:
            self._dir = Path(location)

    @property
    def directory(self) -> Path:
        return self._dir

    def path_for(self, browser_id: object) -> Path:
        return self._dir / f"{safe_component(browser_id, 'browser id')}.json"

    def write(self, record: RuntimeRecord) -> Path:
        path = self.path_for(record.browser_id)
        text = json.dumps(record.model_dump(mode="json"), indent=2, sort_keys=True)
        atomic_write_text(path, text + "\n")
        return path

    def read(self, browser_id: object) -> RuntimeRecord | None:
        """The stored record, or None when there is none or it cannot be read as a record."""
        path = self.path_for(browser_id)
        try:
            raw = path.read_bytes()
        except FileNotFoundError:
            return None
        try:
            return RuntimeRecord.model_validate(json.loads(raw))
        except ValueError:  # undecodable text, bad JSON or a validation error
            logger.warning("Ignoring unreadable runtime record", extra={"record_path": str(path)})
            return None

    def delete(self, browser_id: object) -> bool:
        path = self.path_for(browser_id)
        try:
            path.unlink()
        except FileNotFoundError:
            return False
        return True

    def claim_start(self, browser_id: object) -> StartClaim:
        """The runtime's start lock, shared by every process of this root: ``async with
        store.claim_start(id) as held`` holds it for the block when ``held`` is true, and
        ``held`` is false at once when another start holds it."""
        return StartClaim(self._start_lock_path(browser_id))

    def remove_start_lock(self, browser_id: object) -> bool:
        """Remove the runtime's start lock file, for a runtime that will not start again (a
        private run's); left while a start holds it. Returns whether it went."""
        path = self._start_lock_path(browser_id)
        fd = take_lock_now(path, what=_START_LOCK, doing="removing it")
        if fd is None:
            return False
        try:
            path.unlink(missing_ok=True)
        finally:
            os.close(fd)
        return True

    def _start_lock_path(self, browser_id: object) -> Path:
        return self._dir / f"{safe_component(browser_id, 'browser id')}.start.lock"

    def list_ids(self) -> list[str]:
        if not self._dir.is_dir():
            return []
        return sorted(p.stem for p in self._dir.glob("*.json") if not p.name.startswith("."))


_START_LOCK = "the browser's start lock"


class StartClaim:
    """A non-blocking ``flock`` on a file beside the runtime's record. Only a holder removes the
    file (``RuntimeRecordStore.remove_start_lock``), and a start checks that the file it locked
    is still the one at the path, so no two starts ever hold two files of one runtime."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self._fd: int | None = None

    async def __aenter__(self) -> bool:
        if self._fd is not None:
            raise RuntimeError(f"start lock {self.path} is already held")
        self._fd = take_lock_now(self.path, what=_START_LOCK, doing="starting the browser")
        return self._fd is not None

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)  # releases the lock
