#include "runtime/scope.hpp"

#include <vector>

namespace quelm::rt {

namespace {
// The argument vector of one vectorcall: on the stack for the usual handful of
// arguments, so a call allocates nothing of its own.
class ArgVector {
public:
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
    PyObject** data_;
};
}  // namespace

py::object Scope::operator[](py::handle name) const {
    PyObject* value = nullptr;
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
        py::object owned = py::reinterpret_steal<py::object>(b);
        if (PyModule_Check(b)) return py::reinterpret_borrow<py::dict>(PyModule_GetDict(b));
        if (PyDict_Check(b)) return py::reinterpret_borrow<py::dict>(b);
    }
    return py::reinterpret_borrow<py::dict>(PyEval_GetBuiltins());
}

py::object call(py::handle callable, std::initializer_list<py::handle> args) {
    ArgVector argv(args.size() + 1);
    size_t i = 1;
    for (auto a : args) argv[i++] = a.ptr();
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

namespace {
// What the interpreter calls a function in messages: "module.qualname()".
py::object function_str(py::handle f) {
    return py::reinterpret_steal<py::object>(check(PyObject_Str(f.ptr())));
}
py::object describe_callable(py::handle f) {
    PyObject* qualname = nullptr;
    if (PyObject_GetOptionalAttr(f.ptr(), "__qualname__"_id.ptr(), &qualname) < 0) throw_current();
    if (!qualname) return function_str(f);
    py::object q = py::reinterpret_steal<py::object>(qualname);
    PyObject* module = nullptr;
    if (PyObject_GetOptionalAttr(f.ptr(), "__module__"_id.ptr(), &module) < 0) throw_current();
    py::object m = py::reinterpret_steal<py::object>(module);
    if (module && module != Py_None && !eq(m, py::str("builtins")))
        return py::reinterpret_steal<py::object>(
            check(PyUnicode_FromFormat("%S.%S()", module, qualname)));
    return py::reinterpret_steal<py::object>(check(PyUnicode_FromFormat("%S()", qualname)));
}
}  // namespace

py::object call_star_kw(py::handle callable, py::handle args_tuple, py::handle mapping) {
    py::dict kwargs;
    if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // The probe must run with no error set: take the AttributeError out
            // first, as the interpreter does.
            PyObject* merge_error = PyErr_GetRaisedException();
            int has_keys = PyObject_HasAttrWithError(mapping.ptr(), "keys"_id.ptr());
            if (has_keys == 0) {
                Py_DECREF(merge_error);
                py::object where = describe_callable(callable);
                PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
                             where.ptr(), Py_TYPE(mapping.ptr())->tp_name);
            } else if (has_keys > 0) {
                PyErr_SetRaisedException(merge_error);
            } else {
                PyObject* probe_error = PyErr_GetRaisedException();
                PyException_SetContext(probe_error, merge_error);
                PyErr_SetRaisedException(probe_error);
            }
        }
        throw_current();
    }
    return py::reinterpret_steal<py::object>(
        check(PyObject_Call(callable.ptr(), args_tuple.ptr(), kwargs.ptr())));
}

py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args) {
    ArgVector argv(args.size() + 1);
    argv[0] = obj.ptr();
    size_t i = 1;
    for (auto a : args) argv[i++] = a.ptr();
    return py::reinterpret_steal<py::object>(check(PyObject_VectorcallMethod(
        name.ptr(), argv.data(), (args.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

bool truthy(py::handle v) { return check(PyObject_IsTrue(v.ptr())) == 1; }

bool eq(py::handle a, py::handle b) {
    py::object r = py::reinterpret_steal<py::object>(check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
    return truthy(r);
}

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

py::object import_module(const Scope& g, py::handle name, py::handle fromlist, int level) {
    static PyObject* const original_import = [] {
        PyObject* f = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
        Py_XINCREF(f);
        return f;
    }();
    PyObject* found = nullptr;
    if (check(PyDict_GetItemRef(g.builtins(), "__import__"_id.ptr(), &found)) == 0)
        fail(PyExc_ImportError, "__import__ not found");
    py::object import_func = py::reinterpret_steal<py::object>(found);
    PyObject* from = fromlist ? fromlist.ptr() : Py_None;
    if (import_func.ptr() == original_import)
        return py::reinterpret_steal<py::object>(check(PyImport_ImportModuleLevelObject(
            name.ptr(), g.globals(), g.globals(), from, level)));
    py::object lvl = py::int_(level);
    return call(import_func, {name, g.globals(), g.globals(), from, lvl});
}

py::object import_from(py::handle module, py::handle name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(module.ptr(), name.ptr(), &value) < 0) throw_current();
    if (value) return py::reinterpret_steal<py::object>(value);
    // A submodule that is in sys.modules but not yet bound on its parent.
    PyObject* pkgname = nullptr;
    if (PyObject_GetOptionalAttr(module.ptr(), "__name__"_id.ptr(), &pkgname) < 0) throw_current();
    py::object owned_pkgname = py::reinterpret_steal<py::object>(pkgname);
    if (pkgname && PyUnicode_Check(pkgname)) {
        py::object full = py::reinterpret_steal<py::object>(
            check(PyUnicode_FromFormat("%U.%U", pkgname, name.ptr())));
        PyObject* found = nullptr;
        if (check(PyDict_GetItemRef(PyImport_GetModuleDict(), full.ptr(), &found)) == 1)
            return py::reinterpret_steal<py::object>(found);
    }
    PyObject* file = nullptr;
    if (PyObject_GetOptionalAttr(module.ptr(), "__file__"_id.ptr(), &file) < 0) throw_current();
    py::object owned_file = py::reinterpret_steal<py::object>(file);
    py::object pkg = pkgname ? owned_pkgname : py::str("<unknown module name>");
    py::object msg;
    if (file && PyUnicode_Check(file))
        msg = py::reinterpret_steal<py::object>(check(PyUnicode_FromFormat(
            "cannot import name '%U' from '%S' (%U)", name.ptr(), pkg.ptr(), file)));
    else
        msg = py::reinterpret_steal<py::object>(check(PyUnicode_FromFormat(
            "cannot import name '%U' from '%S' (unknown location)", name.ptr(), pkg.ptr())));
    PyErr_SetImportError(msg.ptr(), pkg.ptr(), file && PyUnicode_Check(file) ? file : nullptr);
    throw_current();
}

void loop_tick() {
    if (PyErr_CheckSignals() < 0) throw_current();
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
}

}  // namespace quelm::rt
