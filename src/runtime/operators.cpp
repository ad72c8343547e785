#include "runtime/operators.hpp"

#include "runtime/errors.hpp"

namespace quelm::rt {

namespace {
bool compare(py::handle a, py::handle b, int op) { return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op))); }
}  // namespace

bool truthy(py::handle v) { return check(PyObject_IsTrue(v.ptr())) == 1; }
bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
bool less(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }

bool is_instance(py::handle v, py::handle cls) { return check(PyObject_IsInstance(v.ptr(), cls.ptr())) == 1; }

bool contains(py::handle container, py::handle item) {
    return check(PySequence_Contains(container.ptr(), item.ptr())) == 1;
}

py::object attr_of(py::handle v, py::handle name) { return steal(PyObject_GetAttr(v.ptr(), name.ptr())); }
bool has_attr(py::handle v, py::handle name) { return check(PyObject_HasAttrWithError(v.ptr(), name.ptr())) == 1; }

py::object attr_or(py::handle v, py::handle name, py::handle otherwise) {
    PyObject* found = nullptr;
    if (check(PyObject_GetOptionalAttr(v.ptr(), name.ptr(), &found)) == 0) return py::reinterpret_borrow<py::object>(otherwise);
    return py::reinterpret_steal<py::object>(found);
}

py::object item_of(py::handle v, py::handle key) { return steal(PyObject_GetItem(v.ptr(), key.ptr())); }

py::int_ len(py::handle v) {
    Py_ssize_t n = check(PyObject_Length(v.ptr()));
    return steal<py::int_>(PyLong_FromSsize_t(n));
}

py::object to_int(py::handle v) { return steal(PyNumber_Long(v.ptr())); }

py::object type_of(py::handle v) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()))); }
py::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }
py::handle bytes_type() { return reinterpret_cast<PyObject*>(&PyBytes_Type); }

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object truediv(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object power(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
py::object negative(py::handle a) { return steal(PyNumber_Negative(a.ptr())); }
py::object inplace_add(py::handle a, py::handle b) { return steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
py::object inplace_mul(py::handle a, py::handle b) { return steal(PyNumber_InPlaceMultiply(a.ptr(), b.ptr())); }

}  // namespace quelm::rt
