"""Fixtures for the daemon's open handler: the built module with its lock state as loaded, and
an in-process host for its open pipeline."""

from __future__ import annotations

import asyncio

import pytest
from support.builders import open_result_fields
from tide_loom_cli.command_daemon.session.registry import SessionRegistry
from tide_loom_cli.session.actions.portal import OpenParams
from tide_loom_cli.session.client import SessionReply
from tide_loom_cli.session.errors import SessionNotFoundError


class Gate:
    """A step held: `reached` is set when an open arrives, `opened` lets it go on."""

    def __init__(self, skip: int) -> None:
        self.skip = skip
        self.reached = asyncio.Event()
        self.opened = asyncio.Event()


class OpenHost:
    """The host of the open pipeline, in process: parameters built from the request alone, a
    session server whose answers the test sets, the real session registry and reconciliation
    (their calls recorded), and gates that hold a named step until the test cancels it.

    Each answer in `open_answers` is a reply for one open (`ok_reply`, `refusal`) or an
    exception to raise in the session-server step (`fail_at` says in which part of it).
    """

    def __init__(self, portal, monkeypatch) -> None:
        self.portal = portal
        self.events: list[tuple] = []
        self.perf: list[tuple[str, dict]] = []
        self.open_answers: list = []
        self.fail_at = "send"
        self.status_reachable = False
        self.force_fresh = False
        self.parse_error: BaseException | None = None
        self.gates: dict[str, Gate] = {}
        self._install(monkeypatch)

    # -- what the test sets -------------------------------------------------------------------

    def gate(self, step: str, *, skip: int = 0) -> Gate:
        """Hold the next arrival at `step` ("open_params", "sync_proxy", "ensure", "send",
        "probe", "reconcile") after `skip` arrivals pass, until the test opens the gate."""
        self.gates[step] = Gate(skip)
        return self.gates[step]

    @staticmethod
    def ok_reply(params: dict) -> SessionReply:
        data = open_result_fields(
            browser_key="from-server",
            browser_id=params["browser_id"],
            browser_type=params["browser_type"],
            url=params["url"],
            browser_reuse_policy=params["browser_reuse_policy"],
            browser_pid=4242,
        )
        return SessionReply(ok=True, data=data)

    @staticmethod
    def refusal(message: str = "no such plan") -> SessionReply:
        return SessionReply(ok=False, error={"message": message, "code": 3, "name": "REFUSED"})

    @staticmethod
    def request(session="work", browser_id="b1", **command) -> dict:
        """A daemon request for one open."""
        globals_ = {"session": session} if session is not None else {}
        return {"globals": globals_, "command_params": {"browser_id": browser_id, **command}}

    @staticmethod
    def pending(*sessions: str) -> list:
        """The rows of the session registry still marked pending."""
        registry = SessionRegistry()
        names = sessions or ("work",)
        return [r for n in names for r in registry.session_opens(n) if r.state == "pending"]

    def calls(self) -> list[tuple]:
        """The events but the guards' acquisitions and releases."""
        return [event for event in self.events if event[0] not in ("acquired", "released")]

    def stages(self) -> list[str]:
        return [stage for stage, _ in self.perf]

    # -- the stand-ins -----------------------------------------------------------------------

    async def _hold(self, step: str) -> None:
        gate = self.gates.get(step)
        if gate is None:
            return
        if gate.skip:
            gate.skip -= 1
            return
        gate.reached.set()
        await gate.opened.wait()

    def _install(self, monkeypatch) -> None:
        host = self
        portal = self.portal

        def open_params(params, *, session_name):
            host.events.append(("open_params", session_name))
            if host.parse_error is not None:
                raise host.parse_error
            command = params.get("command_params") or {}
            policy = params.get("browser_reuse_policy") or command.get("browser_reuse_policy")
            return OpenParams(
                url=command.get("url", "about:blank"),
                browser_type=command.get("browser_type", "stealth"),
                browser_id=command["browser_id"],
                private=bool(command.get("private")),
                proxy_type=0,
                dynamic_proxy="us",
                browser_reuse_policy=policy or "allow",
            )

        class Shim:
            """The module's own asyncio, with the parse's worker thread held at its gate."""

            def __getattr__(self, name):
                return getattr(asyncio, name)

            def Semaphore(self, value):  # noqa: N802 (asyncio's name)
                return RecordingSemaphore(host, value)

            def Lock(self):  # noqa: N802 (asyncio's name)
                return RecordingLock(host)

            async def to_thread(self, function, /, *args, **kwargs):
                await host._hold("open_params")
                return await asyncio.to_thread(function, *args, **kwargs)

        async def sync_proxy(open_params):
            host.events.append(("sync_proxy", open_params.browser_id))
            await host._hold("sync_proxy")

        def force_fresh(*, browser_key, open_params):
            host.events.append(("reuse_check", browser_key))
            return host.force_fresh

        async def ensure(browser_key, *, session_name, connect_only=False, **options):
            if connect_only:
                host.events.append(("probe", browser_key))
                await host._hold("probe")
                if not host.status_reachable:
                    raise SessionNotFoundError("no server")
                return Client(host)
            host.events.append(("ensure", browser_key, options))
            await host._hold("ensure")
            if host.fail_at == "ensure" and isinstance(host._peek(), BaseException):
                raise host.open_answers.pop(0)
            return Client(host)

        real_reconcile = portal.reconcile_failed_open

        async def reconcile(*, session_name, browser_key):
            host.events.append(("reconcile", session_name, browser_key))
            await host._hold("reconcile")
            return await real_reconcile(session_name=session_name, browser_key=browser_key)

        def log_perf(logger, message, fields):
            host.perf.append((fields["stage"], fields))

        monkeypatch.setattr(portal, "_open_params", open_params)
        monkeypatch.setattr(portal, "asyncio", Shim())
        monkeypatch.setattr(portal, "_sync_stealth_proxy_if_needed", sync_proxy)
        monkeypatch.setattr(portal, "_should_force_fresh_browser_reuse_policy", force_fresh)
        monkeypatch.setattr(portal, "ensure_browser_server", ensure)
        monkeypatch.setattr(portal, "reconcile_failed_open", reconcile)
        monkeypatch.setattr(portal, "log_perf", log_perf)
        monkeypatch.setattr(portal, "trigger_package_prefetch_once", lambda: None)

    def _peek(self):
        return self.open_answers[0] if self.open_answers else None


