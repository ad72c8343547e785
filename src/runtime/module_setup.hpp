// The module attributes every served module receives before its statements.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

namespace quelm::rt {

namespace py = pybind11;

// The namespace a module's statements run in: `module.__dict__`, which must be
// a dict (TypeError otherwise). `module` may be any object, as with the
// interpreter's own loaders.
py::dict module_namespace(PyObject* module);

// The set-up steps take the module and its namespace. Package set-up
// (__package__ ... __cached__, with __file__ and __path__): the root replaces
// its spec's loader with its own; other packages keep the finder's loader on
// their spec.
void setup_package(PyObject* module, PyObject* dict, int entry, bool replace_spec_loader);
// The namespace package: a shorter set-up and a namespace search path.
void setup_namespace(PyObject* module, PyObject* dict, int entry);
// Plain modules.
void setup_module(PyObject* module, PyObject* dict, int entry);

// Provided by the finder.
std::string module_file(int entry);
const std::string& base_directory();
PyObject* namespace_path_finder();
py::object make_bound_loader(int entry);
py::object spec_from_module(PyObject* module);

}  // namespace quelm::rt
