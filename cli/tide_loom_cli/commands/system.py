"""The system commands the command daemon serves: feedback, log upload and skills."""

from __future__ import annotations

import asyncio
from collections.abc import Coroutine
from pathlib import Path
from typing import Any

from tide_loom_cli.conf.paths import root_dir
from tide_loom_cli.error_codes import PackageErrorCode, cli_error_name
from tide_loom_cli.models import ErrorResponse
from tide_loom_cli.models.system import FeedbackResult, ReportLogResult, SkillsResult
from tide_loom_cli.tide_loom_cli_service import (
    CliServiceClient,
    get_tide_loom_cli_service_client,
    read_answer,
)

FEEDBACK_PATH = "/v2/feedback"
LOGS_PATH = "/v2/logs"
SKILLS_PATH = "/v2/skills"
LOG_DIR_NAME = "logs"
MAX_FEEDBACK_LENGTH = 4000
# Only the end of each log goes up: the latest lines are the ones that explain a failure.
MAX_LOG_TAIL_BYTES = 256 * 1024


def system_error_response(error: str, *, error_code: PackageErrorCode) -> ErrorResponse:
    return ErrorResponse(error=error, error_code=error_code, error_name=cli_error_name(error_code))


def execute_feedback(msg: str) -> FeedbackResult:
    text = msg.strip()
    if not text:
        raise ValueError("The feedback message is empty. Write what you want to tell us.")
    if len(text) > MAX_FEEDBACK_LENGTH:
        raise ValueError(f"The feedback message is over {MAX_FEEDBACK_LENGTH} characters.")
    answer = get_tide_loom_cli_service_client().post(FEEDBACK_PATH, {"message": text})
    return read_answer(FeedbackResult, answer, f"POST {FEEDBACK_PATH}")


def log_dir() -> Path:
    return root_dir() / LOG_DIR_NAME


def _log_tail(path: Path) -> str:
    with open(path, "rb") as handle:
        size = handle.seek(0, 2)
        handle.seek(max(0, size - MAX_LOG_TAIL_BYTES))
        return handle.read().decode("utf-8", "replace")


def _collect_logs() -> list[dict[str, str]]:
    directory = log_dir()
    if not directory.is_dir():
        return []
    files = sorted(p for p in directory.glob("*.log") if p.is_file() and not p.is_symlink())
    return [{"name": path.name, "content": _log_tail(path)} for path in files]


async def _upload_logs(client: CliServiceClient, files: list[dict[str, str]]) -> ReportLogResult:
    names = [entry["name"] for entry in files]
    sent = sum(len(entry["content"].encode("utf-8")) for entry in files)
    if not files:
        return ReportLogResult(files=[], bytes_sent=0)
    answer = await asyncio.to_thread(client.post, LOGS_PATH, {"files": files})
    fields = {**answer, "files": names, "bytes_sent": sent}
    return read_answer(ReportLogResult, fields, f"POST {LOGS_PATH}")


def execute_report_log_async() -> Coroutine[Any, Any, ReportLogResult]:
    """The upload of the client's logs, to be awaited.

    The server and the logs are settled now, under the settings in force at the call; the
    upload runs when the result is awaited.
    """
    client = get_tide_loom_cli_service_client()
    return _upload_logs(client, _collect_logs())


def execute_get_skills(*, topic: str, skill_version: str | None) -> SkillsResult:
    request = f"GET {SKILLS_PATH}"
    answer = get_tide_loom_cli_service_client().get(
        SKILLS_PATH, {"topic": topic or None, "skill_version": skill_version}
    )
    return read_answer(SkillsResult, {**answer, "topic": topic}, request)
