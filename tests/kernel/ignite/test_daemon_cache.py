"""Binary installs through the command daemon's download cache: a best-effort first try that
answers true only for an installed binary."""

import asyncio
import logging
import sys
import threading
import types

import pytest
from support.builders import zip_archive
from support.recorders import events
from tide_loom_kernel.standin.httpd import HANG

LOGGER = "tide_loom_kernel.application.ignite"
DOWNLOADS = "tide_loom_cli.command_daemon.downloads"
EXECUTABLE = b"#!/bin/sh\necho gateway\n"

pytestmark = pytest.mark.usefixtures("no_env_settings")


# -- the real daemon module against a local download server ---------------------------------


@pytest.mark.parametrize(
    ("route", "installed", "status", "install_status"),
    [
        ({"body": EXECUTABLE}, True, "success", "installed"),
        ({"status": 404}, False, "failed", "skipped"),
        ({"body": zip_archive({"a.txt": b"a", "b.txt": b"b"})}, False, "success", "failed"),
        ({"action": HANG}, False, "timeout", "skipped"),
    ],
    ids=["installed", "download-failed", "install-failed", "timeout"],
)
async def test_install_through_the_daemon(
    ignite,
    runtime_paths,
    http_server,
    records,
    monkeypatch,
    route,
    installed,
    status,
    install_status,
):
    # The daemon is given the module's wait; a short one keeps the hanging download brief. Short
    # only where the wait must run out: a download that answers is waited for as the module asks.
    if status == "timeout":
        monkeypatch.setattr(ignite, "_DAEMON_CACHE_INSTALL_WAIT_SECONDS", 0.5)
    http_server.route("GET", "/gw.bin", **route)

    result = await ignite.ensure_binary_from_daemon_cache(
        runtime_paths, "gateway", "2.0", http_server.url("/gw.bin")
    )

    assert result is installed
    assert (runtime_paths.binary_dir("gateway", "2.0").is_dir()) is installed
    start, outcome = records()
    assert events([start]) == [(logging.INFO, "Daemon binary cache install start")]
    assert (start.resource_id, start.binary_type, start.version, start.root_dir) == (
        "gateway:2.0",
        "gateway",
        "2.0",
        str(runtime_paths.root),
    )
    assert outcome.resource_id == "gateway:2.0" and outcome.task_id
    assert outcome.total_elapsed_ms == round(outcome.total_elapsed_ms, 3)
    if installed:
        assert events([outcome]) == [(logging.INFO, "Daemon binary cache install success")]
    else:
        assert events([outcome]) == [
            (logging.WARNING, "Daemon binary cache install failed terminal")
        ]
        assert (outcome.status, outcome.install_status) == (status, install_status)
        assert outcome.error or outcome.install_error


async def test_second_install_is_a_cache_hit(ignite, runtime_paths, http_server, records):
    http_server.route("GET", "/gw.bin", body=EXECUTABLE)
    for url in ("/gw.bin", "/elsewhere.bin"):  # one cache entry per type and version
        assert await ignite.ensure_binary_from_daemon_cache(
            runtime_paths, "gateway", "2.0", http_server.url(url)
        )
    assert [r.path for r in http_server.requests] == ["/gw.bin"]
    successes = [r for r in records() if r.getMessage() == "Daemon binary cache install success"]
    assert len(successes) == 2 and successes[0].task_id != successes[1].task_id


# -- what the function makes of the daemon's answer -----------------------------------------


@pytest.fixture
def daemon(monkeypatch):
    """A stand-in daemon module answering with ``daemon.answer`` (a record or an exception)."""
    module = types.ModuleType(DOWNLOADS)
    module.calls = []
    module.answer = None

    def ensure_download_task_installed(**kwargs):
        module.calls.append((list(kwargs.items()), threading.current_thread()))
        if isinstance(module.answer, BaseException):
            raise module.answer
        return module.answer

    module.ensure_download_task_installed = ensure_download_task_installed
    monkeypatch.setitem(sys.modules, DOWNLOADS, module)
    return module


FIELDS = ("task_id", "status", "install_status", "error", "install_error")


