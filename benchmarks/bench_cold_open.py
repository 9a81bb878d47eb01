"""Wall time of `tide-loom --session S browser open`, each a fresh command-line process against
the local stand-in server, and where a cold open's extra time goes.

Figures, medians of several rounds:
- bare process start: `python -c pass`, the least any session server costs;
- cold open: the session has no server yet (the console script starts it ahead, before it loads
  the command line; its timing record says "started_ahead");
- the browser's own start within the cold open: the start service's "execute_total" timing
  record in the session's log (its fixed half-second gateway settle included);
- warm open, as the user sees it: a second open in the running session (the browser is reused);
  goal: the cold open less the browser's own start <= 1.5 x warm + bare start;
- warm-server fresh open: the session's server runs, its browser was stopped, so the open starts
  the browser afresh. It does what a cold open does except start the server, so the like-with-like
  figure is cold - warm-fresh, whose aim is the bare process start;
- the cold open's session part, measured in this process through the host's launcher and client
  with nothing started ahead: the session server's start until it answers (split into the bare
  start, its imports and the rest: its set-up and telling the launcher), then its first open
  (the browser's start, plus what a server does once: its first requests to the product's
  server), and a later open of a fresh browser in the same server (the browser's start, plus
  stopping the one before).
"""

import asyncio
import contextlib
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

ROUNDS = 7
GOAL_RATIO = 1.5
API_KEY = "bench-account-key"
URL = "https://example.org/"
CLI = [str(Path(sys.executable).parent / "tide-loom")]
SERVER_IMPORT = [
    sys.executable,
    "-c",
    "import time; t = time.perf_counter(); import tide_loom_cli.session.server.__main__; "
    "print(time.perf_counter() - t)",
]


def _environment(home: Path, server_url: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("TIDE_LOOM_")}
    env.update(
        TIDE_LOOM_HOME=str(home),
        TIDE_LOOM_KERNEL_ROOT=str(home / "kernel"),
        TIDE_LOOM_DOWNLOAD_CACHE_DIR=str(home / "download-cache"),
        NO_PROXY="127.0.0.1,localhost",
    )
    (home / "settings.json").write_text(json.dumps({"api_key": API_KEY, "server_url": server_url}))
    return env


@contextlib.contextmanager
def stealth_browser_home(prefix: str) -> Iterator[tuple[dict[str, str], str]]:
    """A scratch home served by the stand-in server, with this process's environment pointed at
    it and one stealth browser created: (the commands' environment, the browser's id)."""
    from tide_loom_kernel.standin.server import StandInServer

    with tempfile.TemporaryDirectory(prefix=prefix) as scratch, StandInServer() as server:
        home = Path(scratch) / "home"
        home.mkdir()
        env = _environment(home, server.base_url)
        os.environ.update(env)
        create = [*CLI, "browser", "create", "--type", "stealth", "--name", "bench", "--desc", "",
                  "--dynamic-proxy", "us"]  # fmt: skip
        yield env, json.loads(wall_time(create, env)[1])["id"]


def wall_time(command: list[str], env: dict[str, str]) -> tuple[float, str]:
    started = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, env=env, check=False)
    elapsed = time.perf_counter() - started
    if done.returncode != 0:
        raise RuntimeError(f"{command} failed: {done.stdout}{done.stderr}")
    return elapsed, done.stdout


def open_command(session: str, browser_id: str) -> list[str]:
    return [*CLI, "--session", session, "browser", "open", browser_id, URL]


def stop_browser_only(opened: str) -> None:
    """End the browser and gateway an open reported; their session server stays."""
    from tide_loom_kernel.infrastructure.runtime.process_util import pid_exists

    result = json.loads(opened)
    pids = [result["browser_pid"], result["gateway_pid"]]
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 10
    while any(pid_exists(pid) for pid in pids):
        if time.monotonic() > deadline:
            raise RuntimeError(f"browser processes {pids} did not end")
        time.sleep(0.01)


