"""Results of the system commands: feedback, log upload and skills."""

from __future__ import annotations

from tide_loom_cli.models.base import CliResponse


class FeedbackResult(CliResponse):
    submitted: bool = True
    feedback_id: str | None = None


class ReportLogResult(CliResponse):
    report_id: str | None = None
    files: list[str]
    bytes_sent: int


class SkillItem(CliResponse):
    name: str
    content: str


class SkillsResult(CliResponse):
    topic: str
    skill_version: str | None = None
    skills: list[SkillItem]
