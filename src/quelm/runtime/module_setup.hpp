// The module attributes every served module receives before its statements.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

namespace quelm::rt {

namespace py = pybind11;

// Package set-up (__package__ ... __cached__, with __file__ and __path__).
// The root replaces its spec's loader with its own; other packages keep the
// finder's loader on their spec.
void setup_package(PyObject* module, int entry, bool replace_spec_loader);
// The namespace package: a shorter set-up and a namespace search path.
void setup_namespace(PyObject* module, int entry);
// Plain modules.
void setup_module(PyObject* module, int entry);

// Provided by the finder.
std::string module_file(int entry);
const std::string& base_directory();
PyObject* namespace_path_finder();
py::object make_bound_loader(int entry);
py::object spec_from_module(PyObject* module);

}  // namespace quelm::rt