async def session_part(session: str, browser_id: str) -> tuple[float, float, float]:
    """(server start until it answers, its first open, a later fresh open), in this process."""
    from tide_loom_cli.command_runner import _browser_key_from_open_params
    from tide_loom_cli.session.actions import Action
    from tide_loom_cli.session.actions.portal import OpenParams
    from tide_loom_cli.session.launcher import ensure_browser_server

    params = OpenParams(
        url=URL, browser_type="stealth", browser_id=browser_id, proxy_type=0, dynamic_proxy="us"
    )
    key = _browser_key_from_open_params(
        browser_type="stealth",
        browser_id=browser_id,
        params=params.model_dump(),
        session_name=session,
    )

    async def timed_open(params: OpenParams) -> float:
        started = time.perf_counter()
        reply = await client.send(Action.OPEN.value, params=params.model_dump(), timeout=60)
        if not reply.ok:
            raise RuntimeError(f"benchmark open failed: {reply.error}")
        return time.perf_counter() - started

    started = time.perf_counter()
    client = await ensure_browser_server(key, session_name=session, lock_already_held=True)
    answered = time.perf_counter() - started
    first = await timed_open(params)
    later = await timed_open(params.model_copy(update={"browser_reuse_policy": "fresh"}))
    return answered, first, later


def browser_start_of(session: str) -> float:
    """The browser's own start in the session's last open, from the start service's records."""
    from tide_loom_cli.session.paths import session_paths

    log = session_paths(session).log.read_text()
    return float(re.findall(r"perf ignite\.execute_total elapsed_ms=([0-9.]+)", log)[-1]) / 1000


def stop(session: str) -> None:
    from tide_loom_cli.session.launcher import stop_browser_server

    asyncio.run(stop_browser_server(session))


def ms(seconds: float) -> str:
    return f"{seconds * 1000:8.1f} ms"


def main() -> None:
    samples: dict[str, list[float]] = {}

    def sample(name: str, seconds: float) -> None:
        samples.setdefault(name, []).append(seconds)

    with stealth_browser_home("bench-cold-open-") as (env, browser_id):
        wall_time(open_command("warm-up", browser_id), env)  # downloads the binaries once
        stop("warm-up")

        for n in range(ROUNDS):
            session = f"cold-{n}"
            sample("bare", wall_time([sys.executable, "-c", "pass"], env)[0])
            sample("imports", float(wall_time(SERVER_IMPORT, env)[1]))
            cold = wall_time(open_command(session, browser_id), env)[0]
            sample("cold", cold)
            sample("cold less start", cold - browser_start_of(session))
            elapsed, opened = wall_time(open_command(session, browser_id), env)
            sample("warm", elapsed)
            stop_browser_only(opened)
            elapsed, opened = wall_time(open_command(session, browser_id), env)
            if json.loads(opened)["reused"]:
                raise RuntimeError("the warm-server fresh open reused a browser")
            sample("fresh", elapsed)
            stop(session)
            answered, first, later = asyncio.run(session_part(f"part-{n}", browser_id))
            sample("answered", answered)
            sample("first", first)
            sample("later", later)
            stop(f"part-{n}")

    median = {name: statistics.median(values) for name, values in samples.items()}
    cold, warm, fresh, bare = (median[name] for name in ("cold", "warm", "fresh", "bare"))
    print(f"bare process start               {ms(bare)}")
    print(f"warm open (browser reused)       {ms(warm)}")
    print(f"warm-server fresh open           {ms(fresh)}")
    print(f"cold open                        {ms(cold)}")
    less_start = median["cold less start"]
    goal = GOAL_RATIO * warm + bare
    print(f"  less the browser's own start   {ms(less_start)}")
    print(f"  goal: <= 1.5 x warm + bare start = {ms(goal)}  {verdict(less_start, goal)}")
    goal = GOAL_RATIO * fresh + bare
    print(f"  like with like: cold <= 1.5 x warm-fresh + bare start = {ms(goal)}  "
          f"{verdict(cold, goal)}")  # fmt: skip
    print(f"  cold - warm                    {ms(cold - warm)}")
    print(f"  cold - warm-fresh              {ms(cold - fresh)}   aim: bare start {ms(bare)}")
    print("the cold open's session part, in this process")
    print(f"  server start until it answers  {ms(median['answered'])}")
    print(f"    bare process start           {ms(bare)}")
    print(f"    its imports                  {ms(median['imports'])}")
    rest = median["answered"] - bare - median["imports"]
    print(f"    set-up and readiness         {ms(rest)}")
    print(f"  first open (browser start)     {ms(median['first'])}")
    print(f"  later fresh open, same server  {ms(median['later'])}")


def verdict(figure: float, goal: float) -> str:
    return "ok" if figure <= goal else "above goal"


if __name__ == "__main__":
    main()
