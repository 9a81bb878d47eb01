// The kernel's client of the server's browser resources. Each source file registers its
// methods beside their implementations; module.cpp places them in the class's order.
#pragma once

#include <vector>

#include "loom/loom.hpp"

namespace atlas {
namespace py = pybind11;
using namespace pybind11::literals;

// The class every method here belongs to.
inline constexpr const char* kClient = "AtlasClient";
// The server's browser collection.
inline constexpr const char* kBrowsersPath = "/v2/browser";
// The collection's environment-token resource, a sibling of the browsers in the path.
inline constexpr const char* kEnvTokenSegment = "env-token";

// "/v2/browser/<id><suffix>" with the id as one escaped segment; ValueError for a None or empty
// id, or one that names the environment-token resource.
py::str browser_path(const loom::Scope& g, const py::object& browser_id, const char* suffix = "");

// urlparse of a proxy URL, read as the start reads it (stripped, socks5 when it names no
// scheme); ValueError when a non-empty value names no host. Empty text is parsed as it is.
py::object parse_proxy_url(const loom::Scope& g, const py::object& proxy);

// The parameters of a new browser, as `create_browser` and its payload builder both take them
// (after `self`).
std::vector<loom::Param> new_browser_parameters();

}  // namespace atlas
