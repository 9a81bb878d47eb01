"""The proxy region cache: fresh enough is served from disk, stale is refreshed, and a cache of
any age stands in when the server cannot be asked."""

from __future__ import annotations

import logging
import stat

import pytest
from tide_loom_cli.conf.region_cache import get_regions, region_cache_path
from tide_loom_cli.tide_loom_cli_service import CliServiceError

US = [{"code": "us", "name": "United States"}]
DE = [{"code": "de", "name": "Germany", "extra": 1}]


class FakeService:
    """Answers with the next of ``answers`` (an exception is raised)."""

    def __init__(self, *answers, base_url="http://server-a"):
        self.answers = list(answers)
        self.base_url = base_url
        self.calls = 0

    def proxy_regions(self):
        self.calls += 1
        answer = self.answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer


def test_a_fresh_cache_is_served_and_a_stale_one_refreshed():
    service = FakeService(US, DE)
    assert get_regions(service) == US
    assert get_regions(service) == US
    assert service.calls == 1
    assert stat.S_IMODE(region_cache_path().stat().st_mode) == 0o600
    assert get_regions(service, max_age=0) == DE
    assert get_regions(service) == DE


def test_another_servers_cache_is_not_used():
    get_regions(FakeService(US))
    other = FakeService(DE, base_url="http://server-b")
    assert get_regions(other) == DE and other.calls == 1


def test_a_cache_of_any_age_stands_in_for_an_unreachable_server(caplog):
    get_regions(FakeService(US))
    with caplog.at_level(logging.WARNING, logger="tide_loom_cli.conf.region_cache"):
        assert get_regions(FakeService(CliServiceError("unreachable")), max_age=0) == US
    assert "cached earlier" in caplog.records[0].getMessage()


def test_without_a_cache_the_failure_reaches_the_caller():
    with pytest.raises(CliServiceError, match="unreachable"):
        get_regions(FakeService(CliServiceError("unreachable")))


def test_an_empty_answer_is_passed_on_and_not_cached():
    service = FakeService([], US)
    assert get_regions(service) == []
    assert get_regions(service) == US


def test_a_damaged_cache_is_refreshed(caplog):
    region_cache_path().parent.mkdir(parents=True)
    region_cache_path().write_text("{broken")
    with caplog.at_level(logging.WARNING, logger="tide_loom_cli.conf.region_cache"):
        assert get_regions(FakeService(US)) == US
    assert len(caplog.records) == 1
