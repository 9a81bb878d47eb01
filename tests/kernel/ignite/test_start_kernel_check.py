"""After the binaries: the machine code worked out again after a kernel install (and the start
configuration fetched again when it changed), then the kernel's completeness check and its one
repair. A start that gets through is stopped at the launch."""

import json
import logging
from pathlib import Path

import pytest
from support.recorders import messages, traces
from tide_loom_kernel.application import install_binary
from tide_loom_kernel.domain.result import ErrorInfo, OperationResult
from tide_loom_kernel.infrastructure.binary.resolver import BinaryResolver
from tide_loom_kernel.infrastructure.ipc.connection_pool import IpcConnectionPool
from tide_loom_kernel.infrastructure.runtime.browser_lock import BrowserLockManager
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths
from tide_loom_kernel.infrastructure.runtime.runtime_record_store import RuntimeRecordStore
from tide_loom_kernel.standin.server import DEFAULT_VERSIONS, Answer

REMOTE = "b-remote"
KERNEL = DEFAULT_VERSIONS["kernel"]
OLD_CODE, NEW_CODE = "old-code" + "o" * 56, "new-code" + "n" * 56
STOP = "stopped where the test ends the start"  # the launch probe's message


@pytest.fixture
def install(install_standin):
    """Installs the stand-in server's binary (its kernel unless told)."""

    def install(binary_type="kernel", version=KERNEL):
        return install_standin(binary_type, version)

    return install


@pytest.fixture
def daemon(ignite, monkeypatch, install, runtime_paths):
    """The daemon's cache. mode: "miss", "install", "broken" (installs a kernel that misses a
    file) or "lie" (says installed, installs nothing)."""

    class Daemon:
        mode = "miss"
        offered: list = []
        removed = None

    async def offer(paths, binary_type, version, url):
        Daemon.offered.append(binary_type)
        if Daemon.mode in ("install", "broken"):
            install(binary_type, version)
            if Daemon.mode == "broken":
                kernel_dir = runtime_paths.kernel_dir(version)
                listed = json.loads((kernel_dir / ".integrity.json").read_text())["files"]
                Daemon.removed = next(n for n in sorted(listed) if n.endswith("icudtl.dat"))
                (kernel_dir / Daemon.removed).unlink()
        return Daemon.mode != "miss"

    Daemon.offered = []
    monkeypatch.setattr(ignite, "ensure_binary_from_daemon_cache", offer)
    return Daemon


@pytest.fixture
def probe(launch_probe):
    return launch_probe


@pytest.fixture
def service(ignite, probed_service, daemon, monkeypatch, machine_codes):
    # The failed start's own cache clean-up would hide what the check did to the cache.
    monkeypatch.setattr(
        ignite.IgniteService, "_invalidate_machine_code_cache", lambda self, **kwargs: None
    )
    return probed_service(OLD_CODE, machine_codes(OLD_CODE))


def passed_check(result):
    return result.success or result.error.message == STOP


async def test_no_kernel_install_no_new_machine_code(service, install, runtime_paths, perf):
    install()
    runtime_paths.machine_id_file.write_text('{"machine_code": "cached"}')

    result = await service.execute(REMOTE)

    assert passed_check(result)
    assert runtime_paths.machine_id_file.exists() and service._machine_code_service.calls == 0
    assert perf["kernel_integrity"] == {
        "browser_id": REMOTE,
        "runtime_browser_id": REMOTE,
        "kernel_version": KERNEL,
        "ok": True,
        "missing_count": 0,
    }


async def test_same_machine_code_after_a_kernel_install(
    service, daemon, runtime_paths, standin_server, records
):
    daemon.mode = "install"
    runtime_paths.machine_id_file.write_text('{"machine_code": "cached"}')

    result = await service.execute(REMOTE)

    assert passed_check(result)
    assert not runtime_paths.machine_id_file.exists()
    assert (
        "ignite: machine_id cache invalidated after kernel download, re-fetching start_config"
        in messages(records())
    )
    assert len(standin_server.start_config_requests()) == 1


@pytest.mark.parametrize("source", [None, "gives none"], ids=["no-service", "service-gives-none"])
async def test_the_configured_machine_code_is_enough_after_a_kernel_install(
    service, daemon, standin_server, machine_codes, source
):
    """The configured code, which the start sent, stands where nothing else gives a code: the
    first start after each kernel install no longer fails, and nothing is sent again."""
    daemon.mode = "install"
    service._machine_code_service = None if source is None else machine_codes("")

    result = await service.execute(REMOTE)

    assert passed_check(result), result.error
    [request] = standin_server.start_config_requests()
    assert request["machine_code"] == OLD_CODE


async def test_no_machine_code_at_all_after_a_kernel_install(service, daemon):
    class OnceOnly:
        codes = [OLD_CODE, ""]

        async def get_or_create(self):
            return self.codes.pop(0)

    daemon.mode = "install"
    service._machine_code_service = OnceOnly()
    service._config.pop("machine_code")

    result = await service.execute(REMOTE)

    assert (result.error.name, result.error.message) == (
        "BROWSER_LAUNCH_FAILED",
        "Failed to obtain machine code from machine code service",
    )


