// Whether a value owns everything it holds, as a coroutine parameter must: the frame runs after
// its caller's frame may be gone, so a parameter holding a pointer, a reference or a view reads
// freed memory. Decided by what is allowed, never by what is known to borrow:
//
//   - a Python object: py::object and the pybind11 types derived from it, a loom::Local (a
//     loom::StateRef) and the toolkit's other owning handles (loom::Scope, and a loom::Coro or
//     loom::Gen, which owns its frame; the body handed to loom::async_with, which that frame
//     awaits);
//   - a number, an enum, or a pointer to a function (module code is never unloaded);
//   - std::string (any std::basic_string);
//   - a standard container, optional, pair, tuple, variant or array of such values;
//   - an aggregate (a struct without constructors) whose fields and bases are all such,
//     recursively; a C array of such values is one too.
//
// Anything else is not: a pointer (const char* included), a reference, a view (std::string_view,
// std::span), a class with constructors whose fields the compiler cannot show, a struct holding
// a reference (its assignment is deleted, so a struct with a const field is refused as well), a
// smart pointer, a std::function.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <deque>
#include <forward_list>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "loom/local.hpp"

namespace loom {
class Coro;
class Gen;
}  // namespace loom

namespace loom::detail {

template <class Body>
struct AwaitedBody;  // loom/coro.hpp

template <class T>
struct owns_what_it_holds;
template <class T>
inline constexpr bool owning_value = owns_what_it_holds<std::remove_cv_t<T>>::value;
template <class... T>
struct all_owning : std::bool_constant<(owning_value<T> && ...)> {};

// An aggregate's fields are not listed anywhere the compiler can be asked, but its braced
// initialiser reaches each of them: a probe that converts to any type fills as many places as
// there are fields and bases (a C array's elements fill a place each), and a probe whose
// conversion to anything but an owning value is deleted fills them all only when every one owns
// what it holds. Being a conversion to every type, it never leaves a nested aggregate to be
// filled field by field, where the fields after it would be left out. A reference field converts
// from the probe too, but deletes the struct's assignment, which tells it.
struct AnyField {
    template <class U>
    operator U() const;
};
struct OwningField {
    template <class U>
        requires owning_value<U>
    operator U() const;
    template <class U>
        requires(!owning_value<U>)
    operator U() const = delete;
};
template <class Field>
constexpr Field field_probe(std::size_t) noexcept;
template <class T, class Field, std::size_t... I>
constexpr bool fills_places(std::index_sequence<I...>) {
    return requires { T{field_probe<Field>(I)...}; };
}
// The places of T's braced initialiser; up to `most` fields are read.
template <class T, std::size_t most = 32>
constexpr std::size_t initialiser_places() {
    if constexpr (most == 0 || fills_places<T, AnyField>(std::make_index_sequence<most>{})) {
        return most;
    } else {
        return initialiser_places<T, most - 1>();
    }
}
template <class T>
constexpr bool aggregate_of_owning_fields() {
    if constexpr (!std::is_aggregate_v<T> || std::is_union_v<T> || !std::is_move_assignable_v<T>) {
        return false;
    } else if constexpr (std::is_empty_v<T>) {
        return true;
    } else {
        constexpr std::size_t places = initialiser_places<T>();
        return places > 0 && fills_places<T, OwningField>(std::make_index_sequence<places>{});
    }
}

template <class T>
constexpr bool owns_by_kind() {
    if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return true;
    } else if constexpr (std::is_pointer_v<T>) {
        return std::is_function_v<std::remove_pointer_t<T>>;
    } else if constexpr (!std::is_class_v<T> || !requires { sizeof(T); }) {
        return false;  // a pointer, a reference, a function, an incomplete class
    } else if constexpr (std::is_base_of_v<py::object, T> || std::is_base_of_v<LocalLink, T>) {
        return true;
    } else if constexpr (std::is_base_of_v<py::handle, T>) {
        return false;  // a borrowed handle
    } else {
        return aggregate_of_owning_fields<T>();
    }
}
template <class T>
struct owns_what_it_holds : std::bool_constant<owns_by_kind<T>()> {};
template <class T, std::size_t N>
struct owns_what_it_holds<T[N]> : all_owning<T> {};

template <class C, class Traits, class A>
struct owns_what_it_holds<std::basic_string<C, Traits, A>> : std::true_type {};
template <class T, class A>
struct owns_what_it_holds<std::vector<T, A>> : all_owning<T> {};
template <class T, class A>
struct owns_what_it_holds<std::deque<T, A>> : all_owning<T> {};
template <class T, class A>
struct owns_what_it_holds<std::list<T, A>> : all_owning<T> {};
template <class T, class A>
struct owns_what_it_holds<std::forward_list<T, A>> : all_owning<T> {};
template <class K, class C, class A>
struct owns_what_it_holds<std::set<K, C, A>> : all_owning<K> {};
template <class K, class C, class A>
struct owns_what_it_holds<std::multiset<K, C, A>> : all_owning<K> {};
template <class K, class H, class E, class A>
struct owns_what_it_holds<std::unordered_set<K, H, E, A>> : all_owning<K> {};
template <class K, class H, class E, class A>
struct owns_what_it_holds<std::unordered_multiset<K, H, E, A>> : all_owning<K> {};
template <class K, class V, class C, class A>
struct owns_what_it_holds<std::map<K, V, C, A>> : all_owning<K, V> {};
template <class K, class V, class C, class A>
struct owns_what_it_holds<std::multimap<K, V, C, A>> : all_owning<K, V> {};
template <class K, class V, class H, class E, class A>
struct owns_what_it_holds<std::unordered_map<K, V, H, E, A>> : all_owning<K, V> {};
template <class K, class V, class H, class E, class A>
struct owns_what_it_holds<std::unordered_multimap<K, V, H, E, A>> : all_owning<K, V> {};
template <class T>
struct owns_what_it_holds<std::optional<T>> : all_owning<T> {};
template <class A, class B>
struct owns_what_it_holds<std::pair<A, B>> : all_owning<A, B> {};
template <class... T>
struct owns_what_it_holds<std::tuple<T...>> : all_owning<T...> {};
template <class... T>
struct owns_what_it_holds<std::variant<T...>> : all_owning<T...> {};
template <class T, std::size_t N>
struct owns_what_it_holds<std::array<T, N>> : all_owning<T> {};
template <>
struct owns_what_it_holds<std::monostate> : std::true_type {};
template <>
struct owns_what_it_holds<Coro> : std::true_type {};
template <>
struct owns_what_it_holds<Gen> : std::true_type {};
// The body of an awaited async_with: the frame that its references name waits for it.
template <class Body>
struct owns_what_it_holds<AwaitedBody<Body>> : std::true_type {};

}  // namespace loom::detail
