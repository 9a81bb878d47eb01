"""courier's own import cost against the host modules it imports, over several fresh
interpreters (see import_time). The body builds the command families, the overlay lock, a
dataclass and eighteen functions; the host side is the command modules and their models."""

from import_time import report

MODULE = "tide_loom_cli.command_daemon.courier"
RUNS = 15


def main() -> None:
    report("courier", MODULE, RUNS)


if __name__ == "__main__":
    main()
