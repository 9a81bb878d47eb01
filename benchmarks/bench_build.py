"""CPU time of a clean release build: every module and test module, compiled from nothing.

Configures a fresh build folder under build/ with the settings `pip install .` gives
(scikit-build-core: Release, Ninja), with ccache off so every unit really compiles, builds it
and prints the CPU time (user + system) of the compiler processes, the wall time and the number
of translation units. CPU time is the figure to compare: it does not depend on how many cores the
build had or on what else ran on the machine. The folder is removed afterwards (--keep keeps it).

    .venv/bin/python benchmarks/bench_build.py [--jobs N] [--keep]
"""

import argparse
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(sys.executable).parent


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def configure(build: pathlib.Path, env: dict[str, str]) -> None:
    cmakedir = subprocess.run(
        [sys.executable, "-m", "pybind11", "--cmakedir"], check=True, capture_output=True, text=True
    ).stdout.strip()
    subprocess.run(
        [
            str(BIN / "cmake"),
            "-S",
            str(ROOT),
            "-B",
            str(build),
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-Dpybind11_DIR={cmakedir}",
        ],
        check=True,
        env=env,
        stdout=subprocess.DEVNULL,
    )


def units(build: pathlib.Path) -> int:
    return sum(1 for _ in build.rglob("*.o"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--keep", action="store_true", help="keep the build folder")
    options = parser.parse_args()
    build = ROOT / "build" / f"bench-build-{os.getpid()}"
    env = dict(os.environ, CCACHE_DISABLE="1", PATH=f"{BIN}:{os.environ['PATH']}")
    try:
        configure(build, env)
        cpu_before, wall_before = children_cpu(), time.monotonic()
        subprocess.run(
            [str(BIN / "cmake"), "--build", str(build), "-j", str(options.jobs)],
            check=True,
            env=env,
            stdout=subprocess.DEVNULL,
        )
        cpu, wall = children_cpu() - cpu_before, time.monotonic() - wall_before
        print(f"clean release build, {options.jobs} jobs, ccache off")
        print(f"  translation units  {units(build):8d}")
        print(f"  CPU (user+sys)     {cpu:8.0f} s")
        print(f"  wall               {wall:8.0f} s")
    finally:
        if not options.keep:
            shutil.rmtree(build, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
