// The extension is linked with --wrap=_Py_Dealloc: every reference of the
// package's own code that drops to zero comes here before the object is
// deallocated.
//
// During finalisation the interpreter ends a daemon thread that tries to take
// the interpreter lock back by unwinding it (pthread_exit). The C++ frames of
// the package on that thread then release their references with no thread
// state, and deallocating needs one (the allocator and the garbage collector
// read it). Such an object keeps the one reference it was about to lose and
// stays allocated, as the objects of a Python frame on that thread do: the
// collector then still counts it as referenced from outside, so neither it
// nor what it holds (a file whose lock the thread held, say) is finalised on
// the main thread. The process is ending; the memory is not missed.
#include <Python.h>

extern "C" {

void __real__Py_Dealloc(PyObject* op);

__attribute__((visibility("hidden"))) void __wrap__Py_Dealloc(PyObject* op) {
    if (!PyThreadState_GetUnchecked()) {
        op->ob_refcnt = 1;
        return;
    }
    __real__Py_Dealloc(op);
}

}  // extern "C"
