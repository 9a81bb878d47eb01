"""One TLS context per process for the host's HTTP clients.

Making a context loads the trusted certificates, which costs tens of milliseconds; an HTTP
client made per request would pay that every time. A context is safe to share between threads
and event loops (clients are not: each stays with the loop it was made on), so the clients
take theirs from here.
"""

from __future__ import annotations

import ssl
import threading
from collections.abc import Mapping

import httpx

from tide_loom_kernel.infrastructure.runtime.environment import current_environ

# The environment variables the library reads for trusted certificates when it trusts the
# environment; a context is kept per set of their values.
_CERTIFICATE_ENV = ("SSL_CERT_FILE", "SSL_CERT_DIR")

_contexts: dict[tuple[bool, tuple[str | None, ...]], ssl.SSLContext] = {}
_lock = threading.Lock()


def shared_tls_context(
    *, trust_env: bool = True, environ: Mapping[str, str] | None = None
) -> ssl.SSLContext:
    """The process's TLS context for clients with this ``trust_env``, made on first use.

    Trusting the environment, it takes the certificate variables of ``environ``, else those in
    force here (see ``current_environ``), by the library's own rule: the file, else the folder,
    else the library's bundle.
    """
    if trust_env:
        variables = current_environ() if environ is None else environ
        certificates = tuple(variables.get(name) or None for name in _CERTIFICATE_ENV)
    else:
        certificates = (None, None)
    key = (trust_env, certificates)
    context = _contexts.get(key)
    if context is None:
        with _lock:
            context = _contexts.get(key)
            if context is None:
                context = _new_context(*certificates)
                _contexts[key] = context
    return context


def _new_context(certificate_file: str | None, certificate_dir: str | None) -> ssl.SSLContext:
    if certificate_file:
        return ssl.create_default_context(cafile=certificate_file)
    if certificate_dir:
        return ssl.create_default_context(capath=certificate_dir)
    return httpx.create_ssl_context(trust_env=False)
