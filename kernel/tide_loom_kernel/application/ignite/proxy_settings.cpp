// The normalised proxy choice of one start.
#include "ignite.hpp"

namespace ignite {

void def_proxy_launch_settings(loom::Module& m) {
    py::object settings =
        loom::new_class(m, {.name = "_ProxyLaunchSettings"}, [](loom::ClassBody& c) {
            c.field("proxy_type", "int | None");
            c.field("custom_proxy_url", "str | None");
            c.field("proxy_region", "str | None");
            c.field("static_proxy_id", "int | None");
            c.field("custom_proxy", "StartConfigCustomProxy | None");
        });
    m.bind("_ProxyLaunchSettings", loom::dataclass(settings, {.frozen = true, .slots = true}));
}

}  // namespace ignite
