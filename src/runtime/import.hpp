// Import statements, as the interpreter runs them at module level.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "runtime/names.hpp"
#include "runtime/scope.hpp"

namespace quelm::rt {

// `import name` / `from name import ...` (fromlist) / relative with level:
// calls whatever builtins.__import__ is at this moment, going straight to the
// import machinery only when that is the interpreter's own function.
py::object import_module(const Scope& g, py::handle name, py::handle fromlist, int level = 0);

// A from-import statement of a module body, e.g. "from scipy.special import
// comb", run by the interpreter itself: compiled once and executed with the
// module namespace as its globals and locals. The import, the order in which
// the names are bound and the errors (ImportError with name, path and
// name_from, the circular-import form) are therefore exactly the
// interpreter's. The code is compiled under the module's __file__, so a
// traceback names the module, and again when another module runs the same
// statement text.
class ImportStatement {
public:
    explicit ImportStatement(const char* text) : text_(text) {}
    void run(const Scope& g);

private:
    const char* text_;
    PyObject* filename_ = nullptr;  // owned, kept for the life of the process
    PyObject* code_ = nullptr;      // owned, compiled under filename_
};

template <Literal Text>
void run_statement(const Scope& g) {
    static ImportStatement statement(Text.text);
    statement.run(g);
}

}  // namespace quelm::rt
