// Python operators and the built-ins that stand for them (bool, ==, !=, <, >,
// in, isinstance, getattr, [], len, int and the arithmetic operators), each
// with the interpreter's semantics and errors.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace quelm::rt {

namespace py = pybind11;

// x = v: a new reference to v, for a name that a body binds to an argument
// or another name.
inline py::object ref(py::handle v) { return py::reinterpret_borrow<py::object>(v); }

bool truthy(py::handle v);                             // bool(v)
inline bool is(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }  // a is b
bool eq(py::handle a, py::handle b);                   // bool(a == b), no identity shortcut
bool ne(py::handle a, py::handle b);                   // bool(a != b)
bool less(py::handle a, py::handle b);                 // bool(a < b)
bool greater(py::handle a, py::handle b);              // bool(a > b)
bool is_instance(py::handle v, py::handle cls);        // isinstance(v, cls)
bool contains(py::handle container, py::handle item);  // item in container
py::object attr_of(py::handle v, py::handle name);     // v.name
bool has_attr(py::handle v, py::handle name);          // hasattr(v, name)
py::object attr_or(py::handle v, py::handle name, py::handle otherwise);  // getattr(v, name, otherwise)
py::object item_of(py::handle v, py::handle key);      // v[key]
py::int_ len(py::handle v);                            // len(v): the whole Py_ssize_t size
py::object to_int(py::handle v);                       // int(v)
py::object type_of(py::handle v);                      // type(v)
py::handle str_type();                                 // str, the built-in class
py::handle bytes_type();                               // bytes, the built-in class

// The number protocol, operand order as written.
py::object add(py::handle a, py::handle b);           // a + b
py::object sub(py::handle a, py::handle b);           // a - b
py::object mul(py::handle a, py::handle b);           // a * b
py::object truediv(py::handle a, py::handle b);       // a / b
py::object power(py::handle a, py::handle b);         // a ** b
py::object negative(py::handle a);                    // -a
py::object inplace_add(py::handle a, py::handle b);   // a += b (the result to bind)
py::object inplace_mul(py::handle a, py::handle b);   // a *= b (the result to bind)

}  // namespace quelm::rt
