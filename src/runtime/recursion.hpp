// One level of the interpreter's recursion limit per call of a package
// function, as a Python-to-Python call takes one.
#pragma once

#include <Python.h>

#include "runtime/errors.hpp"

namespace quelm::rt {

// True when the calling thread's C stack is within its last reserve (a
// quarter of the stack, at most 1 MiB). The recursion budgets count calls, not
// bytes: a body with large frames, re-entered through slots that the
// interpreter does not count (an attribute hook, say), can run out of stack
// well before the C budget is spent.
bool stack_nearly_exhausted();

// Takes one level of the thread's Python recursion budget
// (sys.getrecursionlimit()) for the guard's lifetime, and one level of the C
// recursion budget, since every such call is a C stack frame too: a chain of
// package calls with no Python frame between them (through functools.partial,
// say) then ends in RecursionError instead of running off the C stack. The
// Python check is the interpreter's own: "maximum recursion depth exceeded",
// with the same headroom while a RecursionError is being handled. A call made
// when the C stack is nearly used up raises the same error.
class RecursionLevel {
public:
    RecursionLevel() : tstate_(PyThreadState_GetUnchecked()) {
        if (tstate_->py_recursion_remaining-- <= 0 && python_limit_reached()) {
            ++tstate_->py_recursion_remaining;
            throw_current();
        }
        // Out of stack: the interpreter's error for a recursion too deep,
        // raised while there is still room to raise and report it.
        if (stack_nearly_exhausted()) {
            ++tstate_->py_recursion_remaining;
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            throw_current();
        }
        // The C budget's usual case inline; when it is spent, the
        // interpreter's own check decides (and raises).
        if (tstate_->c_recursion_remaining-- < 0) {
            ++tstate_->c_recursion_remaining;
            if (Py_EnterRecursiveCall("")) {
                ++tstate_->py_recursion_remaining;
                throw_current();
            }
        }
    }
    // A thread that the interpreter ends during finalisation unwinds with no
    // thread state attached, and its thread state may already be freed: the
    // budget is then left alone.
    ~RecursionLevel() {
        if (PyThreadState_GetUnchecked() != tstate_) return;
        ++tstate_->c_recursion_remaining;
        ++tstate_->py_recursion_remaining;
    }
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;

private:
    // The budget is spent: sets RecursionError and returns true, unless the
    // thread is already handling one and still within the 50 extra levels the
    // interpreter allows for that (beyond those it gives up, as it does).
    bool python_limit_reached() {
        if (tstate_->recursion_headroom) {
            if (tstate_->py_recursion_remaining < -50)
                Py_FatalError("Cannot recover from Python stack overflow.");
            return false;
        }
        ++tstate_->recursion_headroom;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        --tstate_->recursion_headroom;
        return true;
    }

    PyThreadState* tstate_;
};

}  // namespace quelm::rt
