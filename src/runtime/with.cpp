#include "runtime/with.hpp"

#include "runtime/exceptions.hpp"
#include "runtime/interp_private.hpp"
#include "runtime/operators.hpp"

namespace quelm::rt {

py::object context_method(py::handle manager, py::handle name, const char* suffix) {
    PyTypeObject* type = Py_TYPE(manager.ptr());
    py::object descriptor = py::reinterpret_borrow<py::object>(interp::lookup_special(type, name.ptr()));
    if (!descriptor) {
        if (PyErr_Occurred()) throw_current();
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                     type->tp_name, suffix);
        throw_current();
    }
    descrgetfunc get = Py_TYPE(descriptor.ptr())->tp_descr_get;
    if (!get) return descriptor;
    return steal(get(descriptor.ptr(), manager.ptr(), reinterpret_cast<PyObject*>(type)));
}

bool exit_after_error(py::handle exit, const PyError& caught) {
    HandledException scope(caught);
    py::handle value = caught.value();
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
    py::object traceback = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
    if (!traceback) traceback = py::none();
    py::object suppress = call(exit, {type, value, traceback});
    return truthy(suppress);
}

py::handle use_local(const py::object& value, const char* name) {
    if (!value) {
        PyErr_Format(PyExc_UnboundLocalError,
                     "cannot access local variable '%s' where it is not associated with a value", name);
        throw_current();
    }
    return value;
}

}  // namespace quelm::rt
