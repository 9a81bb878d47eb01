"""The machine-code cache and the local leftovers of a browser the server no longer knows."""

from types import SimpleNamespace

import pytest
from support.recorders import RecordingLogger
from tide_loom_kernel.infrastructure.runtime.dir_manager import DirManager
from tide_loom_kernel.infrastructure.runtime.paths import RuntimePaths


class RecordingDirManager:
    def __init__(self, fail_on=None):
        self.calls = []
        self.fail_on = fail_on

    def _remove(self, kind, browser_id):
        self.calls.append((kind, browser_id))
        if kind == self.fail_on:
            raise OSError(f"cannot remove {kind} dir")
        return True

    def cleanup_runtime_dir(self, browser_id):
        return self._remove("runtime", browser_id)

    def cleanup_browser_dir(self, browser_id):
        return self._remove("browser", browser_id)


@pytest.fixture
def log(ignite, monkeypatch):
    logger = RecordingLogger()
    monkeypatch.setattr(ignite, "logger", logger)
    return logger


@pytest.fixture
def paths(tmp_path):
    return RuntimePaths(tmp_path)


@pytest.fixture
def make_service(ignite, paths):
    def make(dir_manager=None):
        return ignite.IgniteService(
            paths, dir_manager or DirManager(paths), None, None, None, None, None, {}, {}
        )

    return make


def _result(message, phase):
    return SimpleNamespace(error=SimpleNamespace(message=message, phase=phase))


@pytest.mark.parametrize(
    ("result", "expected"),
    [
        (SimpleNamespace(error=None), False),
        (_result(None, None), False),
        (_result("", "fetch_start_config"), False),
        (_result("Stale Machine_Code in request", "launch_browser"), True),
        (_result("machine code rejected", "acquire_lock"), True),
        (_result("unknown MACHINE_ID", None), True),
        (_result("machine-code rejected", "launch_browser"), False),
        (_result("Token expired", "fetch_start_config"), True),
        (_result("Token expired", "FETCH_START_CONFIG"), True),
        (_result("Token expired", "launch_browser"), False),
        (_result("failed to decrypt payload", "fetch_start_config"), True),
        (_result("cannot encrypt", "fetch_start_config"), True),
        (_result("machine-code rejected", "fetch_start_config"), False),
        (_result("server unavailable", "fetch_start_config"), False),
    ],
)
def test_should_invalidate_machine_code_cache(ignite, result, expected):
    assert ignite._should_invalidate_machine_code_cache(result) is expected


def test_should_invalidate_reads_phase_enum_and_real_result(ignite):
    result = ignite._fail(
        ignite.ErrorCode.START_CONFIG_REQUEST_FAILED,
        ignite.Phase.FETCH_START_CONFIG,
        "invalid token signature",
    )
    assert ignite._should_invalidate_machine_code_cache(result) is True
    assert ignite._should_invalidate_machine_code_cache(
        _result("token", ignite.Phase.FETCH_START_CONFIG)
    )


@pytest.mark.parametrize(
    ("message", "expected"),
    [
        (None, False),
        ("", False),
        ("The browser configuration does not exist", True),
        ("HTTP 404: Browser NOT FOUND.", True),
        ("the browser is missing", False),
        ("browser  not found", False),
        ("unauthorized", False),
    ],
)
def test_is_missing_remote_browser_error(ignite, message, expected):
    assert ignite._is_missing_remote_browser_error(message) is expected


def test_invalidate_logs_and_keeps_going_without_cache_file(ignite, log, make_service, paths):
    result = ignite._fail(
        ignite.ErrorCode.START_CONFIG_REQUEST_FAILED, ignite.Phase.FETCH_START_CONFIG, "bad token"
    )
    log.calls.clear()

    assert (
        make_service()._invalidate_machine_code_cache(reason="browser_start_failure", result=result)
        is None
    )

    [(level, message, args, kwargs, _)] = log.calls
    assert (level, message, args) == ("warning", "Invalidating machine_code cache", ())
    assert list(kwargs["extra"].items()) == [
        ("reason", "browser_start_failure"),
        ("cache_file", str(paths.root / "machine_id.json")),
        ("cache_exists", False),
        ("error_code", ignite.ErrorCode.START_CONFIG_REQUEST_FAILED.value),
        ("error_name", "START_CONFIG_REQUEST_FAILED"),
        ("error_phase", "fetch_start_config"),
        ("error_message", "bad token"),
    ]
    assert not (paths.root / "machine_id.json").exists()


