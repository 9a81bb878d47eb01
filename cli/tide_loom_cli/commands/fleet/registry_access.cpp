// Opening the local browser registry, with its one-time migration.
#include "fleet.hpp"

namespace fleet {
namespace {

LOOM_DEF("_get_registry", not_built_body<0>, .returns = "Registry",
         .doc = "Get a Registry instance, running migration on first access.");

}  // namespace
}  // namespace fleet
