// Browser names are unique among the browsers one listing shows together.
#include "fleet.hpp"

namespace fleet {

void require_name_free(const loom::Scope& g, py::handle registry, py::handle name,
                       py::handle own_id) {
    py::object browsers =
        registry.attr("list_browsers")("api_key_hash"_a = g["_current_api_key_hash"]());
    for (py::handle browser : browsers) {
        py::object other_id = g.attr(browser, "id");
        if (g.attr(browser, "name").equal(name) && other_id.not_equal(own_id)) {
            loom::raise(g["RegistryDuplicateBrowserNameError"](
                py::str("A browser named \"{}\" already exists (id={}). Choose a different name.")
                    .format(name, other_id)));
        }
    }
    // A rename the registry would refuse must not reach the server first.
    py::object refuse_taken = g.attr_or(registry, "refuse_taken_name", py::none());
    if (!refuse_taken.is_none()) {
        refuse_taken(name, "browser_id"_a = own_id,
                     "api_key_hash"_a = g["_current_api_key_hash"]());
    }
}

}  // namespace fleet
