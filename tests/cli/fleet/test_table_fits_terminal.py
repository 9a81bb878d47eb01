"""`--format table` fits the terminal it is shown in, 80 columns included, whatever a listing
holds: long text is cut and, when cutting is not enough, the columns least needed to pick a
browser are left out (the JSON output keeps them). An emoji sequence joined by zero-width
joiners takes the two columns a terminal draws it in, and is never cut apart."""

from __future__ import annotations

import pytest
from support.console_script import run_console_script
from tide_loom_cli.browser_liveness import record_session_browser

FAMILY = "\U0001f468\u200d\U0001f469\u200d\U0001f467"  # drawn in two columns
DRAWN = "@@"  # what stands in for it when columns are counted
LONG_DESC = "Everyday shopping with the family account, " * 4


@pytest.fixture
def busy_listing(fleet, live_pid):
    """A listing with every browser column: a long name, the widest type, a proxy, a session."""
    registry = fleet._get_registry()
    shop = registry.create_browser(type="chrome-direct", name="Family shopping, long name",
                                   desc=LONG_DESC)  # fmt: skip
    proxied = registry.create_browser(type="stealth", name="proxied", desc="abroad", proxy_type=0,
                                      dynamic_proxy="us-east")  # fmt: skip
    record_session_browser("work-session", shop.id, pid=live_pid)
    return [shop.id, proxied.id]


def table_lines(columns: int) -> list[str]:
    outcome = run_console_script("--format", "table", "browser", "list", columns=columns)
    assert outcome.exit_code == 0 and "Traceback" not in outcome.stderr, outcome.stderr
    return outcome.stdout.splitlines()


@pytest.mark.parametrize("columns", [60, 80, 100])
def test_a_busy_listing_fits_the_terminal(busy_listing, columns):
    lines = table_lines(columns)
    assert max(map(len, lines)) <= columns, "\n".join(lines)
    header, *rows = lines[2:]
    assert header.split()[:4] == ["ID", "NAME", "TYPE", "STATE"]
    assert [row.split()[0] for row in rows] == busy_listing  # ids are never cut
    if columns == 80:
        # The time goes first: at 80 columns the rest still fits.
        assert header.split() == ["ID", "NAME", "TYPE", "STATE", "PROXY", "SESSIONS", "DESC"]


def test_a_wide_terminal_shows_every_column_and_json_keeps_every_field(busy_listing):
    header = table_lines(200)[2].split()
    assert header == ["ID", "NAME", "TYPE", "STATE", "PROXY", "SESSIONS", "UPDATED", "DESC"]
    listed = run_console_script("browser", "list", columns=60).answer["browsers"]
    assert all(isinstance(browser["updated_at_ms"], int) for browser in listed)
    assert listed[0]["desc"] == LONG_DESC


def test_an_emoji_sequence_takes_the_columns_of_one(fleet):
    registry = fleet._get_registry()
    registry.create_browser(type="chrome", name=f"{FAMILY} family", desc="")
    registry.create_browser(type="chrome", name=FAMILY * 40, desc="")
    header, whole, cut = table_lines(80)[2:]
    assert whole.replace(FAMILY, DRAWN).index("chrome") == header.index("TYPE")
    assert "…" in cut
    assert "\u200d…" not in cut and cut.count("\u200d") % 2 == 0  # whole sequences only
    assert len(cut.replace(FAMILY, DRAWN)) <= 80


def test_profile_paths_cut_to_fit_keep_their_ends(fleet, chrome_home):
    """Every path starts alike (the home, the browser's folder): its end tells them apart."""
    folders = ["Default", "Profile 7", "Profile 12"]
    for number, folder in enumerate(folders):
        chrome_home.add_profile(folder, name=f"Person {number}", email=f"p{number}@example.com")
    outcome = run_console_script("--format", "table", "browser", "list-profiles", columns=80)
    assert outcome.exit_code == 0 and "Traceback" not in outcome.stderr, outcome.stderr
    lines = outcome.stdout.splitlines()
    assert max(map(len, lines)) <= 80, outcome.stdout
    header = next(line for line in lines if line.startswith("PROFILE_ID"))
    rows = lines[lines.index(header) + 1 : lines.index(header) + 1 + len(folders)]
    paths = [row[header.index("PATH") :] for row in rows]
    for path, folder in zip(paths, folders, strict=True):
        assert path.startswith("…") and path.endswith(f"/{folder}"), outcome.stdout
