// Steps of the interpreter's own bytecode that an extension has no public C
// API for: the keyword merge of `f(**mapping)`, the generic path of
// `a, b = value`, and the special-method lookup of the `with` statement.
//
// CPython 3.13 exports these functions from libpython but declares them only
// in its internal headers, which need the interpreter's own build settings
// (the type lookup is declared in the unstable cpython/ headers). They are
// declared once, in interp_private.cpp, and used only through these
// wrappers, so that the package raises the interpreter's errors for these
// steps rather than a re-creation of them.
#pragma once

#include <Python.h>

namespace quelm::rt::interp {

// DICT_MERGE: merges `mapping` into `kwargs`, the new keyword dict of a call
// of `func`. A repeated key, a KeyError of the mapping and a mapping that is
// not one become the interpreter's TypeError naming the function. Returns
// false with the error set.
bool merge_keywords(PyObject* kwargs, PyObject* mapping, PyObject* func);

// UNPACK_SEQUENCE without its fast paths: stores `count` new references to
// the items of `value` at sp[-1], sp[-2], ..., sp[-count] (the first item at
// sp[-1]), with the interpreter's errors for a non-iterable and for too few
// or too many items. Returns false with the error set and nothing stored.
bool unpack_iterable(PyObject* value, int count, PyObject** sp);

// The lookup of a special method on a type, through its MRO and without the
// instance (_PyType_Lookup): a borrowed reference, or NULL when there is none.
PyObject* lookup_special(PyTypeObject* type, PyObject* name);

}  // namespace quelm::rt::interp