async def test_a_new_machine_code_is_sent_again(
    service, daemon, standin_server, records, probe, machine_codes
):
    daemon.mode = "install"
    service._machine_code_service = machine_codes(NEW_CODE)

    result = await service.execute(REMOTE, proxy_url="http://10.0.0.9:8080")

    assert passed_check(result)
    first, second = standin_server.start_config_requests()
    assert (first["machine_code"], second["machine_code"]) == (OLD_CODE, NEW_CODE)
    assert {k: v for k, v in first.items() if k != "machine_code"} == {
        k: v for k, v in second.items() if k != "machine_code"
    }
    logged = messages(records())
    assert (
        "ignite: machine_code changed after kernel download (old=old-code-new=new-code-, "
        "re-calling start_config" in logged
    )
    assert not [m for m in logged if OLD_CODE in m or NEW_CODE in m]
    opened = standin_server.sessions_opened
    # The first session is closed at the re-fetch, the second by the failed start's tail.
    assert standin_server.sessions_closed == opened and len(opened) == 2
    # The custom proxy's gateway configuration is merged into the new answer as well.
    gateway_configs = standin_server.requests_to("/v2/kernel/gateway-config")
    assert len(gateway_configs) == 2
    name, (gateway_path, payload) = probe.calls[0]
    assert name == "launch" and payload and payload.startswith("tlsi1.")


@pytest.mark.parametrize(
    ("answer", "message", "logged_error"),
    [
        (Answer.reply(200, {"success": False}), "start-config re-fetch failed", False),
        (Answer.refuse("Browser not found"), "Browser not found", False),
        (Answer.fail(500, "server down"), None, True),
    ],
)
async def test_a_failed_refetch(
    ignite,
    service,
    daemon,
    standin_server,
    records,
    monkeypatch,
    machine_codes,
    answer,
    message,
    logged_error,
):
    cleanups = []
    monkeypatch.setattr(
        ignite.IgniteService,
        "_cleanup_local_artifacts_for_missing_remote_browser",
        lambda self, browser_id, text: cleanups.append(text),
    )
    daemon.mode = "install"
    service._machine_code_service = machine_codes(NEW_CODE)
    standin_server.set_answer("start_config", Answer.ok(), times=1)
    standin_server.set_answer("start_config", answer, times=1)

    result = await service.execute(REMOTE)

    error = result.error
    assert error.name == "START_CONFIG_REQUEST_FAILED" and error.phase == "fetch_start_config"
    assert (error.retryable, error.next_action) == (True, "retry")
    if message is not None:
        assert error.message == message
    assert cleanups == [None if message == "start-config re-fetch failed" else error.message]
    errors = [r.getMessage() for r in records() if r.levelno >= logging.ERROR]
    assert errors == (["start_config re-fetch failed"] if logged_error else [])
    assert service._runtimes == {}


async def test_no_kernel_after_the_install(service, daemon):
    daemon.mode = "lie"

    result = await service.execute(REMOTE)

    assert (result.error.name, result.error.message, result.error.retryable) == (
        "KERNEL_NOT_AVAILABLE",
        f"Kernel {KERNEL} not available after install attempt",
        False,
    )


@pytest.fixture
def incomplete_kernel(install, runtime_paths):
    """An installed kernel whose marker lists 25 files that are not there."""
    install()
    kernel_dir = runtime_paths.kernel_dir(KERNEL)
    marker = kernel_dir / ".integrity.json"
    files = json.loads(marker.read_text())["files"]
    missing = [f"gone/{i:02}.bin" for i in range(25)]
    marker.write_text(json.dumps({"files": {**files, **dict.fromkeys(missing, 1)}}))
    return kernel_dir, missing


