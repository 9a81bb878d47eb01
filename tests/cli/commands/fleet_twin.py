"""A Python module shaped like the browser command module: the eight command functions with
text annotations and Typer declarations as defaults, built as that module builds them.

The functions only record how the command line called them (and raise on request), so the
tests see what the mounting code hands over.
"""

from __future__ import annotations

import typer
from tide_loom_cli.enums import BrowserType  # noqa: F401  (resolves a text annotation)
from tide_loom_cli.errors import CLIMissingSessionOptionError

calls: list[tuple[str, dict, dict]] = []


def _record(command: str, ctx: typer.Context, **params: object) -> None:
    calls.append((command, dict(ctx.obj), params))


def portal(
    ctx: typer.Context,
    browser_id: str = typer.Argument(..., help="Browser ID", metavar="BROWSER_ID"),
    url: str | None = typer.Argument(None, help="URL to open", metavar="URL"),
    headed: bool = typer.Option(False, "--headed", help="Show browser UI (default: headless)"),
    allow_restart_chrome: bool = typer.Option(
        False,
        "--allow-restart-chrome",
        help="Allow tide-loom to close and restart Chrome to enable remote debugging.",
    ),
) -> None:
    """Open URL in a browser (type auto-detected from registry)."""
    if not ctx.obj.get("session", ""):
        raise CLIMissingSessionOptionError("--session <name> is required.")
    if browser_id == "explode":
        raise RuntimeError("unexpected trouble")
    _record(
        "portal",
        ctx,
        browser_id=browser_id,
        url=url,
        headed=headed,
        allow_restart_chrome=allow_restart_chrome,
    )


def browser_list(ctx: typer.Context) -> None:
    """List all browsers."""
    _record("browser_list", ctx)


def browser_create(
    ctx: typer.Context,
    type: BrowserType = typer.Option(  # noqa: B008 (as the command module declares it)
        ..., "--type", help="Browser type: chrome, chrome-direct, stealth"
    ),
    name: str = typer.Option(..., "--name", help="Browser name (500 characters max)"),
    desc: str = typer.Option(..., "--desc", help="Description (500 characters max)"),
    source_profile: str | None = typer.Option(
        None, "--source-profile", help="Source profile ID from browser list-profiles"
    ),
    dynamic_proxy: str | None = typer.Option(
        None, "--dynamic-proxy", help="Dynamic proxy region code"
    ),
    custom_proxy: str | None = typer.Option(None, "--custom-proxy", help="Custom proxy URL"),
    static_proxy: int | None = typer.Option(None, "--static-proxy", min=1, help="Static proxy ID"),
    private: str | None = typer.Option(
        None, "--private", help="Private mode for stealth browsers: true or false"
    ),
    confirm_before_use: bool = typer.Option(
        False, "--confirm-before-use", help="Require user confirmation before each use"
    ),
) -> None:
    """Create a browser."""
    _record("browser_create", ctx, type=type, name=name, static_proxy=static_proxy)


def browser_update(
    ctx: typer.Context,
    browser_id: str = typer.Argument(..., help="Browser ID"),
    name: str | None = typer.Option(None, "--name", help="New name (500 characters max)"),
    desc: str | None = typer.Option(None, "--desc", help="New description"),
    desc_append: str | None = typer.Option(None, "--desc-append", help="Append to description"),
    mode: str | None = typer.Option(None, "--mode", help="Profile mode: normal, private"),
    dynamic_proxy: str | None = typer.Option(
        None, "--dynamic-proxy", help="Dynamic proxy region code"
    ),
    custom_proxy: str | None = typer.Option(None, "--custom-proxy", help="Custom proxy URL"),
    static_proxy: int | None = typer.Option(None, "--static-proxy", min=1, help="Static proxy ID"),
    no_proxy: bool = typer.Option(False, "--no-proxy", help="Remove all proxy settings"),
    private: str | None = typer.Option(None, "--private", help="Private mode: true or false"),
    confirm_before_use: bool | None = typer.Option(
        None,
        "--confirm-before-use/--no-confirm-before-use",
        help="Require user confirmation before each use.",
    ),
) -> None:
    """Update browser settings."""
    _record("browser_update", ctx, browser_id=browser_id, confirm_before_use=confirm_before_use)


def browser_delete(
    ctx: typer.Context, browser_id: str = typer.Argument(..., help="Browser ID")
) -> None:
    """Delete a browser."""
    _record("browser_delete", ctx, browser_id=browser_id)


def proxy_regions(ctx: typer.Context) -> None:
    """List available proxy regions."""
    _record("proxy_regions", ctx)


def browser_list_profiles(ctx: typer.Context) -> None:
    """List available browser profiles (local + managed)."""
    _record("browser_list_profiles", ctx)


def browser_import_profile(
    ctx: typer.Context,
    browser_id: str = typer.Argument(..., help="Target browser ID"),
    profile_id: str = typer.Argument(..., help="Source profile ID"),
    allow_restart_chrome: bool = typer.Option(
        False, "--allow-restart-chrome", help="Allow closing Chrome."
    ),
) -> None:
    """Import a profile into a browser (cookies, localStorage, etc.)."""
    _record("browser_import_profile", ctx, browser_id=browser_id, profile_id=profile_id)
