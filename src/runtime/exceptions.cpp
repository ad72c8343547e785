#include "runtime/exceptions.hpp"

#include "runtime/call.hpp"

namespace quelm::rt {

void raise_(py::handle exception) {
    PyObject* exc = exception.ptr();
    if (PyExceptionClass_Check(exc)) {
        PyObject* value = PyObject_CallNoArgs(exc);
        if (!value) throw_current();
        if (!PyExceptionInstance_Check(value)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R", exc,
                         Py_TYPE(value));
            Py_DECREF(value);
            throw_current();
        }
        PyErr_SetObject(exc, value);
        Py_DECREF(value);
    } else if (PyExceptionInstance_Check(exc)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw_current();
}

void raise_(py::handle X, py::handle message) { raise_(call(X, {message})); }

void raise_(py::handle X, const char* message) {
    py::object text = steal(PyUnicode_FromString(message));
    raise_(X, text);
}

bool except_matches(const PyError& caught, py::handle cls) {
    bool valid = true;
    if (PyTuple_Check(cls.ptr())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls.ptr()) && valid; ++i)
            valid = PyExceptionClass_Check(PyTuple_GET_ITEM(cls.ptr(), i));
    } else {
        valid = PyExceptionClass_Check(cls.ptr());
    }
    if (!valid) raise_(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    return caught.matches(cls);
}

}  // namespace quelm::rt
