"""Writes command responses: JSON documents or readable tables.

Responses go to standard output (in JSON mode errors too, so a caller always gets one JSON
document there); warnings, and errors in table mode, go to standard error. When the reader of
an output closes it early (``tide-loom browser list | head -1``), or the command was started
with it closed (``>&-``), the command ends at once and quietly, with the status a command killed
by SIGPIPE has. When the output refuses the answer (``> /dev/full``, a full disk), one line on
standard error says what the command did, and it ends with ``ANSWER_LOST_EXIT_STATUS``: neither
success nor failure, since the command was done and only its answer is lost. Text the output's
encoding cannot write is escaped, never a reason to fail a command that was done.
"""

from __future__ import annotations

import os
import signal
import sys
from typing import TextIO

from tide_loom_cli.enums import OutputFormat
from tide_loom_cli.models import CliResponse, ErrorResponse

# What a shell reports for a command that SIGPIPE ended.
CLOSED_PIPE_EXIT_STATUS = 128 + signal.SIGPIPE


def output_format_of(value: OutputFormat | str | None) -> OutputFormat:
    """The format member for ``value``: none stands for JSON, an unknown text is refused."""
    return OutputFormat.JSON if value is None else OutputFormat(value)


class OutputRefused(Exception):
    """A standard stream refused what was written to it; ``error`` says why."""

    def __init__(self, stream: TextIO, error: OSError) -> None:
        super().__init__(str(error))
        self.stream = stream
        self.error = error


def silence(stream: TextIO) -> None:
    """``stream``'s descriptor sent to the null device: nothing more can reach its reader, and
    the interpreter's last flush would fail again and complain."""
    try:
        descriptor = stream.fileno()
    except (OSError, ValueError):  # not a descriptor's stream: nothing flushes it at exit
        return
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, descriptor)
    finally:
        os.close(null)


def _emit(text: str, stream: TextIO | None) -> None:
    """``text`` and a newline, written through at once, so a closed reader is noticed here."""
    if stream is None:  # closed when the command started: nobody reads it
        raise SystemExit(CLOSED_PIPE_EXIT_STATUS)
    try:
        stream.write(text)  # not text + "\n": a long listing would be copied once more
        stream.write("\n")
        stream.flush()
    except BrokenPipeError:
        silence(stream)
        raise SystemExit(CLOSED_PIPE_EXIT_STATUS) from None
    except OSError as exc:
        silence(stream)
        raise OutputRefused(stream, exc) from None


def _emit_json(document: str, stream: TextIO | None) -> None:
    from tide_loom_cli.terminal_text import encodes, narrow_encoding

    encoding = narrow_encoding(stream)
    if encoding is not None and not encodes(document, encoding):
        from tide_loom_cli.json_output import ascii_json

        document = ascii_json(document)
    _emit(document, stream)


def _emit_line(text: str, stream: TextIO | None) -> None:
    """A line for a person, its control characters and what ``stream`` cannot write escaped."""
    from tide_loom_cli.terminal_text import narrow_encoding, shown_safely

    _emit(shown_safely(text, narrow_encoding(stream)), stream)


class CommandOutputWriter:
    def __init__(self, *, output_format: OutputFormat | str | None = OutputFormat.JSON) -> None:
        self.output_format = output_format_of(output_format)

    # The JSON and table renderers are loaded by the first answer written, not by every start.

    def write_response(self, response: CliResponse) -> None:
        """``response`` written; where its output refuses it, the command ends here, after one
        line on standard error that says what it did."""
        try:
            self._write_response(response)
        except OutputRefused as refused:
            from tide_loom_cli.lost_answer import exit_status_of, lost_answer_notice

            if refused.stream is not sys.stderr:
                self.write_warning(lost_answer_notice(response, refused.error))
            raise SystemExit(exit_status_of(response)) from None

    def _write_response(self, response: CliResponse) -> None:
        if self.output_format is OutputFormat.JSON:
            from tide_loom_cli.json_output import response_json

            _emit_json(response_json(response), sys.stdout)
        elif isinstance(response, ErrorResponse):
            _emit_line(f"Error: {response.error} [{response.error_name}]", sys.stderr)
        else:
            from tide_loom_cli.table_format import render_table
            from tide_loom_cli.terminal_text import narrow_encoding

            text = render_table(response, encoding=narrow_encoding(sys.stdout))
            if text:
                _emit(text, sys.stdout)

    def write_warning(self, warning: str) -> None:
        """``warning`` on standard error; dropped where that refuses it, which the command's
        work does not depend on."""
        try:
            if self.output_format is OutputFormat.JSON:
                import json

                _emit_json(json.dumps({"warning": warning}, ensure_ascii=False), sys.stderr)
            else:
                _emit_line(f"Warning: {warning}", sys.stderr)
        except OutputRefused:
            pass
