import importlib

import pytest


@pytest.fixture
def ignite():
    return importlib.import_module("tide_loom_kernel.application.ignite")
