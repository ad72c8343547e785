// quelm.curve.mos_utils: the bodies of the module's functions and the small
// set of interpreter operations they are written in.
#pragma once

#include "runtime/function.hpp"
#include "runtime/unpack.hpp"

namespace quelm::curve::mos_utils {

namespace py = pybind11;

// ---- Arithmetic through the interpreter's number protocol, so that every
// step gives exactly what the same Python operator gives. ----
inline py::object steal(PyObject* result) { return py::reinterpret_steal<py::object>(rt::check(result)); }
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object power(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
inline py::object negative(py::handle a) { return steal(PyNumber_Negative(a.ptr())); }
inline py::object inplace_add(py::handle a, py::handle b) { return steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
inline py::object inplace_mul(py::handle a, py::handle b) { return steal(PyNumber_InPlaceMultiply(a.ptr(), b.ptr())); }
// int(v), as the built-in does it.
inline py::object to_int(py::handle v) { return steal(PyNumber_Long(v.ptr())); }
// a < b, a > b by the interpreter's comparison and truth test.
inline bool less(py::handle a, py::handle b) { return rt::truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT))); }
inline bool greater(py::handle a, py::handle b) { return rt::truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT))); }

using rt::iterate;
using rt::next_item;

// ---- Configuration table (config.cpp). ----
// Builds _DEVICE_CONFIG, depth first, every list, dict and array a new object.
py::object build_device_config(const rt::Scope& g);

// ---- Function bodies. ----
py::object smoothstep(const rt::Scope& g, const rt::Args& a);                 // blend.cpp
py::object predict_from_submodels(const rt::Scope& g, const rt::Args& a);     // blend.cpp
py::object predict_single_curve(const rt::Scope& g, const rt::Args& a);       // single_curve.cpp
py::object predict_curves_for_inputs(const rt::Scope& g, const rt::Args& a);  // assembly.cpp

}  // namespace quelm::curve::mos_utils
