// Raising Python errors from C++, and the boundary where C++ exceptions end.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <concepts>

namespace quelm::rt {

namespace py = pybind11;

// Throws the Python error that is currently set, as py::error_already_set.
[[noreturn]] void throw_current();

// Throws `type(message)`.
[[noreturn]] void fail(PyObject* type, const char* message);
[[noreturn]] void fail(PyObject* type, py::handle message);

// Throws `type(message)` as an `except` clause handling `caught` would raise it:
// the new exception's __context__ is `caught`, its __cause__ stays unset.
[[noreturn]] void fail_while_handling(const py::error_already_set& caught, py::handle type,
                                      py::handle message);

// Makes `caught` the exception being handled for the guard's lifetime (the
// inside of an `except` clause, or of a `finally` block on its error path), and
// restores the previous one afterwards. An exception raised meanwhile gets
// `caught` as its __context__ from the interpreter, with its cycle breaking.
class HandledException {
public:
    explicit HandledException(const py::error_already_set& caught)
        : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(caught.value().ptr());
    }
    ~HandledException() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

private:
    PyObject* previous_;  // the exception handled before, owned, or NULL
};

// Runs `body` with `caught` as the exception being handled.
template <class F>
void while_handling(const py::error_already_set& caught, F&& body) {
    HandledException scope(caught);
    body();
}

// Throws when the C API call that returned `result` failed (NULL or -1).
// The integer overloads take exactly what the calls return, an int status or
// a Py_ssize_t size, and hand it back unchanged; any other integer type does
// not compile, so a size never passes through a narrower type here.
inline PyObject* check(PyObject* result) {
    if (!result) throw_current();
    return result;
}
inline int check(int result) {
    if (result < 0) throw_current();
    return result;
}
inline Py_ssize_t check(Py_ssize_t result) {
    if (result < 0) throw_current();
    return result;
}
template <std::integral T>
T check(T result) = delete;

// Runs `body`; any C++ exception it throws becomes the set Python error.
// Returns false when an error is set.
template <class F>
bool guarded(F&& body) noexcept;

// Converts the in-flight C++ exception into a set Python error. Must be called
// from inside a catch block.
void set_error_from_exception() noexcept;

template <class F>
bool guarded(F&& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        set_error_from_exception();
        return false;
    }
}

}  // namespace quelm::rt
