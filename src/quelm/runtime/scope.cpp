#include "runtime/scope.hpp"

#include <cstring>
#include <vector>

#include "runtime/interp_private.hpp"

namespace quelm::rt {

namespace {
// The argument vector of one vectorcall: on the stack for the usual handful of
// arguments, so a call allocates nothing of its own.
class ArgVector {
public:
    // n includes the spare or self slot at index 0. A call with 9 arguments needs 10 slots and
    // stays on the stack; one with 10 needs 11 and goes to the heap. The inline slots start
    // uninitialised, so the caller must fill each one that the callee will read.
    explicit ArgVector(size_t n) : data_(small_) {
        if (n > inline_size) {
            large_.resize(n);
            data_ = large_.data();
        }
    }
    PyObject** data() { return data_; }
    PyObject*& operator[](size_t i) { return data_[i]; }

private:
    static constexpr size_t inline_size = 10;
    PyObject* small_[inline_size];
    std::vector<PyObject*> large_;
    // Points into small_ or into the buffer of large_, so an ArgVector must not be copied or
    // moved: the copy would still point into its source.
    PyObject** data_;
};
}  // namespace

py::object Scope::operator[](py::handle name) const {
    PyObject* value = nullptr;
    // The builtins are tried only when the globals lack the name, so a global shadows a builtin.
    // PyDict_GetItemRef hands out a new reference, which the return statement takes over.
    if (check(PyDict_GetItemRef(globals_, name.ptr(), &value)) == 0 &&
        check(PyDict_GetItemRef(builtins_, name.ptr(), &value)) == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        // Lets the interpreter add its "Did you mean" hint, as for Python code.
        PyObject* exc = PyErr_GetRaisedException();
        PyObject_SetAttrString(exc, "name", name.ptr());
        PyErr_SetRaisedException(exc);
        throw_current();
    }
    return py::reinterpret_steal<py::object>(value);
}

void Scope::set(py::handle name, py::handle value) const {
    check(PyDict_SetItem(globals_, name.ptr(), value.ptr()));
}

bool Scope::has(py::handle name) const {
    return check(PyDict_Contains(globals_, name.ptr())) == 1;
}

py::dict builtins_for(PyObject* globals) {
    PyObject* b = nullptr;
    if (check(PyDict_GetItemRef(globals, "__builtins__"_id.ptr(), &b)) == 1) {
        // Keeps the object alive while it is inspected. The borrow in each return then takes a
        // reference of its own for the caller.
        py::object owned = py::reinterpret_steal<py::object>(b);
        if (PyModule_Check(b)) return py::reinterpret_borrow<py::dict>(PyModule_GetDict(b));
        if (PyDict_Check(b)) return py::reinterpret_borrow<py::dict>(b);
    }
    // Reached when __builtins__ is absent, or is neither a module nor a dict.
    return py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
}

py::object call(py::handle callable, std::initializer_list<py::handle> args) {
    ArgVector argv(args.size() + 1);
    size_t i = 1;
    for (auto a : args) argv[i++] = a.ptr();
    // Slot 0 stays free and the vector starts at slot 1. The offset flag tells the callee that it
    // may use the slot in front for a moment, so a bound method can put its self there without
    // copying the arguments. Two arguments thus take three slots, and the count passed is 2.
    return py::reinterpret_steal<py::object>(check(PyObject_Vectorcall(
        callable.ptr(), argv.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

py::object call_kw(py::handle callable, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword> keywords) {
    ArgVector argv(args.size() + keywords.size() + 1);
    size_t i = 1;
    for (auto a : args) argv[i++] = a.ptr();
    py::tuple names(keywords.size());
    Py_ssize_t k = 0;
    for (auto& [name, value] : keywords) {
        PyTuple_SET_ITEM(names.ptr(), k++, py::handle(name).inc_ref().ptr());
        argv[i++] = value.ptr();
    }
    return py::reinterpret_steal<py::object>(check(PyObject_Vectorcall(
        callable.ptr(), argv.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
        names.ptr())));
}

py::object call_star_kw(py::handle callable, py::handle args_tuple, py::handle mapping) {
    py::dict kwargs;
    if (!interp::merge_keywords(kwargs.ptr(), mapping.ptr(), callable.ptr())) throw_current();
    return py::reinterpret_steal<py::object>(
        check(PyObject_Call(callable.ptr(), args_tuple.ptr(), kwargs.ptr())));
}

py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args) {
    ArgVector argv(args.size() + 1);
    argv[0] = obj.ptr();
    size_t i = 1;
    for (auto a : args) argv[i++] = a.ptr();
    // Unlike in call, the vector starts at slot 0, because the object itself is the first argument
    // and is included in the count.
    return py::reinterpret_steal<py::object>(check(PyObject_VectorcallMethod(
        name.ptr(), argv.data(), (args.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

bool truthy(py::handle v) { return check(PyObject_IsTrue(v.ptr())) == 1; }

// PyObject_RichCompareBool would report identical objects as equal without comparing them. The
// full comparison leaves a NaN unequal to itself, and also handles a result that is not a bool.
bool eq(py::handle a, py::handle b) {
    py::object r = py::reinterpret_steal<py::object>(check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
    return truthy(r);
}

// Asks for != itself rather than negating eq, since a type may define the two independently.
bool ne(py::handle a, py::handle b) {
    py::object r = py::reinterpret_steal<py::object>(check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
    return truthy(r);
}

bool is_instance(py::handle v, py::handle cls) {
    return check(PyObject_IsInstance(v.ptr(), cls.ptr())) == 1;
}

bool contains(py::handle container, py::handle item) {
    return check(PySequence_Contains(container.ptr(), item.ptr())) == 1;
}

py::object attr_of(py::handle v, py::handle name) {
    return py::reinterpret_steal<py::object>(check(PyObject_GetAttr(v.ptr(), name.ptr())));
}

py::object item_of(py::handle v, py::handle key) {
    return py::reinterpret_steal<py::object>(check(PyObject_GetItem(v.ptr(), key.ptr())));
}

py::str format(py::handle v) {
    return py::reinterpret_steal<py::str>(check(PyObject_Format(v.ptr(), nullptr)));
}

py::object text_plus(const char* prefix, py::handle v) {
    py::str text = format(v);
    return py::reinterpret_steal<py::object>(check(PyUnicode_FromFormat("%s%U", prefix, text.ptr())));
}

py::int_ len(py::handle v) {
    Py_ssize_t n = check(PyObject_Length(v.ptr()));
    return py::reinterpret_steal<py::int_>(check(PyLong_FromSsize_t(n)));
}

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
        fail(PyExc_ImportError, "__import__ not found");
    py::object import_func = py::reinterpret_steal<py::object>(found);
    PyObject* from = fromlist ? fromlist.ptr() : Py_None;
    if (is_interpreter_import(import_func.ptr()))
        return py::reinterpret_steal<py::object>(check(PyImport_ImportModuleLevelObject(
            name.ptr(), g.globals(), g.globals(), from, level)));
    py::object lvl = py::int_(level);
    return call(import_func, {name, g.globals(), g.globals(), from, lvl});
}

void loop_tick() {
    if (PyErr_CheckSignals() < 0) throw_current();
    // The empty block releases the interpreter lock and takes it back, which gives a waiting
    // thread its chance to run.
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
}

}  // namespace quelm::rt
