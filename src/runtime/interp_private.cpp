#include "runtime/interp_private.hpp"

// Exported by libpython 3.13; declared in its internal headers
// (pycore_dict.h, pycore_ceval.h) only.
extern "C" {
int _PyDict_MergeEx(PyObject* a, PyObject* b, int override);
void _PyEval_FormatKwargsError(PyThreadState* tstate, PyObject* func, PyObject* kwargs);
int _PyEval_UnpackIterable(PyThreadState* tstate, PyObject* v, int argcnt, int argcntafter, PyObject** sp);
}

namespace quelm::rt::interp {

bool merge_keywords(PyObject* kwargs, PyObject* mapping, PyObject* func) {
    // override = 2: a key that is already there raises KeyError(key), which
    // the formatter turns into "got multiple values for keyword argument".
    if (_PyDict_MergeEx(kwargs, mapping, 2) == 0) return true;
    _PyEval_FormatKwargsError(PyThreadState_Get(), func, mapping);
    return false;
}

bool unpack_iterable(PyObject* value, int count, PyObject** sp) {
    // argcntafter = -1: no starred target.
    return _PyEval_UnpackIterable(PyThreadState_Get(), value, count, -1, sp) != 0;
}

PyObject* lookup_special(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

}  // namespace quelm::rt::interp
