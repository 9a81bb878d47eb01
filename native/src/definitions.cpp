// Definitions registered beside their implementations, placed by the module body by name.
#include "loom/definitions.hpp"

#include <algorithm>
#include <cstring>

#include "loom/runtime.hpp"

namespace loom::detail {
namespace {

// A function-local static, so registrations built by static constructors in other files find the
// vector already made, whatever their order.
std::vector<const Registration*>& table() {
    static std::vector<const Registration*> all;
    return all;
}

// Two null names count as equal, so a binding, whose owner is null, matches a lookup with a null
// owner.
bool same(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return std::strcmp(a, b) == 0;
}

// The placed list lives in the module function's state and is shared by place and
// check_all_placed.
std::vector<const void*>& placed_in(const Scope& scope) {
    return as_function(scope.function().ptr())->state->placed;
}

[[noreturn]] void fail(const char* format, const Registration& r) {
    // The format takes owner, a dot and name; with no owner both are empty, so only the name
    // shows.
    PyErr_Format(PyExc_RuntimeError, format, r.owner ? r.owner : "", r.owner ? "." : "", r.name);
    throw py::error_already_set();
}

}  // namespace

Registration::Registration(const char* owner, const char* name, DefinitionKind kind,
                           Declare declare, ImplInfo impl, unsigned line)
    : owner(owner), name(name), kind(kind), line(line), declare(declare), impl(impl) {
    table().push_back(this);
}

Registration::Registration(const char* name, Bind bind, unsigned line)
    : owner(nullptr), name(name), kind(DefinitionKind::binding), line(line), bind(bind) {
    table().push_back(this);
}

const std::vector<const Registration*>& registrations() {
    return table();
}

// Registrations are searched in construction order and the first one matching both owner and name
// is taken.
const Registration& place(const Scope& scope, const char* owner, const char* name) {
    for (const Registration* r : table()) {
        if (!same(r->owner, owner) || !same(r->name, name)) {
            continue;
        }
        auto& placed = placed_in(scope);
        // Placing the same registration a second time in one module body is an error.
        if (std::find(placed.begin(), placed.end(), r) != placed.end()) {
            fail("the module body places %s%s%s twice", *r);
        }
        placed.push_back(r);
        return *r;
    }
    PyErr_Format(PyExc_RuntimeError, "no definition of %s%s%s is registered in this module",
                 owner ? owner : "", owner ? "." : "", name);
    throw py::error_already_set();
}

// The first registration never placed raises; only when all were placed is the list cleared, so
// the next run of the module body starts empty.
void check_all_placed(const Scope& scope) {
    auto& placed = placed_in(scope);
    for (const Registration* r : table()) {
        if (std::find(placed.begin(), placed.end(), r) == placed.end()) {
            fail("%s%s%s is defined but the module body never places it", *r);
        }
    }
    placed.clear();
}

}  // namespace loom::detail
