"""ignite's own import cost against the host modules it imports, over several fresh interpreters
(see import_time)."""

from import_time import report

MODULE = "tide_loom_kernel.application.ignite"
RUNS = 15


def main() -> None:
    report("ignite", MODULE, RUNS)


if __name__ == "__main__":
    main()
