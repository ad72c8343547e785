// Calls with the interpreter's vectorcall protocol: positional arguments, and
// keywords as (interned name, value).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "runtime/errors.hpp"

namespace quelm::rt {

namespace py = pybind11;

using Keyword = std::pair<py::handle, py::handle>;

py::object call(py::handle callable, std::initializer_list<py::handle> args = {});
py::object call_kw(py::handle callable, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword> keywords);
// callable(*args, **mapping): the keyword dict is built by the interpreter's
// own merge, with its errors ("<func>() argument after ** must be a mapping,
// not <type>", "<func>() got multiple values for keyword argument '<key>'").
py::object call_star_kw(py::handle callable, py::handle args_tuple, py::handle mapping);
// obj.name(args...)
py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args = {});

}  // namespace quelm::rt
