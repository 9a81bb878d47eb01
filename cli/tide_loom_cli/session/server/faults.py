"""Orders that make a session server misbehave on purpose, for tests of its callers.

A server takes them only when it was started with ``TIDE_LOOM_SESSION_SERVER_FAULTS=1``:

- refuse: stop accepting connections (the socket stays, so callers get "connection refused");
- drop:   hang up on the named actions without answering;
- hang:   never answer the named actions (until the server stops);
- none:   behave again.

The control actions ("_fault", "shutdown") are never affected, so a test can always undo an
order or stop the server (a refusing server is stopped with SIGTERM).
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from enum import StrEnum
from typing import Any

FAULTS_ENV = "TIDE_LOOM_SESSION_SERVER_FAULTS"
CONTROL_ACTIONS = frozenset({"_fault", "shutdown"})


class FaultMode(StrEnum):
    NONE = "none"
    REFUSE = "refuse"
    DROP = "drop"
    HANG = "hang"


@dataclass(frozen=True, slots=True)
class FaultOrder:
    mode: FaultMode = FaultMode.NONE
    actions: frozenset[str] = frozenset()  # empty: every action but the control actions

    @classmethod
    def from_params(cls, params: Mapping[str, Any] | None) -> FaultOrder:
        """``{"mode": ..., "actions": [...]}``; ``ValueError`` for anything else."""
        params = params or {}
        mode = FaultMode(params.get("mode", FaultMode.NONE))
        actions = params.get("actions") or []
        if not isinstance(actions, list) or not all(isinstance(a, str) for a in actions):
            raise ValueError('"actions" must be a list of action names')
        return cls(mode, frozenset(actions))

    def applies_to(self, action: str) -> bool:
        if self.mode in (FaultMode.NONE, FaultMode.REFUSE) or action in CONTROL_ACTIONS:
            return False
        return not self.actions or action in self.actions