@pytest.mark.parametrize(
    ("mode", "answer", "failure"),
    [
        ("install", None, None),
        ("miss", None, None),
        (
            "miss",
            {"kernel_download_url": None},
            "integrity failed and no download URL for re-install",
        ),
        ("miss", "download fails", "re-install failed: "),
        ("lie", None, "not found after re-install"),
        ("broken", None, "still incomplete after re-install (1 files missing)"),
    ],
    ids=["daemon", "download", "no-url", "download-fails", "not-found", "still-incomplete"],
)
async def test_an_incomplete_kernel_is_installed_once_more(
    service, daemon, incomplete_kernel, standin_server, records, perf, mode, answer, failure
):
    kernel_dir, missing = incomplete_kernel
    daemon.mode = mode
    if answer == "download fails":
        standin_server.set_answer("download:kernel", Answer.fail(500, "no kernel today"))
    elif answer:
        standin_server.start_config_overrides = answer

    result = await service.execute(REMOTE)

    assert perf["kernel_integrity"]["ok"] is False
    assert perf["kernel_integrity"]["missing_count"] == 25
    [warned] = [r for r in records() if "phase=integrity_failed" in r.getMessage()]
    assert warned.levelno == logging.WARNING
    assert warned.getMessage() == (
        f"ignite phase=integrity_failed browser_id={REMOTE} kernel_version={KERNEL} missing=25"
    )
    repaired = f"ignite phase=integrity_repaired browser_id={REMOTE} kernel_version={KERNEL}"
    if failure is None:
        assert passed_check(result) and repaired in messages(records())
        assert not (kernel_dir / "gone").exists()
        assert [t for t, _ in standin_server.downloads] == ([] if mode == "install" else ["kernel"])
        return
    error = result.error
    assert (error.name, error.phase) == ("KERNEL_INTEGRITY_FAILED", "verify_kernel_integrity")
    assert error.message.startswith(f"Kernel {KERNEL} " + failure)
    assert error.retryable is (answer == "download fails")
    if mode == "broken":
        assert error.details == {"missing_files": [daemon.removed], "missing_count": 1}
    else:
        assert error.details == {"missing_files": missing[:20], "missing_count": 25}
    if answer is not None:
        assert not kernel_dir.exists()
    assert service._runtimes == {}


class PathsOutsideRoot(RuntimePaths):
    """A layout whose kernel directory lies outside the runtime root."""

    outside: Path

    def kernel_dir(self, version):
        return self.outside


async def test_nothing_outside_the_runtime_root_is_deleted(
    ignite, standin_server, ipc_endpoints, daemon, probe, tmp_path, install_standin
):
    paths = PathsOutsideRoot(tmp_path / "root")
    paths.outside = tmp_path / "outside"
    paths.outside.mkdir()
    (paths.outside / "keep.txt").write_text("mine")
    install_standin("kernel", KERNEL, paths=paths)
    service = ignite.IgniteService(
        paths,
        probe,
        RuntimeRecordStore(paths),
        BrowserLockManager(),
        BinaryResolver(paths),
        IpcConnectionPool(),
        standin_server.kernel_api(),
        {},
        {"machine_code": OLD_CODE},
    )

    result = await service.execute(REMOTE)

    assert result.error.name == "BROWSER_LAUNCH_FAILED"
    assert "outside the runtime root" in result.error.message
    assert (paths.outside / "keep.txt").read_text() == "mine"


@pytest.fixture
def refetched(service, daemon, machine_codes, monkeypatch):
    """A kernel install changes the machine code, so the answer is fetched again;
    `refetched.change(response)` alters the second answer. `refetched.answers` holds both."""
    daemon.mode = "install"
    service._machine_code_service = machine_codes(NEW_CODE)
    api = service._kernel_api
    fetch = api.start_config

    class Refetched:
        answers = []

        @staticmethod
        def change(response):
            pass

    async def start_config(request):
        response = await fetch(request)
        Refetched.answers.append(response)
        if len(Refetched.answers) == 2:
            Refetched.change(response)
        return response

    monkeypatch.setattr(api, "start_config", start_config)
    return Refetched


async def test_a_refetched_answer_keeps_the_first_kernel_version(service, refetched, records):
    """The re-fetch rechecks the gateway side; the kernel installed and checked for this start
    stays the one it runs."""

    def change(response):
        response.browser_app_version = response.kernel_version = "999.0.0"

    refetched.change = change
    result = await service.execute(REMOTE)

    assert len(refetched.answers) == 2
    assert passed_check(result)
    assert len(traces(records(), "ignite phase=start_config_ok")) == 1


@pytest.mark.parametrize("gateway_version", [None, "..", "4.2.0"])
async def test_a_refetched_answer_without_gateway_payload_fails_as_such(
    service, refetched, gateway_version
):
    def change(response):
        response.encrypted_gateway_payload = None
        response.gateway_version = gateway_version

    refetched.change = change
    result = await service.execute(REMOTE, proxy_region="eu")

    assert len(refetched.answers) == 2
    assert (result.error.name, result.error.message) == (
        "START_CONFIG_REQUEST_FAILED",
        "start-config returned a proxy/gateway requirement but no encrypted_gateway_payload",
    )
    assert result.error.retryable is True


async def test_a_long_error_text_of_a_failed_repair_is_cut(
    service, daemon, incomplete_kernel, monkeypatch
):
    """The installer's error may quote what the server sent (names inside its archive)."""

    async def execute(self, url, binary_type, version=None, tracker=None):
        error = ErrorInfo(error_code=1, name="X", phase="download_binary", message="n" * 2100)
        return OperationResult(success=False, error=error)

    monkeypatch.setattr(install_binary.InstallBinaryService, "execute", execute)
    result = await service.execute(REMOTE)

    assert result.error.message == (
        f"Kernel {KERNEL} re-install failed: " + "n" * 2000 + "\u2026 [cut 100 characters]"
    )
