// Building and changing lists, sets, dicts and slices as Python statements
// do: list(x), set(), s.add(x), l.sort(), x[key] = value, x[start:stop].
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace quelm::rt {

namespace py = pybind11;

py::list list_of(py::handle iterable);                              // list(iterable)
py::object new_set();                                                // set()
void set_add(py::handle set, py::handle item);                       // set.add(item), for an exact set
void sort(py::handle list);                                          // list.sort(), for an exact list
void set_item(py::handle target, py::handle key, py::handle value);  // target[key] = value
py::object slice(py::handle start, py::handle stop);                 // the slice start:stop (None for a blank)
py::object slice_of(py::handle v, py::handle start, py::handle stop);  // v[start:stop]

}  // namespace quelm::rt
