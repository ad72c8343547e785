// Raising Python errors from C++, and the boundary where C++ exceptions end.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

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

// Throws when the C API call that returned `result` failed (NULL or -1).
inline PyObject* check(PyObject* result) {
    if (!result) throw_current();
    return result;
}
inline int check(int result) {
    if (result < 0) throw_current();
    return result;
}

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
