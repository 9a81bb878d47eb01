"""Per-browser asyncio locks that serialise starts and other lifecycle work on one runtime."""

from __future__ import annotations

import asyncio
from types import TracebackType


class _LockEntry:
    __slots__ = ("lock", "users")

    def __init__(self) -> None:
        self.lock = asyncio.Lock()
        self.users = 0


class BrowserLockManager:
    """``acquire(id, timeout=...)`` gives an async context manager holding that id's lock.

    Entering it waits at most ``timeout`` seconds (None waits for ever) and raises
    ``TimeoutError`` when the lock stays taken. A lock is dropped once nobody holds or waits for
    it, so the table does not grow with every browser ever started.
    """

    def __init__(self) -> None:
        self._entries: dict[str, _LockEntry] = {}

    def acquire(self, browser_id: str, timeout: float | None = 10.0) -> _BrowserLock:
        return _BrowserLock(self, str(browser_id), timeout)

    def is_locked(self, browser_id: str) -> bool:
        entry = self._entries.get(str(browser_id))
        return entry is not None and entry.lock.locked()

    def _checkout(self, key: str) -> _LockEntry:
        entry = self._entries.get(key)
        if entry is None:
            entry = self._entries[key] = _LockEntry()
        entry.users += 1
        return entry

    def _checkin(self, key: str, entry: _LockEntry) -> None:
        entry.users -= 1
        if entry.users == 0 and self._entries.get(key) is entry:
            del self._entries[key]


class _BrowserLock:
    def __init__(self, manager: BrowserLockManager, key: str, timeout: float | None) -> None:
        self._manager = manager
        self._key = key
        self._timeout = timeout
        self._entry: _LockEntry | None = None

    async def __aenter__(self) -> _BrowserLock:
        if self._entry is not None:
            raise RuntimeError(f"lock context for {self._key} is already entered")
        entry = self._manager._checkout(self._key)
        try:
            await asyncio.wait_for(entry.lock.acquire(), self._timeout)
        except TimeoutError:
            self._manager._checkin(self._key, entry)
            raise TimeoutError(
                f"timed out after {self._timeout}s waiting for the lock of {self._key}"
            ) from None
        except BaseException:
            self._manager._checkin(self._key, entry)
            raise
        self._entry = entry
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        entry, self._entry = self._entry, None
        if entry is None:
            return
        entry.lock.release()
        self._manager._checkin(self._key, entry)
