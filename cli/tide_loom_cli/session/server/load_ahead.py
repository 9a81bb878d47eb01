"""What a session server's first open would otherwise load or build while the user waits: the
HTTP transport's modules and the TLS contexts of its requests. Loaded by a server started ahead
of its open, before it is told to begin; nothing here touches the session or the network."""

from __future__ import annotations

import asyncio
import logging

from tide_loom_kernel.config import KernelSettings
from tide_loom_kernel.infrastructure.api.tls import shared_tls_context

from tide_loom_cli.conf.settings import get_settings

logger = logging.getLogger(__name__)


def load_ahead() -> None:
    """Never raises: what cannot be prepared here is met, and reported, by the open itself."""
    try:
        # Loaded here, not with this module: a server started at once loads them on its open.
        import anyio
        import httpcore  # noqa: F401 (the HTTP client loads it with its first client)

        settings = KernelSettings.from_config(get_settings().kernel_config())
        shared_tls_context(trust_env=settings.trust_env)  # requests to the product's server
        shared_tls_context(trust_env=False)  # the start's loopback checks
        asyncio.run(anyio.sleep(0))  # the library's event-loop backend, loaded on first use
    except Exception:
        logger.debug("Could not prepare the first open ahead", exc_info=True)
