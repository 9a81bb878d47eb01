"""Live IPC clients of the running browsers, by runtime id and role ("browser", ...)."""

from __future__ import annotations

import asyncio
import inspect
import logging
from typing import Any

logger = logging.getLogger(__name__)


class IpcConnectionPool:
    def __init__(self) -> None:
        self._clients: dict[str, dict[str, Any]] = {}
        # Close tasks must be referenced until they finish, or the loop may drop them half-way.
        self._closing: set[asyncio.Task[Any]] = set()

    def register(self, runtime_id: str, role: str, client: Any) -> None:
        """Keep ``client`` under (runtime id, role); a client it replaces is closed."""
        previous = self._clients.setdefault(str(runtime_id), {}).get(role)
        self._clients[str(runtime_id)][role] = client
        if previous is not None and previous is not client:
            self._close_later(previous)

    def get(self, runtime_id: str, role: str) -> Any | None:
        return self._clients.get(str(runtime_id), {}).get(role)

    def roles(self, runtime_id: str) -> list[str]:
        return list(self._clients.get(str(runtime_id), {}))

    def runtime_ids(self) -> list[str]:
        return list(self._clients)

    def remove(self, runtime_id: str, role: str) -> Any | None:
        clients = self._clients.get(str(runtime_id))
        if not clients:
            return None
        client = clients.pop(role, None)
        if not clients:
            del self._clients[str(runtime_id)]
        if client is not None:
            self._close_later(client)
        return client

    def remove_all(self, runtime_id: str) -> list[Any]:
        """Drop every client of the runtime and close them; returns the dropped clients."""
        clients = list(self._clients.pop(str(runtime_id), {}).values())
        for client in clients:
            self._close_later(client)
        return clients

    async def close_all(self) -> None:
        for runtime_id in list(self._clients):
            self.remove_all(runtime_id)
        if self._closing:
            await asyncio.gather(*self._closing, return_exceptions=True)

    def _close_later(self, client: Any) -> None:
        close = getattr(client, "close", None)
        if close is None:
            return
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            loop_running = False
        else:
            loop_running = True
        outcome = close()
        if not inspect.isawaitable(outcome):
            return
        if not loop_running:
            # Without a loop an awaitable close cannot run; discard it without a warning.
            if inspect.iscoroutine(outcome):
                outcome.close()
            return
        task = asyncio.ensure_future(outcome)
        self._closing.add(task)
        task.add_done_callback(self._closing_done)

    def _closing_done(self, task: asyncio.Task[Any]) -> None:
        self._closing.discard(task)
        if not task.cancelled() and task.exception() is not None:
            logger.warning("Closing a dropped IPC client failed", exc_info=task.exception())
