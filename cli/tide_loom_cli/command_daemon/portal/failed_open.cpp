// The failed open in the session registry, once the open has got far enough to name it.
#include "portal.hpp"

namespace portal {
namespace {

// Marks the session's open failed in the registry, passing the browser type, id and url read from
// the parsed open parameters along with the error text.
void record_open_failed(loom::Scope g, py::object registry, py::object session_name,
                        py::object browser_key, py::object open_params, py::object error) {
    // Nothing is recorded while the session name is empty or the key or parsed parameters are
    // still None.
    if (!loom::truthy(session_name) || browser_key.is_none() || open_params.is_none()) {
        return;
    }
    // A falsy registry, such as None, makes a new SessionRegistry handle just for this mark.
    py::object sessions = loom::truthy(registry) ? registry : g["SessionRegistry"]();
    sessions.attr("mark_open_failed")("session_name"_a = session_name,
                                      "browser_key"_a = browser_key,
                                      "browser_type"_a = open_params.attr("browser_type"),
                                      "browser_id"_a = open_params.attr("browser_id"),
                                      "url"_a = open_params.attr("url"), "error"_a = error);
}
LOOM_DEF("_record_open_failed", record_open_failed,
         .params = {loom::kw("registry").ann("SessionRegistry | None"),
                    loom::kw("session_name").ann("str"), loom::kw("browser_key").ann("str | None"),
                    loom::kw("open_params").ann("OpenParams | None"), loom::kw("error").ann("str")},
         .returns = "None");

}  // namespace
}  // namespace portal
