"""What a command says, on standard error, when the answer it wrote to standard output was refused
(``> /dev/full``, a full disk): what it did, since the answer that would have told is lost, and
where to find it. A script must not read the command as failed and run it again: a second create
of the same name would be refused."""

from __future__ import annotations

from tide_loom_cli.models import (
    BrowserCreateResult,
    BrowserDeleteResult,
    BrowserUpdateResult,
    CliResponse,
    ErrorResponse,
)

# The command was done but its answer could not be written (sysexits' EX_IOERR): not 0, which
# says the answer is there to read, nor 1, which says the command failed.
ANSWER_LOST_EXIT_STATUS = 74

_LISTED = "`tide-loom browser list` shows it"


def _why(error: OSError) -> str:
    return error.strerror or str(error)


def lost_answer_notice(response: CliResponse | None, error: OSError) -> str:
    """The line that tells the user what the command did whose ``response`` was lost."""
    lost = f"could not be written to standard output ({_why(error)})"
    if isinstance(response, ErrorResponse):
        return f"The command failed, and its error {lost}: {response.error} [{response.error_name}]"
    done = {
        BrowserCreateResult: "created",
        BrowserUpdateResult: "updated",
        BrowserDeleteResult: "deleted",
    }.get(type(response))
    if done is None:
        return f"The command was done; only its answer was lost: it {lost}."
    what = f'Browser "{response.name}" (id {response.id}) was {done}'  # type: ignore[union-attr]
    listed = "" if done == "deleted" else f"; {_LISTED}"
    return f"{what}; only its answer was lost: it {lost}{listed}."


def unwritable_output_notice(error: OSError) -> str:
    """The line for output of the command line itself (its help) that could not be written."""
    return f"tide-loom could not write its output to standard output ({_why(error)})."


def exit_status_of(response: CliResponse | None) -> int:
    """A failed command keeps its status of failure; a done one says its answer was lost."""
    return 1 if isinstance(response, ErrorResponse) else ANSWER_LOST_EXIT_STATUS
