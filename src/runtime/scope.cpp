#include "runtime/scope.hpp"

namespace quelm::rt {

namespace {
[[noreturn]] void name_error(py::handle name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    // Lets the interpreter add its "Did you mean" hint, as for Python code.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject_SetAttrString(exc, "name", name.ptr());
    PyErr_SetRaisedException(exc);
    throw_current();
}
}  // namespace

py::object Scope::operator[](py::handle name) const {
    PyObject* value = nullptr;
    if (check(PyDict_GetItemRef(globals_, name.ptr(), &value)) == 0 &&
        check(PyDict_GetItemRef(builtins_, name.ptr(), &value)) == 0)
        name_error(name);
    return py::reinterpret_steal<py::object>(value);
}

void Scope::del(py::handle name) const {
    if (PyDict_DelItem(globals_, name.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_current();
    PyErr_Clear();
    name_error(name);
}

void Scope::set(py::handle name, py::handle value) const {
    check(PyDict_SetItem(globals_, name.ptr(), value.ptr()));
}

py::dict builtins_for(PyObject* globals) {
    PyObject* b = nullptr;
    if (check(PyDict_GetItemRef(globals, "__builtins__"_id.ptr(), &b)) == 1) {
        py::object owned = py::reinterpret_steal<py::object>(b);
        if (PyModule_Check(b)) return py::reinterpret_borrow<py::dict>(PyModule_GetDict(b));
        if (PyDict_Check(b)) return py::reinterpret_borrow<py::dict>(b);
    }
    return py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
}

}  // namespace quelm::rt
