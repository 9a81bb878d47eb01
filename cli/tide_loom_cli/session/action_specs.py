"""What each session action takes, answers with, and how long the caller waits for it."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from types import MappingProxyType

from pydantic import BaseModel

from tide_loom_cli.models import CliResponse, OpenResult
from tide_loom_cli.session.actions import Action
from tide_loom_cli.session.actions.portal import OpenParams

# A first open may download the browser's binaries (the kernel waits up to 180 seconds for
# them), then launch it and wait for its handshake.
OPEN_TIMEOUT_SECONDS = 300.0


@dataclass(frozen=True, slots=True)
class ActionSpec:
    action: Action
    params: type[BaseModel]
    response: type[CliResponse]
    timeout: float | None  # seconds the caller waits for the answer; none waits as long as it takes


ACTION_SPECS: Mapping[Action, ActionSpec] = MappingProxyType(
    {
        Action.OPEN: ActionSpec(
            action=Action.OPEN,
            params=OpenParams,
            response=OpenResult,
            timeout=OPEN_TIMEOUT_SECONDS,
        ),
    }
)
