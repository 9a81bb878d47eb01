import importlib
import logging

import pytest

LOGGER = "tide_loom_kernel.application.ignite"


@pytest.fixture
def ignite():
    return importlib.import_module(LOGGER)


@pytest.fixture
def records(caplog):
    """The module's own log records so far."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]
