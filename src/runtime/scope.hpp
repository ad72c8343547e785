// A module namespace as a running body sees it: its globals and the builtins
// that back them.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "runtime/errors.hpp"
#include "runtime/names.hpp"

namespace quelm {
namespace py = pybind11;
}

namespace quelm::rt {

using namespace literals;

// A module namespace plus the builtins that back it. Every lookup happens at
// the moment of use, so rebinding a module attribute changes the next call.
// Holds strong references to both dicts, as a running frame does: statements
// and calls that run on a scope keep their namespace alive even when the
// module or the function it came from is dropped meanwhile.
class Scope {
public:
    Scope(PyObject* globals, PyObject* builtins) : globals_(Py_NewRef(globals)), builtins_(Py_NewRef(builtins)) {}
    ~Scope() {
        Py_DECREF(builtins_);
        Py_DECREF(globals_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Module dict, then builtins; NameError "name 'x' is not defined" otherwise.
    py::object operator[](py::handle name) const;
    // Binds a module global.
    void set(py::handle name, py::handle value) const;
    // `del name`: NameError "name 'x' is not defined" when it is not bound.
    void del(py::handle name) const;

    PyObject* globals() const { return globals_; }
    PyObject* builtins() const { return builtins_; }

private:
    PyObject* globals_;   // the module's __dict__ (owned)
    PyObject* builtins_;  // the builtins dict the globals resolve to (owned)
};

// The builtins dict a namespace resolves to, as the interpreter derives it for
// a new function: globals["__builtins__"] (a module's dict when it is a module),
// else the interpreter's builtins. Returns a new reference.
py::dict builtins_for(PyObject* globals);

}  // namespace quelm::rt
