/*
 * Moves errors across the language boundary in both directions: the throwing helpers set a Python
 * error and raise it as py::error_already_set, and set_error_from_exception turns the C++
 * exception in flight back into a set Python error.
 */
#include "runtime/errors.hpp"

#include <exception>
#include <new>

namespace quelm::rt {

void throw_current() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "quelm: error return without exception set");
    throw py::error_already_set();
}

void fail(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

void fail(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void fail_while_handling(const py::error_already_set& caught, py::handle type,
                         py::handle message) {
    while_handling(caught, [&] { PyErr_SetObject(type.ptr(), message.ptr()); });
    throw py::error_already_set();
}

void set_error_from_exception() noexcept {
    try {
        // Rethrowing lets the handlers sort the exception by type. The pybind11 types come before
        // std::exception so that their Python type is kept.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "quelm: unknown C++ exception");
    }
}

}  // namespace quelm::rt
