// Standard modules that the package reaches directly rather than through a
// module namespace.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "runtime/errors.hpp"
#include "runtime/names.hpp"

namespace quelm::rt {

// Like a module-level `import os`: the module is imported once, at the first
// request, and the module object kept for the life of the process; attributes
// are still looked up on it at each use. Later calls import nothing, so they
// work while the import system itself is half-way through importing that
// module afresh (it was taken out of sys.modules). Borrowed, or NULL with the
// error set when the first import fails (the next request tries again).
template <Literal Name>
PyObject* find_std_module() {
    // Not a static initialiser: the import may release the interpreter lock,
    // and another thread must be able to run this meanwhile.
    static PyObject* module = nullptr;
    if (!module) module = PyImport_ImportModule(Name.text);
    return module;
}

// The same, throwing the import's error.
template <Literal Name>
py::handle std_module() {
    return check(find_std_module<Name>());
}

}  // namespace quelm::rt
