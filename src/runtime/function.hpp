// The one native function type behind every function of the package.
//
// A function object carries what a Python function would show to introspection
// (__name__, __qualname__, __module__, __doc__ None, __defaults__,
// __annotations__, __signature__) and binds its arguments with the
// interpreter's own rules and TypeError texts. Its body is a C++ function that
// receives the defining module's scope and the bound arguments by name.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "runtime/scope.hpp"

namespace quelm::rt {

namespace py = pybind11;

// A body: the module scope it runs in and the bound arguments, one reference
// per parameter in declaration order, then the ** dict when the function has
// one. The call owns all of them (and the function and its namespaces) until
// the body returns, so a body may use them as handles across any call into
// Python.
using Body = py::object (*)(const Scope& g, PyObject* const* args);

// A body and the number of arguments it takes.
struct BodyRef {
    Body call;
    std::size_t arity;
};

namespace detail {
template <class F>
struct BodyArity;
template <class... P>
struct BodyArity<py::object (*)(const Scope&, P...)> {
    static_assert((std::is_same_v<P, py::handle> && ...), "a body takes one py::handle per parameter");
    static constexpr std::size_t value = sizeof...(P);
};
template <auto F, std::size_t... I>
py::object invoke(const Scope& g, PyObject* const* args, std::index_sequence<I...>) {
    return F(g, py::handle(args[I])...);
}
}  // namespace detail

// body_of<f>: the body written as a C++ function with named parameters,
//     py::object f(const rt::Scope& g, py::handle data, py::handle key);
// The definition checks once that its parameter list has as many names.
template <auto F>
inline constexpr BodyRef body_of = {
    [](const Scope& g, PyObject* const* args) {
        return detail::invoke<F>(g, args, std::make_index_sequence<detail::BodyArity<decltype(F)>::value>{});
    },
    detail::BodyArity<decltype(F)>::value,
};

// One annotation: parameter name (or "return") and the expression that gives
// its value, evaluated once in the module namespace when the function is made.
using Annotation = std::pair<const char*, const char*>;

// A def statement: the header Python would show, and the body. Written as a
// namespace-scope constant beside its body and handed to `define` by the
// module's statements, in statement order.
struct FunctionDef {
    const char* name;                              // __name__ and __qualname__
    std::initializer_list<const char*> params;     // positional-or-keyword parameters
    const char* defaults = nullptr;                // expression list for the trailing defaults
    std::initializer_list<Annotation> annotations = {};
    const char* varkw = nullptr;                   // name of the **parameter, if any
    BodyRef body = {};

    // The same header with another body (a module whose function differs from
    // another module's only inside). Valid while this definition is.
    FunctionDef with_body(BodyRef other) const {
        FunctionDef def = *this;
        def.body = other;
        return def;
    }
};

// Makes a function object whose globals are the scope's module namespace
// (a def or lambda expression). SystemError when the body does not take one
// argument per parameter.
py::object make_function(const Scope& g, const FunctionDef& def);

// A def statement of a module body: makes the function and binds it in the
// module namespace under its name.
void define(const Scope& g, const FunctionDef& def);

}  // namespace quelm::rt
