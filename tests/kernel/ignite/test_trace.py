"""Failure results, trace lines and secret masking of the start flow."""

import logging
import time

import pytest

LOGGER = "tide_loom_kernel.application.ignite"


@pytest.mark.parametrize(
    ("keywords", "retryable", "next_action", "details"),
    [
        ({}, False, None, None),
        ({"retryable": True, "next_action": "retry", "unrelated": 1}, True, "retry", None),
        ({"details": {"missing": ["a"]}}, False, None, {"missing": ["a"]}),
    ],
)
def test_fail_builds_the_failed_result(ignite, records, keywords, retryable, next_action, details):
    before = int(time.time() * 1000)
    result = ignite._fail(
        ignite.ErrorCode.LOCK_ACQUIRE_TIMEOUT,
        ignite.Phase.ACQUIRE_LOCK,
        "Failed to acquire lock for b-1",
        **keywords,
    )
    after = int(time.time() * 1000)

    assert result.success is False and result.data is None
    error = result.error
    assert error.error_code == ignite.ErrorCode.LOCK_ACQUIRE_TIMEOUT.value
    assert error.name == "LOCK_ACQUIRE_TIMEOUT"
    assert error.phase == ignite.Phase.ACQUIRE_LOCK.value
    assert error.message == "Failed to acquire lock for b-1"
    assert (error.retryable, error.next_action, error.details) == (retryable, next_action, details)
    assert before <= result.meta.timestamp_ms <= after

    [record] = records()
    assert record.levelno == logging.WARNING
    assert record.getMessage() == (
        "ignite failure code=LOCK_ACQUIRE_TIMEOUT phase=acquire_lock "
        "message=Failed to acquire lock for b-1"
    )


def test_fail_traces_before_building_records(ignite, records, monkeypatch):
    def broken(**_):
        raise RuntimeError("no records today")

    monkeypatch.setattr(ignite, "ErrorInfo", broken)
    with pytest.raises(RuntimeError, match="no records today"):
        ignite._fail(ignite.ErrorCode.DOWNLOAD_FAILED, ignite.Phase.DOWNLOAD_BINARY, "100% %s")
    [record] = records()
    assert record.getMessage().endswith("message=100% %s")


@pytest.mark.parametrize(
    ("call", "level"),
    [
        (lambda f: f("ignite phase=x browser_id=b 50%"), logging.INFO),
        (lambda f: f("ignite phase=x browser_id=b 50%", warning=True), logging.WARNING),
        (lambda f: f("ignite phase=x browser_id=b 50%", warning=0), logging.INFO),
    ],
)
def test_print_debug_logs_the_text_as_is(ignite, records, call, level):
    call(ignite._print_debug)
    [record] = records()
    assert (record.levelno, record.msg, record.args) == (
        level,
        "ignite phase=x browser_id=b 50%",
        (),
    )


def test_print_debug_warning_is_keyword_only(ignite):
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        ignite._print_debug("text", True)


def test_redact_masks_secret_keys_in_a_copy(ignite):
    name = object()
    tokens = [{"web_server_token": "t1", "port": 1}, {"web_server_token": "t2"}]
    value = {"Password": {"nested": "kept whole"}, "name": name, "lines": tokens, 5: "five"}

    masked = ignite._redact_for_log(value)

    assert masked == {
        "Password": "***",
        "name": name,
        "lines": [{"web_server_token": "***", "port": 1}, {"web_server_token": "***"}],
        5: "five",
    }
    assert masked["name"] is name and 5 in masked
    assert list(masked) == list(value)
    assert value["Password"] == {"nested": "kept whole"}
    assert tokens[0]["web_server_token"] == "t1"


@pytest.mark.parametrize("key", ["password", "PROXY_PASSWORD", "Web_Server_Token"], ids=lambda k: k)
def test_redact_matches_keys_whatever_their_case(ignite, key):
    assert ignite._redact_for_log({key: 1}) == {key: "***"}


@pytest.mark.parametrize("key", ["user_password", "password_hint", "token"])
def test_redact_keeps_keys_that_only_look_secret(ignite, key):
    assert ignite._redact_for_log({key: 1}) == {key: 1}


def test_redact_returns_other_values_themselves(ignite):
    inner = {"password": "p"}
    for value in ("text", None, 3, (inner,), {inner["password"]}):
        assert ignite._redact_for_log(value) is value
    for empty in ({}, []):
        copy = ignite._redact_for_log(empty)
        assert copy == empty and copy is not empty


def test_redact_copies_subclasses_into_plain_containers(ignite):
    class Options(dict):
        pass

    masked = ignite._redact_for_log(Options(password="p"))
    assert type(masked) is dict and masked == {"password": "***"}


def test_redact_of_a_too_deep_structure_raises_recursion_error(ignite):
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        ignite._redact_for_log(deep)
