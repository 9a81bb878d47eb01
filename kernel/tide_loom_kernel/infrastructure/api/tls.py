"""One TLS context per process for the host's HTTP clients.

Making a context loads the trusted certificates, which costs tens of milliseconds; an HTTP
client made per request would pay that every time. A context is safe to share between threads
and event loops (clients are not: each stays with the loop it was made on), so the clients
take theirs from here.
"""

from __future__ import annotations

import os
import ssl
import threading

import httpx

# The environment variables the library reads for trusted certificates when it trusts the
# environment; a context is kept per set of their values.
_CERTIFICATE_ENV = ("SSL_CERT_FILE", "SSL_CERT_DIR")

_contexts: dict[tuple[bool, tuple[str | None, ...]], ssl.SSLContext] = {}
_lock = threading.Lock()


def shared_tls_context(*, trust_env: bool = True) -> ssl.SSLContext:
    """The process's TLS context for clients with this ``trust_env``, made on first use."""
    certificates = tuple(os.environ.get(name) for name in _CERTIFICATE_ENV) if trust_env else ()
    key = (trust_env, certificates)
    context = _contexts.get(key)
    if context is None:
        with _lock:
            context = _contexts.get(key)
            if context is None:
                context = httpx.create_ssl_context(trust_env=trust_env)
                _contexts[key] = context
    return context
