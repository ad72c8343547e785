#include "runtime/scope.hpp"

namespace quelm::rt {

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
    py::object result = py::reinterpret_steal<py::object>(check(PyEval_EvalCode(code.ptr(), g.globals(), g.globals())));
}

}  // namespace quelm::rt
