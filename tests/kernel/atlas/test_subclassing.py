"""AtlasClient as a Python class: subclassed, its methods replaced on a subclass or an instance,
and every call made through the instance so a replacement is the one used."""

from tide_loom_kernel.infrastructure.api.http_client import BaseHttpClient


async def test_a_subclass_replaces_what_the_operations_call(atlas, standin_server):
    class Tagged(atlas.AtlasClient):
        @staticmethod
        def _normalize_browser_item(item):
            return {"tag": item.get("name")}

        def _build_create_payload(self, name, *args, **kwargs):
            return super()._build_create_payload(name.upper(), *args, **kwargs)

        async def _post(self, path, body=None):
            return {**await super()._post(path, body), "via": "subclass"}

    client = Tagged(standin_server.kernel_api_config(), environ={})
    assert isinstance(client, atlas.AtlasClient) and issubclass(Tagged, BaseHttpClient)
    created = await client.create_browser("n", proxy="px:1", proxy_type=1)
    assert (created["via"], created["name"], created["proxy"]) == ("subclass", "N", "socks5://px:1")
    assert (await client.list_browsers())["items"] == [{"tag": "N"}]
    assert (await client.get_browser(created["browser_id"]))["tag"] == "N"


async def test_a_mixin_ahead_of_the_client_sees_every_request(atlas, standin_server):
    seen = []

    class Recording:
        async def _request(self, method, path, body=None, *, params=None):
            seen.append((method, path))
            return await super()._request(method, path, body, params=params)

    class Client(Recording, atlas.AtlasClient):
        pass

    client = Client(standin_server.kernel_api_config(), environ={})
    known = standin_server.browser_resources.add(name="k")
    await client.get_browser(known)
    await client.update_browser(known, name="renamed")
    await client.get_env_token()
    assert seen == [
        ("GET", f"/v2/browser/{known}"),
        ("PUT", f"/v2/browser/{known}"),
        ("GET", "/v2/browser/env-token"),
    ]


async def test_the_client_keeps_no_state_of_its_own(client, standin_server):
    before = dict(vars(client))
    known = (await client.create_browser("n"))["browser_id"]
    await client.update_browser(known, proxy="")
    await client.list_browsers()
    await client.get_env_token()
    await client.delete_browser(known)
    assert vars(client) == before
