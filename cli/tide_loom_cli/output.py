"""Writes command responses: JSON documents or readable tables.

Responses go to standard output (in JSON mode errors too, so a caller always gets one JSON
document there); warnings, and errors in table mode, go to standard error.
"""

from __future__ import annotations

import sys

from tide_loom_cli.enums import OutputFormat
from tide_loom_cli.models import CliResponse, ErrorResponse


def output_format_of(value: OutputFormat | str | None) -> OutputFormat:
    """The format member for ``value``: none stands for JSON, an unknown text is refused."""
    return OutputFormat.JSON if value is None else OutputFormat(value)


class CommandOutputWriter:
    def __init__(self, *, output_format: OutputFormat | str | None = OutputFormat.JSON) -> None:
        self.output_format = output_format_of(output_format)

    # json and the table renderer are loaded by the first answer written, not by every start.

    def write_response(self, response: CliResponse) -> None:
        if self.output_format is OutputFormat.JSON:
            import json

            document = response.model_dump(mode="json")
            print(json.dumps(document, indent=2, ensure_ascii=False), file=sys.stdout)
        elif isinstance(response, ErrorResponse):
            from tide_loom_cli.terminal_text import shown_safely

            print(f"Error: {shown_safely(response.error)} [{response.error_name}]", file=sys.stderr)
        else:
            from tide_loom_cli.table_format import render_table

            text = render_table(response)
            if text:
                print(text, file=sys.stdout)

    def write_warning(self, warning: str) -> None:
        if self.output_format is OutputFormat.JSON:
            import json

            print(json.dumps({"warning": warning}, ensure_ascii=False), file=sys.stderr)
        else:
            from tide_loom_cli.terminal_text import shown_safely

            print(f"Warning: {shown_safely(warning)}", file=sys.stderr)
