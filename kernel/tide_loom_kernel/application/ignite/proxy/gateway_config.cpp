// Reading the server's gateway configuration.
#include "proxy/gateway_config.hpp"

namespace ignite {

py::object gateway_config_value(const py::object& answer, const char* snake_key,
                                const char* camel_key) {
    py::object value = answer.attr("get")(snake_key);
    // A falsy snake value such as "" or 0 falls through, so {"proxy_port": 0, "proxyPort": 8080}
    // yields 8080.
    if (loom::truthy(value)) {
        return value;
    }
    return answer.attr("get")(camel_key);
}

}  // namespace ignite
