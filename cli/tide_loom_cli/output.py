"""Writes command responses: JSON documents or readable tables.

Responses go to standard output (in JSON mode errors too, so a caller always gets one JSON
document there); warnings, and errors in table mode, go to standard error.
"""

from __future__ import annotations

import json
import sys

from tide_loom_cli.enums import OutputFormat
from tide_loom_cli.models import CliResponse, ErrorResponse


def output_format_of(value: OutputFormat | str | None) -> OutputFormat:
    """The format member for ``value``: none stands for JSON, an unknown text is refused."""
    return OutputFormat.JSON if value is None else OutputFormat(value)


class CommandOutputWriter:
    def __init__(self, *, output_format: OutputFormat | str | None = OutputFormat.JSON) -> None:
        self.output_format = output_format_of(output_format)

    def write_response(self, response: CliResponse) -> None:
        if self.output_format is OutputFormat.JSON:
            document = response.model_dump(mode="json")
            print(json.dumps(document, indent=2, ensure_ascii=False), file=sys.stdout)
        elif isinstance(response, ErrorResponse):
            print(f"Error: {response.error} [{response.error_name}]", file=sys.stderr)
        else:
            # Tables are asked for now and then; JSON runs and help do without the renderer.
            from tide_loom_cli.table_format import render_table

            text = render_table(response)
            if text:
                print(text, file=sys.stdout)

    def write_warning(self, warning: str) -> None:
        if self.output_format is OutputFormat.JSON:
            print(json.dumps({"warning": warning}, ensure_ascii=False), file=sys.stderr)
        else:
            print(f"Warning: {warning}", file=sys.stderr)
