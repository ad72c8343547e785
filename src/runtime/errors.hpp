// How a Python error travels through C++, and the boundary where C++
// exceptions end.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <concepts>
#include <exception>

namespace quelm::rt {

namespace py = pybind11;

// A raised Python exception on its way through C++. It owns the exception
// object as the interpreter raised it (taken out of the interpreter, so no
// error is set while it travels) and touches nothing of it on the way: no
// normalisation, no attribute reads. The boundary sets it again, unchanged.
//
// A thread that the interpreter ends during finalisation unwinds through C++
// with no thread state; an error dropped then is leaked, not released.
class PyError {
public:
    // Takes ownership of `exception`, a raised exception instance.
    explicit PyError(PyObject* exception) noexcept : exception_(exception) {}
    PyError(const PyError& other) noexcept : exception_(Py_XNewRef(other.exception_)) {}
    PyError& operator=(const PyError&) = delete;
    ~PyError() {
        if (exception_ && PyThreadState_GetUnchecked()) Py_DECREF(exception_);
    }

    // True when the exception is an instance of `type_or_tuple` (a class or a
    // tuple of classes), the test of an `except` clause.
    bool matches(py::handle type_or_tuple) const {
        return PyErr_GivenExceptionMatches(exception_, type_or_tuple.ptr()) != 0;
    }
    // The exception instance (borrowed).
    py::handle value() const { return exception_; }
    // Makes it the set error again; the object no longer owns it.
    void restore() noexcept {
        PyErr_SetRaisedException(exception_);
        exception_ = nullptr;
    }

private:
    PyObject* exception_;  // owned
};

// Throws the Python error that is currently set, as a PyError.
[[noreturn]] void throw_current();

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

// The new reference that a C API call returned, as an owning object (of type
// T when the call's result is known to be one); throws when the call failed.
template <class T = py::object>
T steal(PyObject* result) {
    return py::reinterpret_steal<T>(check(result));
}

namespace detail {
// Sets the Python error that a caught C++ exception stands for. Must be
// called from inside a `catch (std::exception&)` block.
void set_error_from_exception();
}  // namespace detail

// Runs `body`; a C++ exception it throws that is not a PyError (a pybind11
// error, an allocation failure) is thrown on as the PyError it stands for.
// Only PyError and the standard exceptions (pybind11's errors among them) are
// caught, never `...`: the forced unwind of a thread that the interpreter ends
// is neither, and passes through.
template <class F>
decltype(auto) as_python_error(F&& body) {
    try {
        return body();
    } catch (std::exception&) {
        detail::set_error_from_exception();
    }
    throw_current();
}

// Runs `body`; any error it throws becomes the set Python error. Returns
// false when an error is set. Not noexcept: the forced unwind of a thread
// that the interpreter ends during finalisation passes through untouched.
template <class F>
bool guarded(F&& body) {
    try {
        body();
        return true;
    } catch (PyError& e) {
        e.restore();
    } catch (std::exception&) {
        detail::set_error_from_exception();
    }
    return false;
}

}  // namespace quelm::rt
