// Module globals as a running body sees them, and the small set of Python
// operations that bodies are written in.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/names.hpp"

namespace quelm {
namespace py = pybind11;
}

namespace quelm::rt {

using namespace literals;

// A module namespace plus the builtins that back it. Every lookup happens at
// the moment of use, so rebinding a module attribute changes the next call.
// Holds strong references to both dicts, as a running frame does: statements
// and calls that run on a scope keep their namespace alive even when the
// module or the function it came from is dropped meanwhile.
class Scope {
public:
    Scope(PyObject* globals, PyObject* builtins) : globals_(Py_NewRef(globals)), builtins_(Py_NewRef(builtins)) {}
    ~Scope() {
        Py_DECREF(builtins_);
        Py_DECREF(globals_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // Module dict, then builtins; NameError "name 'x' is not defined" otherwise.
    py::object operator[](py::handle name) const;
    // Binds a module global.
    void set(py::handle name, py::handle value) const;
    // True when the module dict (not the builtins) holds `name`.
    bool has(py::handle name) const;

    PyObject* globals() const { return globals_; }
    PyObject* builtins() const { return builtins_; }

private:
    PyObject* globals_;   // the module's __dict__ (owned)
    PyObject* builtins_;  // the builtins dict the globals resolve to (owned)
};

// The builtins dict a namespace resolves to, as the interpreter derives it for
// a new function: globals["__builtins__"] (a module's dict when it is a module),
// else the interpreter's builtins. Returns a new reference.
py::dict builtins_for(PyObject* globals);

// ---- Calls: positional arguments, and keywords as (interned name, value). ----
using Keyword = std::pair<py::handle, py::handle>;

py::object call(py::handle callable, std::initializer_list<py::handle> args = {});
py::object call_kw(py::handle callable, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword> keywords);
// callable(*args, **mapping): the keyword dict is built by the interpreter's
// own merge, with its errors ("<func>() argument after ** must be a mapping,
// not <type>", "<func>() got multiple values for keyword argument '<key>'").
py::object call_star_kw(py::handle callable, py::handle args_tuple, py::handle mapping);
// obj.name(args...)
py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args = {});

// ---- Operators with the interpreter's semantics. ----
bool truthy(py::handle v);                       // bool(v)
bool eq(py::handle a, py::handle b);             // bool(a == b), no identity shortcut
bool ne(py::handle a, py::handle b);             // bool(a != b)
bool is_instance(py::handle v, py::handle cls);   // is_instance(v, cls)
bool contains(py::handle container, py::handle item);  // item in container
py::object attr_of(py::handle v, py::handle name);
py::object item_of(py::handle v, py::handle key);
py::str format(py::handle v);                    // format(v, '')
py::object text_plus(const char* prefix, py::handle v);  // prefix + format(v, '')
py::int_ len(py::handle v);                      // len(v): the whole Py_ssize_t size

// ---- Import statements, as the interpreter runs them at module level. ----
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

// A point in a loop over Python-level work: run pending signal handlers
// (raising what they raise) and let other threads take the interpreter lock.
void loop_tick();

}  // namespace quelm::rt