class _Recording:
    """Acquisitions and releases go to the host's events."""

    host: OpenHost

    async def acquire(self):
        acquired = await super().acquire()
        self.host.events.append(("acquired", self))
        return acquired

    def release(self) -> None:
        self.host.events.append(("released", self))
        super().release()


class RecordingSemaphore(_Recording, asyncio.Semaphore):
    def __init__(self, host: OpenHost, value: int) -> None:
        super().__init__(value)
        self.host = host


class RecordingLock(_Recording, asyncio.Lock):
    def __init__(self, host: OpenHost) -> None:
        super().__init__()
        self.host = host


class Client:
    """The session server's client the stand-in launcher gives."""

    def __init__(self, host: OpenHost) -> None:
        self.host = host

    async def send(self, action, **kwargs):
        host = self.host
        if action == "_route_status":
            return SessionReply(ok=True, data={"session_name": "work"})
        host.events.append(("send", kwargs["params"]["browser_reuse_policy"]))
        await host._hold("send")
        answer = host.open_answers.pop(0) if host.open_answers else None
        if isinstance(answer, BaseException):
            raise answer
        return answer if answer is not None else host.ok_reply(kwargs["params"])


@pytest.fixture
def open_host(portal, monkeypatch) -> OpenHost:
    return OpenHost(portal, monkeypatch)


@pytest.fixture
def guards_free(portal):
    """`guards_free()`: no open holds a permit, a session's lock or a browser's lock."""

    def check() -> bool:
        locks = [*portal._SESSION_OPEN_LOCKS.values(), *portal._BROWSER_LIFECYCLE_LOCKS.values()]
        semaphore = portal._OPEN_COMMAND_SEMAPHORE
        return not any(lock.locked() for lock in locks) and semaphore._value == 2

    return check


@pytest.fixture
def settle(portal):
    """`await settle()`: the module's background tasks (reconciliations of abandoned opens)
    have finished."""

    async def wait() -> None:
        while portal._background_tasks:
            await asyncio.gather(*portal._background_tasks)
            await asyncio.sleep(0)  # a finished task leaves the set on the loop's next turn

    return wait
