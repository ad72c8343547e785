// The one native function type behind every function of the package.
//
// A function object carries what a Python function would show to introspection
// (__name__, __qualname__, __module__, __doc__ None, __defaults__,
// __annotations__, __signature__) and binds its arguments with the
// interpreter's own rules and TypeError texts. Its body is a C++ function that
// receives the bound arguments and the defining module's globals.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "runtime/scope.hpp"

namespace quelm::rt {

namespace py = pybind11;

// Bound arguments: one reference per parameter, in declaration order, then the
// var-keyword dict when the function has one. The call owns all of them (and
// the function and its namespaces) until the body returns, so a body may use
// them as handles across any call into Python.
class Args {
public:
    Args(PyObject* const* slots, PyObject* varkw) : slots_(slots), varkw_(varkw) {}
    py::handle operator[](size_t i) const { return slots_[i]; }
    py::handle varkw() const { return varkw_; }

private:
    PyObject* const* slots_;
    PyObject* varkw_;
};

using Body = py::object (*)(const Scope& g, const Args& a);

// One annotation: parameter name (or "return") and the expression that gives
// its value, evaluated once in the module namespace when the function is made.
using Annotation = std::pair<const char*, const char*>;

struct FunctionDef {
    const char* name;                              // __name__ and __qualname__
    std::initializer_list<const char*> params;     // positional-or-keyword parameters
    const char* defaults = nullptr;                // expression list for the trailing defaults
    std::initializer_list<Annotation> annotations = {};
    const char* varkw = nullptr;                   // name of the **parameter, if any
    Body body = nullptr;
};

// Makes a function object whose globals are `globals` (a module's __dict__).
py::object make_function(py::handle globals, const FunctionDef& def);

// Makes the function and binds it in `globals` under its name.
void define(const Scope& g, const FunctionDef& def);

// Evaluates a Python expression in a module namespace (import-time constants).
py::object eval_in(py::handle globals, const char* expression);

// Registers the function type with the interpreter; called once at start-up.
bool ready_function_type();

}  // namespace quelm::rt
