"""Wall time of `tide-loom browser list`, each run a fresh process, interleaved, medians.

Two figures, each next to its goal:
- an empty registry against a bare Typer application of the same shape (the global options, a
  `browser` group of eight commands with their options, a `proxy` group) whose `browser list`
  does nothing: goal at most 1.15;
- a registry of 1,000 browsers against the empty one: goal at most 1.1.

Output goes to a pipe, as when a script reads it. Figures are noisy while the machine is busy:
compare them run against run, not against a fixed time.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUNS = int(os.environ.get("BENCH_RUNS", "31"))
EMPTY_GOAL = 1.15
THOUSAND_GOAL = 1.1
BROWSERS = 1000
TIDE_LOOM = str(Path(sys.executable).parent / "tide-loom")

# The command line's shape without the product behind it: the same groups, commands, options
# and help texts, and a `browser list` that does nothing.
BARE_APP = '''
import sys
from enum import StrEnum

import typer


class OutputFormat(StrEnum):
    JSON = "json"
    TABLE = "table"


class BrowserType(StrEnum):
    CHROME = "chrome"
    CHROME_DIRECT = "chrome-direct"
    STEALTH = "stealth"


PLAIN = {"rich_markup_mode": None, "context_settings": {"max_content_width": 1000}}
app = typer.Typer(name="tide-loom", no_args_is_help=True, add_completion=False, **PLAIN)
browser = typer.Typer(no_args_is_help=True, help="Create, list, open and manage browsers.", **PLAIN)
proxy = typer.Typer(no_args_is_help=True, help="Proxy settings of stealth browsers.", **PLAIN)
app.add_typer(browser, name="browser")
app.add_typer(proxy, name="proxy")


@app.callback()
def options(
    ctx: typer.Context,
    session: str = typer.Option("", "--session", help="Session name."),
    output_format: OutputFormat = typer.Option(
        OutputFormat.JSON, "--format", help="Output format.", case_sensitive=False
    ),
    no_auto_dialog: bool = typer.Option(False, "--no-auto-dialog", help="No dialogs."),
    verbose: bool = typer.Option(False, "--verbose", help="Debug messages."),
) -> None:
    """tide-loom: create, open and manage automated browsers."""
    ctx.obj = {"session": session, "format": output_format}


@browser.command("open")
def portal(
    ctx: typer.Context,
    browser_id: str = typer.Argument(..., help="Browser ID", metavar="BROWSER_ID"),
    url: str | None = typer.Argument(None, help="URL to open", metavar="URL"),
    headed: bool = typer.Option(False, "--headed", help="Show browser UI"),
    allow_restart_chrome: bool = typer.Option(False, "--allow-restart-chrome", help="Restart"),
) -> None:
    """Open URL in a browser (type auto-detected from registry)."""


@browser.command("list")
def browser_list(ctx: typer.Context) -> None:
    """List all browsers."""


@browser.command("create")
def browser_create(
    ctx: typer.Context,
    type: BrowserType = typer.Option(..., "--type", help="Browser type"),
    name: str = typer.Option(..., "--name", help="Browser name"),
    desc: str = typer.Option(..., "--desc", help="Description"),
    source_profile: str | None = typer.Option(None, "--source-profile", help="Source profile"),
    dynamic_proxy: str | None = typer.Option(None, "--dynamic-proxy", help="Region code"),
    custom_proxy: str | None = typer.Option(None, "--custom-proxy", help="Custom proxy URL"),
    static_proxy: int | None = typer.Option(None, "--static-proxy", min=1, help="Static proxy"),
    private: str | None = typer.Option(None, "--private", help="Private mode"),
    confirm_before_use: bool = typer.Option(False, "--confirm-before-use", help="Confirm"),
) -> None:
    """Create a browser."""


@browser.command("update")
def browser_update(
    ctx: typer.Context,
    browser_id: str = typer.Argument(..., help="Browser ID"),
    name: str | None = typer.Option(None, "--name", help="New name"),
    desc: str | None = typer.Option(None, "--desc", help="New description"),
    desc_append: str | None = typer.Option(None, "--desc-append", help="Append"),
    mode: str | None = typer.Option(None, "--mode", help="Profile mode"),
    dynamic_proxy: str | None = typer.Option(None, "--dynamic-proxy", help="Region code"),
    custom_proxy: str | None = typer.Option(None, "--custom-proxy", help="Custom proxy URL"),
    static_proxy: int | None = typer.Option(None, "--static-proxy", min=1, help="Static proxy"),
    no_proxy: bool = typer.Option(False, "--no-proxy", help="Remove proxy settings"),
    private: str | None = typer.Option(None, "--private", help="Private mode"),
    confirm_before_use: bool | None = typer.Option(
        None, "--confirm-before-use/--no-confirm-before-use", help="Confirm"
    ),
) -> None:
    """Update browser settings."""


@browser.command("delete")
def browser_delete(
    ctx: typer.Context, browser_id: str = typer.Argument(..., help="Browser ID")
) -> None:
    """Delete a browser."""


@browser.command("list-profiles")
def browser_list_profiles(ctx: typer.Context) -> None:
    """List available browser profiles (local + managed)."""


@browser.command("import-profile")
def browser_import_profile(
    ctx: typer.Context,
    browser_id: str = typer.Argument(..., help="Target browser ID"),
    profile_id: str = typer.Argument(..., help="Source profile ID"),
    allow_restart_chrome: bool = typer.Option(False, "--allow-restart-chrome", help="Restart"),
) -> None:
    """Import a profile into a browser (cookies, localStorage, etc.)."""


@proxy.command("regions")
def proxy_regions(ctx: typer.Context) -> None:
    """List available proxy regions."""

'''
RUN_BARE_APP = "import sys; sys.argv[0] = 'tide-loom'; from bare_app import app; app()"

# Fills a registry the way the command line's own runs do, in a separate process so that this
# one stays free of the product's modules.
FILL_REGISTRY = """
import sys
from tide_loom_cli.conf.paths import registry_path
from tide_loom_cli.registry import Registry

