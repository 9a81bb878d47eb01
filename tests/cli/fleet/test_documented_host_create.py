"""`browser create --source-profile` in a host that offers exactly its documented calls
(`support.documented_fleet_host`): the registry's twelve-keyword create and no marks, no profile
paths or staging beyond the transfer, the import's operations lock. The create is the plain one
there: the browser is recorded, seeded and reported, and a failed import undoes it."""

from __future__ import annotations

import contextlib
import dataclasses
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest
from support.documented_fleet_host import FLEET, FleetHost
from support.documented_host import hosted_by
from tide_loom_cli.enums import BrowserType
from tide_loom_kernel.domain.enums import BrowserProfileMode

PROFILE_ID = "local_personal"
CREATE_KEYWORDS = [
    "type", "name", "desc", "mode", "proxy_type", "dynamic_proxy", "custom_proxy",
    "static_proxy_id", "confirm_before_use", "source_profile", "remote_browser_id",
    "api_key_hash",
]  # fmt: skip


@dataclasses.dataclass
class ImportingHost(FleetHost):
    """The host, and the transfers and operations locks asked of it."""

    transfers: list[dict[str, Any]] = dataclasses.field(default_factory=list)
    locked: list[str] = dataclasses.field(default_factory=list)


@pytest.fixture
def host(tmp_path: Path) -> ImportingHost:
    host = ImportingHost(tmp_path)
    host.registry_file.write_text("")  # present: no first-run migration
    return host


def import_host(host: ImportingHost) -> dict[str, dict[str, object]]:
    """What an import adds to the host: `resolve_profile` and `execute_transfer` over one
    local profile, copied as one file, and the operations lock."""
    path = str(host.root / "chrome" / "Default")
    source = SimpleNamespace(source_type="local", profile_id=PROFILE_ID, path=path,
                             profile_name="Personal")  # fmt: skip

    def resolve_profile(profile_id):
        return source if profile_id == PROFILE_ID else None

    def execute_transfer(*, source_profile, target_browser_id, target_type, target_profile_dir):
        host.transfers.append({k: v for k, v in locals().items() if k != "host"})
        target = Path(target_profile_dir or host.root / "kernel" / target_browser_id)
        (target / "Network").mkdir(parents=True)
        (target / "Network" / "Cookies").write_text("one cookie")
        return {"channel": "chrome_profile", "cookies_count": 1, "ls_domains_count": 0}

    @contextlib.contextmanager
    def acquire_ops_lock(browser_id):
        host.locked.append(browser_id)
        yield

    return {
        "tide_loom_kernel.domain.enums": {"BrowserProfileMode": BrowserProfileMode},
        "tide_loom_cli.browser_liveness": {"acquire_ops_lock": acquire_ops_lock},
        "tide_loom_cli.profile.transfer": {
            "resolve_profile": resolve_profile,
            "execute_transfer": execute_transfer,
        },
    }


def create(host: ImportingHost, fleet, browser_type: str, source_profile: str):
    return host.run(fleet.browser_create, BrowserType(browser_type), "seeded", "",
                    source_profile, None, None, None, None, False)  # fmt: skip


@pytest.mark.parametrize("browser_type", ["chrome", "stealth"])
def test_a_create_with_a_source_profile_is_recorded_seeded_and_reported(host, browser_type):
    with hosted_by(FLEET, host.modules(import_host(host))) as fleet:
        create(host, fleet, browser_type, PROFILE_ID)
    [result] = host.responses
    assert type(result).__name__ == "BrowserCreateResult", vars(result)
    assert (result.name, result.type, result.imported_cookies) == ("seeded", browser_type, 1)
    [created] = host.creates
    assert list(created) == CREATE_KEYWORDS
    assert created["source_profile"] == PROFILE_ID
    assert list(host.browsers) == [result.id]
    [transfer] = host.transfers
    assert list(transfer) == ["source_profile", "target_browser_id", "target_type",
                              "target_profile_dir"]  # fmt: skip
    assert transfer["target_browser_id"] == result.id
    assert host.locked == [result.id]
    assert list(host.server) == ([result.id] if browser_type == "stealth" else [])


@pytest.mark.parametrize("browser_type", ["chrome", "stealth"])
def test_a_failed_import_undoes_the_create(host, browser_type):
    with hosted_by(FLEET, host.modules(import_host(host))) as fleet:
        _, failed = create(host, fleet, browser_type, "local_unknown")
    assert failed
    [response] = host.responses
    assert response.error == 'Source profile "local_unknown" not found.'
    assert len(host.creates) == 1
    assert host.browsers == {}
    assert host.server == {}
    assert not (host.root / "profiles").exists()
