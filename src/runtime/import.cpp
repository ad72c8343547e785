#include "runtime/import.hpp"

#include <cstring>

#include "runtime/call.hpp"
#include "runtime/exceptions.hpp"

namespace quelm::rt {

namespace {
// The interpreter's own __import__: the builtins module's C function,
// recognised by its entry in that module's method table (a replacement that
// a host installs before or after the package loads is never taken for it).
bool is_interpreter_import(PyObject* f) {
    static const PyMethodDef* known = nullptr;
    if (!PyCFunction_Check(f)) return false;
    const PyMethodDef* ml = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    if (known) return ml == known;
    PyObject* self = PyCFunction_GET_SELF(f);
    if (!self || !PyModule_Check(self)) return false;
    PyModuleDef* def = PyModule_GetDef(self);
    if (!def || !def->m_name || std::strcmp(def->m_name, "builtins") != 0 || !def->m_methods) return false;
    for (const PyMethodDef* m = def->m_methods; m->ml_name; ++m) {
        if (m != ml) continue;
        if (std::strcmp(m->ml_name, "__import__") != 0) return false;
        known = m;
        return true;
    }
    return false;
}
}  // namespace

// As the interpreter's IMPORT_NAME: __import__ from the builtins of the
// namespace at this moment; at module level the locals are the globals.
py::object import_module(const Scope& g, py::handle name, py::handle fromlist, int level) {
    PyObject* found = nullptr;
    if (check(PyDict_GetItemRef(g.builtins(), "__import__"_id.ptr(), &found)) == 0)
        raise_(PyExc_ImportError, "__import__ not found");
    py::object import_func = py::reinterpret_steal<py::object>(found);
    PyObject* from = fromlist ? fromlist.ptr() : Py_None;
    if (is_interpreter_import(import_func.ptr()))
        return steal(PyImport_ImportModuleLevelObject(
            name.ptr(), g.globals(), g.globals(), from, level));
    py::object lvl = py::int_(level);
    return call(import_func, {name, g.globals(), g.globals(), from, lvl});
}


namespace {
// The module's __file__ when it is a str, else a placeholder name.
py::object filename_of(const Scope& g) {
    PyObject* file = nullptr;
    if (check(PyDict_GetItemRef(g.globals(), "__file__"_id.ptr(), &file)) == 1) {
        py::object owned = py::reinterpret_steal<py::object>(file);
        if (PyUnicode_Check(file)) return owned;
    }
    return py::str("<quelm>");
}
}  // namespace

void ImportStatement::run(const Scope& g) {
    py::object filename = filename_of(g);
    if (!code_ || PyUnicode_Compare(filename.ptr(), filename_) != 0) {
        // PyUnicode_Compare returns -1 for "less" as well as for an error.
        if (PyErr_Occurred()) throw_current();
        PyObject* compiled = check(Py_CompileStringObject(text_, filename.ptr(), Py_file_input, nullptr, -1));
        Py_XSETREF(code_, compiled);
        Py_XSETREF(filename_, filename.inc_ref().ptr());
    }
    // Held for the run: a nested import may compile this statement anew.
    py::object code = py::reinterpret_borrow<py::object>(code_);
    py::object result = steal(PyEval_EvalCode(code.ptr(), g.globals(), g.globals()));
}

}  // namespace quelm::rt