@pytest.mark.parametrize(
    "result", [None, SimpleNamespace(error=None)], ids=["no_result", "no_error"]
)
def test_invalidate_deletes_existing_cache(ignite, log, make_service, paths, result):
    cache = paths.root / "machine_id.json"
    cache.write_text('{"machine_code": "abc"}')

    make_service()._invalidate_machine_code_cache(reason="kernel_installed", result=result)

    assert not cache.exists()
    [(_, _, _, kwargs, _)] = log.calls
    extra = kwargs["extra"]
    assert (extra["reason"], extra["cache_exists"]) == ("kernel_installed", True)
    assert [extra[k] for k in ("error_code", "error_name", "error_phase", "error_message")] == [
        None
    ] * 4


class _FailingExistsRoot:
    def __truediv__(self, name):
        return SimpleNamespace(exists=_raise_permission_error)


def _raise_permission_error():
    raise PermissionError("exists denied")


@pytest.mark.parametrize(
    ("prepare", "raised"),
    [
        # A directory in place of the file: exists() is true and unlink() fails.
        (lambda paths: (paths.root / "machine_id.json").mkdir(), IsADirectoryError),
        (lambda paths: setattr(paths, "root", _FailingExistsRoot()), PermissionError),
    ],
    ids=["unlink_fails", "exists_fails"],
)
def test_invalidate_logs_file_system_errors(ignite, log, make_service, paths, prepare, raised):
    service = make_service()
    prepare(paths)

    assert service._invalidate_machine_code_cache(reason="browser_start_failure") is None

    level, message, args, kwargs, handled = log.calls[-1]
    assert (level, message, args, kwargs) == (
        "warning",
        "Failed to invalidate machine_code cache",
        (),
        {"exc_info": True},
    )
    assert isinstance(handled, raised)


def test_invalidate_lets_other_errors_out(ignite, log, make_service):
    with pytest.raises(AttributeError):
        make_service()._invalidate_machine_code_cache(reason="x", result=object())
    assert log.calls == []


@pytest.mark.parametrize(
    "call",
    [
        lambda method: method(),
        lambda method: method("browser_start_failure"),
        lambda method: method(reason="x", result=None, extra=1),
    ],
)
def test_invalidate_takes_keywords_only(make_service, call):
    with pytest.raises(TypeError):
        call(make_service()._invalidate_machine_code_cache)


@pytest.mark.parametrize("message", [None, "", "401 Unauthorized"])
def test_cleanup_ignores_other_errors(log, make_service, message):
    dirs = RecordingDirManager()
    make_service(dirs)._cleanup_local_artifacts_for_missing_remote_browser("b-7", message)
    assert (dirs.calls, log.calls) == ([], [])


@pytest.mark.parametrize(
    ("message", "logged"),
    [
        ("HTTP 404: Browser not found", "HTTP 404: Browser not found"),
        ("x" * 2500 + " browser not found", "x" * 2000 + "\u2026 [cut 518 characters]"),
    ],
    ids=["short", "long"],
)
def test_cleanup_removes_runtime_then_browser_dir(log, make_service, message, logged):
    dirs = RecordingDirManager()

    result = make_service(dirs)._cleanup_local_artifacts_for_missing_remote_browser("b-7", message)

    assert result is None
    assert dirs.calls == [("runtime", "b-7"), ("browser", "b-7")]
    assert log.calls == [
        (
            "warning",
            "Removed local browser artifacts for missing remote browser",
            (),
            {"extra": {"browser_id": "b-7", "remote_error_message": logged}},
            None,
        )
    ]


@pytest.mark.parametrize(
    ("fail_on", "calls"),
    [
        ("runtime", [("runtime", "b-7")]),
        ("browser", [("runtime", "b-7"), ("browser", "b-7")]),
    ],
)
def test_cleanup_errors_propagate_without_warning(log, make_service, fail_on, calls):
    dirs = RecordingDirManager(fail_on=fail_on)
    with pytest.raises(OSError, match=f"cannot remove {fail_on} dir"):
        make_service(dirs)._cleanup_local_artifacts_for_missing_remote_browser(
            "b-7", "browser not found"
        )
    assert (dirs.calls, log.calls) == (calls, [])


def test_cleanup_removes_real_directories(make_service, paths):
    DirManager(paths).ensure_browser_dirs("b-7")
    DirManager(paths).ensure_browser_dirs("b-8")

    make_service()._cleanup_local_artifacts_for_missing_remote_browser(
        "b-7", "The browser configuration does not exist"
    )

    assert not paths.browser_runtime_dir("b-7").exists()
    assert not paths.browser_base_dir("b-7").exists()
    assert paths.browser_base_dir("b-8").is_dir()


def test_cleanup_uses_the_predicate_bound_at_call_time(ignite, monkeypatch, log, make_service):
    dirs = RecordingDirManager()
    monkeypatch.setattr(ignite, "_is_missing_remote_browser_error", lambda message: True)
    make_service(dirs)._cleanup_local_artifacts_for_missing_remote_browser("b-7", "gone")
    assert len(dirs.calls) == 2
