"""Runtime records as owner-only JSON files, one per local runtime id."""

from __future__ import annotations

import json
import logging
import os
from pathlib import Path

from tide_loom_kernel.domain.models import RuntimeRecord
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

    def list_ids(self) -> list[str]:
        if not self._dir.is_dir():
            return []
        return sorted(p.stem for p in self._dir.glob("*.json") if not p.name.startswith("."))
