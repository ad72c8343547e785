// The raise statement and the except clause, as the interpreter runs them.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <type_traits>

#include "runtime/errors.hpp"

namespace quelm::rt {

namespace py = pybind11;

// `raise exception`: a BaseException subclass is called without arguments
// and its instance raised, an instance is raised itself, anything else raises
// TypeError "exceptions must derive from BaseException".
[[noreturn]] void raise_(py::handle exception);

// `raise X(message)`: calls whatever `X` is with the message as its only
// argument and raises the result as `raise_(exception)` does.
[[noreturn]] void raise_(py::handle X, py::handle message);
[[noreturn]] void raise_(py::handle X, const char* message);

// The test of `except cls:` for the exception `caught`: TypeError "catching
// classes that do not inherit from BaseException is not allowed" when `cls`
// is neither an exception class nor a tuple of them.
bool except_matches(const PyError& caught, py::handle cls);

// Makes `caught` the exception being handled for the guard's lifetime (the
// inside of an `except` clause, of a `with` exit after an error, or of a
// `finally` block on its error path), and restores the previous one
// afterwards. An exception raised meanwhile gets `caught` as its __context__
// from the interpreter, with its cycle breaking.
class HandledException {
public:
    explicit HandledException(const PyError& caught) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(caught.value().ptr());
    }
    ~HandledException() {
        // A thread ended by the interpreter unwinds with no thread state.
        if (!PyThreadState_GetUnchecked()) return;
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
void while_handling(const PyError& caught, F&& body) {
    HandledException scope(caught);
    body();
}

// try:
//     return body()
// except <cls()>:
//     return handler(caught)
//
// `cls` gives the class (or tuple) to match, evaluated as the clause's
// expression is: after the error, while it is the exception being handled.
// The handler runs in that state too; an error that does not match goes on
// unchanged. `body` and `handler` return the same type (or both nothing). A
// C++ exception of the body that is not a PyError counts as the Python error
// it stands for, so the clause can match it.
template <class Body, class Class, class Handler>
auto try_except(Body&& body, Class&& cls, Handler&& handler) -> std::invoke_result_t<Body&> {
    try {
        return as_python_error(body);
    } catch (PyError& caught) {
        HandledException handling(caught);
        if (!except_matches(caught, cls())) throw;
        return handler(static_cast<const PyError&>(caught));
    }
}

// try:
//     body()
// finally:
//     cleanup()
//
// On the error path the clean-up runs while the error is the exception being
// handled, and the error goes on afterwards; an error of the clean-up
// replaces it (with it as __context__). A C++ exception of the body that is
// not a PyError counts as the Python error it stands for.
template <class Body, class Cleanup>
void try_finally(Body&& body, Cleanup&& cleanup) {
    try {
        as_python_error(body);
    } catch (PyError& caught) {
        while_handling(caught, cleanup);
        throw;
    }
    cleanup();
}

}  // namespace quelm::rt