registry = Registry(registry_path=registry_path())
for number in range(int(sys.argv[1])):
    registry.create_browser(
        type="stealth" if number % 2 else "chrome",
        name=f"browser {number:04d}",
        desc=f"benchmark browser number {number}",
        dynamic_proxy="us" if number % 3 == 0 else None,
        custom_proxy="http://user:secret@proxy.example:8080" if number % 3 == 1 else None,
        proxy_type=number % 3,
    )
"""


def wall_time(command: list[str], env: dict[str, str]) -> float:
    started = time.perf_counter()
    subprocess.run(command, check=True, capture_output=True, cwd="/", env=env)
    return time.perf_counter() - started


def run_env(**changes: str) -> dict[str, str]:
    """The environment of the runs: compiled modules cached as a user's are, no server."""
    env = {**os.environ, **changes}
    for name in ("PYTHONDONTWRITEBYTECODE", "TIDE_LOOM_API_KEY", "TIDE_LOOM_SERVER_URL"):
        env.pop(name, None)
    return env


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="bench-cli-list-") as scratch:
        root = Path(scratch)
        (root / "bare_app.py").write_text(BARE_APP)
        python_path = os.pathsep.join([str(root), os.environ.get("PYTHONPATH", "")])
        bare_env = run_env(PYTHONPATH=python_path)
        empty_env = run_env(TIDE_LOOM_HOME=str(root / "empty"))
        full_env = run_env(TIDE_LOOM_HOME=str(root / "full"))
        subprocess.run(
            [sys.executable, "-c", FILL_REGISTRY, str(BROWSERS)], check=True, env=full_env
        )
        cases = {
            "bare Typer app, browser list": (
                [sys.executable, "-c", RUN_BARE_APP, "browser", "list"],
                bare_env,
            ),
            "tide-loom browser list, empty": ([TIDE_LOOM, "browser", "list"], empty_env),
            f"tide-loom browser list, {BROWSERS}": ([TIDE_LOOM, "browser", "list"], full_env),
        }
        for command, env in cases.values():
            wall_time(command, env)  # first run: file cache, compiled modules, first-run seeding
        samples: dict[str, list[float]] = {name: [] for name in cases}
        for _ in range(RUNS):
            for name, (command, env) in cases.items():
                samples[name].append(wall_time(command, env))
    bare_ms, empty_ms, full_ms = (statistics.median(times) * 1000 for times in samples.values())
    for name, ms in zip(cases, (bare_ms, empty_ms, full_ms), strict=True):
        print(f"{name:<36} {ms:8.1f} ms")
    for label, ratio, goal in (
        ("empty list / bare app", empty_ms / bare_ms, EMPTY_GOAL),
        (f"{BROWSERS} browsers / empty list", full_ms / empty_ms, THOUSAND_GOAL),
    ):
        verdict = "ok" if ratio <= goal else "above goal"
        print(f"{label:<36} {ratio:8.2f}    goal <= {goal:<5} {verdict}")


if __name__ == "__main__":
    main()
