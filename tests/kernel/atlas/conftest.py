import importlib

import pytest

MODULE = "tide_loom_kernel.infrastructure.api.atlas"
BASE_CALLS = ("_get", "_post", "_request")


@pytest.fixture
def atlas():
    return importlib.import_module(MODULE)


class BaseCalls:
    """Wraps the base client's request methods on one client instance: keeps, per request the
    client itself made, the method's name, its exact arguments and what it returned or raised.
    The base class's own inner calls (``_get`` goes through ``_request``) are not counted."""

    def __init__(self, client):
        self.calls = []
        self._depth = 0
        for name in BASE_CALLS:
            setattr(client, name, self._spy(name, getattr(client, name)))

    def _spy(self, name, original):
        async def spy(*args, **kwargs):
            if self._depth:
                return await original(*args, **kwargs)
            call = {"method": name, "args": args, "kwargs": kwargs}
            self.calls.append(call)
            self._depth += 1
            try:
                call["result"] = await original(*args, **kwargs)
            except Exception as exc:
                call["error"] = exc
                raise
            finally:
                self._depth -= 1
            return call["result"]

        return spy

    def shapes(self):
        """(method, args, kwargs) of each call."""
        return [(c["method"], c["args"], c["kwargs"]) for c in self.calls]

    def only(self):
        [call] = self.calls
        return call


@pytest.fixture
def client_for(atlas, standin_server):
    """`client_for(**config)`: an AtlasClient of the stand-in server; config overrides."""

    def make(**config):
        return atlas.AtlasClient({**standin_server.kernel_api_config(), **config}, environ={})

    return make


@pytest.fixture
def client(client_for):
    return client_for()


@pytest.fixture
def spy_base():
    """`spy_base(client)`: from now on, what that client asks of its base class."""
    return BaseCalls


@pytest.fixture
def base_calls(client, spy_base):
    """What `client` asked of its base class."""
    return spy_base(client)
