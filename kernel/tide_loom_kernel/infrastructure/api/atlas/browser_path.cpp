// Paths of single browsers below the server's browser collection.
#include "atlas.hpp"

namespace atlas {

py::str browser_path(const loom::Scope& g, const py::object& browser_id, const char* suffix) {
    py::str text = browser_id.is_none() ? py::str("") : loom::format_default(browser_id);
    // An empty id would address the collection itself ("/v2/browser/" or a double slash).
    if (loom::text_length(text) == 0) {
        loom::raise(g["ValueError"](
            py::str("browser_id must be the non-empty id of a browser on the server, not {!r}")
                .format(browser_id)));
    }
    // The collection's other resource shares the id's place in the path.
    if (text.equal(py::str(kEnvTokenSegment))) {
        loom::raise(g["ValueError"](
            py::str("browser_id {!r} names the server's environment-token resource, not a "
                    "browser; give the id of a browser on the server")
                .format(browser_id)));
    }
    // One segment whatever the id holds: a "/", "?" or "#" in it never reaches another resource.
    py::object segment = g.import_from("urllib.parse", "quote")(text, "safe"_a = "");
    return py::str("{}/{}{}").format(kBrowsersPath, segment, suffix);
}

}  // namespace atlas
