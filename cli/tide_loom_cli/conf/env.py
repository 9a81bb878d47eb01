"""Names of the environment variables the client reads.

The API key and the server address use the kernel's variables, so one setting serves both.
"""

from __future__ import annotations

from tide_loom_kernel.config import API_KEY_ENV, KERNEL_ROOT_ENV, SERVER_URL_ENV

TIDELOOM_API_KEY = API_KEY_ENV
TIDELOOM_SERVER_URL = SERVER_URL_ENV
TIDELOOM_KERNEL_ROOT = KERNEL_ROOT_ENV
TIDELOOM_HOME = "TIDE_LOOM_HOME"
TIDELOOM_SESSION_IDLE_TIMEOUT = "TIDE_LOOM_SESSION_IDLE_TIMEOUT"
