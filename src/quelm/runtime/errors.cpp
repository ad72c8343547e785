/*
 * Moves errors between Python's error indicator and C++ exceptions. The raising functions prepare
 * a Python exception and leave through throw_current, which takes it out of the indicator and
 * throws it. At the boundary back to C, set_error_from_exception turns the exception in flight
 * into the pending Python error again.
 */
#include "runtime/errors.hpp"

#include <exception>
#include <new>

namespace quelm::rt {

void throw_current() {
    // A call can fail without setting an error; the SystemError ensures there is an exception to
    // take.
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "quelm: error return without exception set");
    throw PyError(PyErr_GetRaisedException());
}

void raise(py::handle exception) {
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

void fail(py::handle X, py::handle message) {
    PyObject* args[] = {message.ptr()};
    PyObject* made = PyObject_Vectorcall(X.ptr(), args, 1, nullptr);
    if (!made) throw_current();
    // Owning the new exception here releases the reference when raise throws.
    py::object owned = py::reinterpret_steal<py::object>(made);
    raise(owned);
}

void fail(py::handle X, const char* message) {
    py::object text = py::reinterpret_steal<py::object>(check(PyUnicode_FromString(message)));
    fail(X, text);
}

bool except_matches(const PyError& caught, py::handle cls) {
    // The classes are checked before matching, as an except clause does. An empty tuple passes and
    // matches nothing.
    bool valid = true;
    if (PyTuple_Check(cls.ptr())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls.ptr()) && valid; ++i)
            valid = PyExceptionClass_Check(PyTuple_GET_ITEM(cls.ptr(), i));
    } else {
        valid = PyExceptionClass_Check(cls.ptr());
    }
    if (!valid) fail(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    return caught.matches(cls);
}

namespace detail {

void set_error_from_exception() {
    // Rethrowing recovers the type. The std::exception clause must stay last, since it would also
    // catch the types above it.
    try {
        throw;
    } catch (py::error_already_set& e) {
        // Already captured (and probed) by pybind11; set again as it holds it.
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
}

}  // namespace detail

}  // namespace quelm::rt
