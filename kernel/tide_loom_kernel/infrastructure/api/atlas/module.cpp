// Module body of tide_loom_kernel.infrastructure.api.atlas: host imports, then the client class
// with its methods in definition order.
#include "atlas.hpp"

namespace atlas {
namespace {

constexpr const char* kDoc =
    "AtlasClient \u2014 create, update, delete, list, refresh-fingerprint.";

void body(loom::Module& m) {
    m.bind("__doc__", py::str(kDoc));
    m.imports({
        {.module = "math"},
        {.module = "typing", .names = {"Any"}},
        {.module = "tide_loom_kernel.infrastructure.api.http_client", .names = {"BaseHttpClient"}},
    });
    m.define_class(
        {.name = kClient, .bases = {m.scope()["BaseHttpClient"]}},
        {"_build_create_payload", "_add_parsed_proxy_fields", "_build_update_payload",
         "_build_delete_payload", "_build_list_payload", "_build_refresh_fingerprint_payload",
         "_normalize_browser_item", "create_browser", "update_browser", "delete_browser",
         "get_browser", "list_browsers", "refresh_fingerprint", "get_env_token"});
}

}  // namespace
}  // namespace atlas

LOOM_MODULE(atlas, "kernel/tide_loom_kernel/infrastructure/api/atlas/module.cpp", atlas::body)