@pytest.mark.parametrize(
    ("answer", "result", "message", "extra"),
    [
        (
            {"task_id": "t1", "status": "cache-hit", "install_status": "installed"},
            True,
            "Daemon binary cache install success",
            {"task_id": "t1"},
        ),
        (
            {"task_id": "t2", "status": "success", "install_status": "skipped"},
            False,
            "Daemon binary cache install failed terminal",
            {"task_id": "t2", "status": "success", "install_status": "skipped"},
        ),
        (
            {"task_id": "t3", "status": "timeout", "install_status": "installed", "error": "late"},
            False,
            "Daemon binary cache install failed terminal",
            {"status": "timeout", "install_status": "installed", "error": "late"},
        ),
        (
            {},
            False,
            "Daemon binary cache install failed terminal",
            dict.fromkeys(FIELDS),
        ),
        (
            {"status": "success", "install_status": "installed"},
            False,
            "Daemon binary cache install exception",
            {},
        ),
        (
            OSError("disk full"),
            False,
            "Daemon binary cache install exception",
            {},
        ),
    ],
    ids=["installed", "not-installed", "timeout", "bare-record", "no-task-id", "raises"],
)
async def test_daemon_answers(
    ignite, runtime_paths, daemon, records, answer, result, message, extra
):
    daemon.answer = types.SimpleNamespace(**answer) if isinstance(answer, dict) else answer

    assert (
        await ignite.ensure_binary_from_daemon_cache(
            runtime_paths, "kernel", "1.2.3", "https://dl.test/k.zip"
        )
        is result
    )

    [(arguments, thread)] = daemon.calls
    assert thread is not threading.current_thread()  # never blocks the event loop
    assert arguments == [
        ("resource_id", "kernel:1.2.3"),
        ("url", "https://dl.test/k.zip"),
        ("binary_type", "kernel"),
        ("version", "1.2.3"),
        ("root_dir", str(runtime_paths.root)),
        ("timeout_seconds", 180.0),
    ]
    start, outcome = records()
    assert start.getMessage() == "Daemon binary cache install start"
    assert outcome.getMessage() == message
    assert outcome.levelno == (logging.INFO if result else logging.WARNING)
    assert {key: getattr(outcome, key) for key in extra} == extra
    if message.endswith("exception"):
        assert outcome.exc_info is not None
        assert (outcome.resource_id, outcome.binary_type, outcome.version) == (
            "kernel:1.2.3",
            "kernel",
            "1.2.3",
        )
        assert not any(hasattr(outcome, key) for key in ("status", "total_elapsed_ms"))


@pytest.mark.parametrize(
    "module",
    [None, types.ModuleType(DOWNLOADS)],
    ids=["absent", "without-the-function"],
)
async def test_no_daemon_module_answers_false_silently(
    ignite, runtime_paths, monkeypatch, records, module
):
    monkeypatch.setitem(sys.modules, DOWNLOADS, module)
    assert await ignite.ensure_binary_from_daemon_cache(runtime_paths, "kernel", "1", "u") is False
    assert records() == []


async def test_resource_id_errors_are_not_absorbed(ignite, runtime_paths, daemon, monkeypatch):
    def broken(**_):
        raise ValueError("no id")

    monkeypatch.setattr(ignite, "_daemon_binary_resource_id", broken)
    with pytest.raises(ValueError, match="no id"):
        await ignite.ensure_binary_from_daemon_cache(runtime_paths, "kernel", "1", "u")
    assert daemon.calls == []


async def test_cancellation_passes_through(ignite, runtime_paths, daemon, records):
    entered, release = threading.Event(), threading.Event()

    def blocking(**kwargs):
        entered.set()
        release.wait(10)

    daemon.ensure_download_task_installed = blocking
    task = asyncio.create_task(
        ignite.ensure_binary_from_daemon_cache(runtime_paths, "kernel", "1", "u")
    )
    try:
        assert await asyncio.to_thread(entered.wait, 10)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    finally:
        release.set()
    assert events(records()) == [(logging.INFO, "Daemon binary cache install start")]


def test_resource_id_is_type_and_version(ignite):
    make = ignite._daemon_binary_resource_id
    assert make(binary_type="gateway", version="2.0", url="https://a/") == "gateway:2.0"
    assert make(binary_type="gateway", version="2.0", url="https://b/") == "gateway:2.0"
    with pytest.raises(TypeError):
        make("gateway", "2.0", "https://a/")
