"""A read or write abandoned while its request waits is freed by one garbage collection when the
client refers back to the task, as the same code in Python is: nothing the awaiting statement
made (the bound request method, its arguments) is kept out of the collector's sight. The test
keeps no reference of its own to the client."""

import asyncio

import pytest
from support.abandon import Snag, abandon


def hanging_request(atlas, snag, python_twin, operation, args):
    """`operation(*args)` of a client whose requests wait at `snag`, each keeping the task it
    runs in; nothing else refers to the client."""

    class Hanging(atlas.AtlasClient):
        async def _request(self, method, path, body=None, *, params=None):
            self.task = asyncio.current_task()
            await snag

        async def _get(self, path, *, params=None):
            return await self._request("GET", path, params=params)

        async def _post(self, path, body=None):
            return await self._request("POST", path, body)

        if python_twin:

            async def get_browser(self, browser_id):
                answer = await self._get(f"/v2/browser/{browser_id}")
                return {"success": answer.get("success", True)}

    client = Hanging({"base_url": "http://127.0.0.1:9", "api_key": "k"}, environ={})
    return getattr(client, operation)(*args)


@pytest.mark.parametrize(
    ("python_twin", "operation", "args"),
    [
        (True, "get_browser", ("b-1",)),
        (False, "get_browser", ("b-1",)),
        (False, "list_browsers", ()),
        (False, "delete_browser", ("b-1",)),
        (False, "refresh_fingerprint", ("b-1",)),
    ],
    ids=["python get", "get", "list", "delete", "refresh"],
)
async def test_an_abandoned_request_is_collected(atlas, python_twin, operation, args):
    snag = Snag()
    assert await abandon(hanging_request(atlas, snag, python_twin, operation, args), snag)
