#include "runtime/function.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/call.hpp"
#include "runtime/exceptions.hpp"
#include "runtime/operators.hpp"
#include "runtime/recursion.hpp"
#include "runtime/std_module.hpp"
#include "runtime/text.hpp"

namespace quelm::rt {
namespace {

constexpr Py_ssize_t max_params = 16;

// Instance layout. Every PyObject* field is an owned reference.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // entry point for calls (fn_vectorcall)
    PyObject* name;             // __name__
    PyObject* qualname;         // __qualname__, used in every TypeError text
    PyObject* module;           // __module__: globals["__name__"] at definition
    PyObject* doc;              // __doc__: always None
    PyObject* params;           // tuple of the positional-or-keyword parameter names
    PyObject* varkw;            // name of the ** parameter, or NULL
    PyObject* defaults;         // __defaults__: tuple for the trailing parameters, or None
    PyObject* annotations;      // __annotations__: dict, parameters in order, "return" last
    PyObject* globals;          // __globals__: the defining module's __dict__
    PyObject* builtins;         // builtins dict resolved from the globals at definition
    PyObject* dict;             // __dict__ for attributes set by callers
    PyObject* signature;        // inspect.Signature, built on first request, or NULL
    PyObject* weakrefs;         // weak reference list
    Body body;                  // the C++ body
};

PyTypeObject* function_type = nullptr;

// ---- Argument binding, with the interpreter's messages and their order. ----

[[noreturn]] void missing_arguments(FunctionObject* f, const std::vector<PyObject*>& names) {
    size_t n = names.size();
    py::list parts;
    for (size_t i = 0; i < n; ++i) {
        py::object r = steal(PyObject_Repr(names[i]));
        parts.append(r);
    }
    py::object list_text;
    if (n == 1) {
        list_text = parts[0];
    } else if (n == 2) {
        list_text = steal(PyUnicode_FromFormat("%U and %U", parts[0].ptr(), parts[1].ptr()));
    } else {
        py::list head;
        for (size_t i = 0; i + 1 < n; ++i) head.append(parts[i]);
        py::object joined_head = py::str(", ").attr("join")(head);
        list_text = steal(PyUnicode_FromFormat("%U, and %U", joined_head.ptr(), parts[n - 1].ptr()));
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 f->qualname, (Py_ssize_t)n, n == 1 ? "" : "s", list_text.ptr());
    throw_current();
}

[[noreturn]] void too_many_positional(FunctionObject* f, Py_ssize_t given) {
    Py_ssize_t argcount = PyTuple_GET_SIZE(f->params);
    Py_ssize_t defcount = f->defaults == Py_None ? 0 : PyTuple_GET_SIZE(f->defaults);
    py::object sig;
    bool plural;
    if (defcount) {
        plural = true;
        sig = steal(PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount));
    } else {
        plural = argcount != 1;
        sig = steal(PyUnicode_FromFormat("%zd", argcount));
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 f->qualname, sig.ptr(), plural ? "s" : "", given, given == 1 ? "was" : "were");
    throw_current();
}

[[noreturn]] void unexpected_keyword(FunctionObject* f, PyObject* keyword) {
    // The interpreter offers the closest parameter name as a suggestion.
    PyObject* suggestion = nullptr;
    PyObject* mod = find_std_module<"_suggestions">();
    if (mod) {
        py::list candidates;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(f->params); ++i)
            candidates.append(PyTuple_GET_ITEM(f->params, i));
        if (f->varkw) candidates.append(f->varkw);
        suggestion = PyObject_CallMethod(mod, "_generate_suggestions", "OO", candidates.ptr(), keyword);
    }
    if (!suggestion) PyErr_Clear();
    if (suggestion && suggestion != Py_None)
        PyErr_Format(PyExc_TypeError,
                     "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     f->qualname, keyword, suggestion);
    else
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                     f->qualname, keyword);
    Py_XDECREF(suggestion);
    throw_current();
}

// The bound arguments of one call, on the stack: each slot holds a strong
// reference from the moment it is bound until the call returns, as a Python
// frame holds its locals. A caller may pass borrowed references and drop
// them from code that the body runs (functools.partial does). The slot after
// the parameters holds the ** dict when the function has one.
class BoundSlots {
public:
    explicit BoundSlots(Py_ssize_t n) : n_(n + 1) {}
    ~BoundSlots() {
        for (Py_ssize_t i = 0; i < n_; ++i) Py_XDECREF(slots_[i]);
    }
    BoundSlots(const BoundSlots&) = delete;
    BoundSlots& operator=(const BoundSlots&) = delete;

    bool bound(Py_ssize_t i) const { return slots_[i] != nullptr; }
    void bind(Py_ssize_t i, PyObject* value) { slots_[i] = Py_NewRef(value); }
    PyObject* const* data() const { return slots_; }

private:
    Py_ssize_t n_;  // the function's parameter count, plus the ** slot
    PyObject* slots_[max_params + 1] = {};
};

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* result = nullptr;
    guarded([&] {
        // The call keeps the function, its arguments and the namespaces it
        // runs in alive until it returns, whoever else drops them meanwhile.
        py::object keep_function = py::reinterpret_borrow<py::object>(self);
        if (!f->globals) raise_(PyExc_SystemError, "quelm: function called after it was cleared");
        Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
        BoundSlots slots(nparams);
        py::object varkw;
        if (f->varkw) varkw = steal(PyDict_New());
        for (Py_ssize_t i = 0; i < nargs && i < nparams; ++i) slots.bind(i, args[i]);
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                throw_current();
            }
            Py_ssize_t index = -1;
            for (Py_ssize_t i = 0; i < nparams && index < 0; ++i)
                if (PyTuple_GET_ITEM(f->params, i) == key) index = i;
            for (Py_ssize_t i = 0; i < nparams && index < 0; ++i)
                if (PyUnicode_Compare(PyTuple_GET_ITEM(f->params, i), key) == 0) index = i;
            if (index < 0) {
                if (!varkw) unexpected_keyword(f, key);
                check(PyDict_SetItem(varkw.ptr(), key, value));
                continue;
            }
            if (slots.bound(index)) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             f->qualname, key);
                throw_current();
            }
            slots.bind(index, value);
        }
        if (nargs > nparams) too_many_positional(f, nargs);
        Py_ssize_t ndefaults = f->defaults == Py_None ? 0 : PyTuple_GET_SIZE(f->defaults);
        Py_ssize_t first_default = nparams - ndefaults;
        std::vector<PyObject*> missing;
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            if (slots.bound(i)) continue;
            if (i >= first_default)
                slots.bind(i, PyTuple_GET_ITEM(f->defaults, i - first_default));
            else
                missing.push_back(PyTuple_GET_ITEM(f->params, i));
        }
        if (!missing.empty()) missing_arguments(f, missing);
        // As for a Python function, the recursion check follows the binding.
        RecursionLevel level;
        Scope scope(f->globals, f->builtins);
        if (varkw) slots.bind(nparams, varkw.ptr());
        result = f->body(scope, slots.data()).release().ptr();
    });
    return result;
}

// ---- Attributes. ----

PyObject* fn_get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->signature) return Py_NewRef(f->signature);
    PyObject* result = nullptr;
    guarded([&] {
        // Importing inspect and building the signature run Python code, which
        // may drop the caller's reference to the function.
        py::object keep_function = py::reinterpret_borrow<py::object>(self);
        py::handle inspect = std_module<"inspect">();
        py::object Parameter = attr_of(inspect, "Parameter"_id);
        py::object Signature = attr_of(inspect, "Signature"_id);
        py::object empty = attr_of(Parameter, "empty"_id);
        py::dict annotations = py::reinterpret_borrow<py::dict>(f->annotations);
        Py_ssize_t nparams = PyTuple_GET_SIZE(f->params);
        Py_ssize_t ndefaults = f->defaults == Py_None ? 0 : PyTuple_GET_SIZE(f->defaults);
        py::list parameters;
        auto annotation_of = [&](py::handle name) -> py::object {
            return annotations.contains(name) ? py::object(annotations[name]) : empty;
        };
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            py::handle name = PyTuple_GET_ITEM(f->params, i);
            Py_ssize_t d = i - (nparams - ndefaults);
            py::object dflt = d >= 0 ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f->defaults, d)) : empty;
            parameters.append(call_kw(Parameter, {name, attr_of(Parameter, "POSITIONAL_OR_KEYWORD"_id)},
                                      {{"default"_id, dflt}, {"annotation"_id, annotation_of(name)}}));
        }
        if (f->varkw)
            parameters.append(call_kw(Parameter, {f->varkw, attr_of(Parameter, "VAR_KEYWORD"_id)},
                                      {{"annotation"_id, annotation_of(f->varkw)}}));
        py::object ret = annotations.contains("return") ? py::object(annotations["return"])
                                                        : attr_of(Signature, "empty"_id);
        py::object sig = call_kw(Signature, {parameters}, {{"return_annotation"_id, ret}});
        // Building it ran Python code, which may have asked for the signature
        // too (another thread, or re-entrantly): the first one stored stays.
        if (!f->signature) f->signature = sig.inc_ref().ptr();
        result = Py_NewRef(f->signature);
    });
    return result;
}

PyObject* fn_get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* fn_get_dict(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
    return Py_NewRef(f->dict);
}

PyGetSetDef fn_getset[] = {
    {"__signature__", fn_get_signature, nullptr, nullptr, nullptr},
    {"__kwdefaults__", fn_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", fn_get_dict, nullptr, nullptr, nullptr},
    {nullptr},
};

PyMemberDef fn_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), Py_READONLY, nullptr},
    {"__defaults__", Py_T_OBJECT_EX, offsetof(FunctionObject, defaults), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(FunctionObject, annotations), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__builtins__", Py_T_OBJECT_EX, offsetof(FunctionObject, builtins), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {nullptr},
};

// Pickles by qualified name, looked up in __module__, as for Python functions.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr},
};

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FunctionObject*>(self)->qualname, self);
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->params);
    Py_VISIT(f->varkw);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    return 0;
}

int fn_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The parameter tuple, names and defaults are needed by any call that can
    // still reach the object, so only the references that can form cycles go.
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    return 0;
}

void fn_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->params);
    Py_CLEAR(f->varkw);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot fn_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_getset, fn_getset},
    {Py_tp_members, fn_members},
    {Py_tp_methods, fn_methods},
    {0, nullptr},
};

PyType_Spec fn_spec = {
    .name = "quelm.function",
    .basicsize = sizeof(FunctionObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = fn_slots,
};

// The type is made on the first definition and kept for the process.
bool ready_function_type() {
    if (function_type) return true;
    function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&fn_spec));
    return function_type != nullptr;
}

}  // namespace

namespace {
// Evaluates a Python expression in a module namespace: the defaults and
// annotations of a definition.
py::object eval_in(py::handle globals, const char* expression) {
    return steal(PyRun_String(expression, Py_eval_input, globals.ptr(), globals.ptr()));
}
}  // namespace

py::object make_function(const Scope& g, const FunctionDef& def) {
    py::handle globals = g.globals();
    if (!ready_function_type()) throw_current();
    if (static_cast<Py_ssize_t>(def.params.size()) > max_params)
        raise_(PyExc_SystemError, "quelm: too many parameters");
    if (def.params.size() + (def.varkw ? 1 : 0) != def.body.arity)
        raise_(PyExc_SystemError, fstring({"quelm: the body of ", py::str(def.name),
                                           "() does not take one argument per parameter"}));
    // Everything is evaluated and every name interned before the object
    // exists, so a failing step leaves nothing half-built behind.
    py::tuple params(def.params.size());
    Py_ssize_t i = 0;
    for (const char* p : def.params)
        PyTuple_SET_ITEM(params.ptr(), i++, check(PyUnicode_InternFromString(p)));
    py::object varkw;
    if (def.varkw) varkw = steal(PyUnicode_InternFromString(def.varkw));
    py::object defaults = py::none();
    if (def.defaults) {
        // The defaults as one tuple display: "(" + expressions + ",)".
        std::string display("(");
        display.append(def.defaults).append(",)");
        defaults = eval_in(globals, display.c_str());
    }
    py::dict annotations;
    for (auto& [key, expr] : def.annotations) annotations[key] = eval_in(globals, expr);
    py::object module = py::reinterpret_borrow<py::dict>(globals).attr("get")("__name__");
    py::dict builtins = builtins_for(globals.ptr());
    py::str name(def.name);

    auto* f = PyObject_GC_New(FunctionObject, function_type);
    if (!f) throw_current();
    f->vectorcall = fn_vectorcall;
    f->name = name.inc_ref().ptr();
    f->qualname = name.inc_ref().ptr();
    f->module = module.release().ptr();
    f->doc = Py_NewRef(Py_None);
    f->params = params.release().ptr();
    f->varkw = varkw.release().ptr();
    f->defaults = defaults.release().ptr();
    f->annotations = annotations.release().ptr();
    f->globals = Py_NewRef(globals.ptr());
    f->builtins = builtins.release().ptr();
    f->dict = nullptr;
    f->signature = nullptr;
    f->weakrefs = nullptr;
    f->body = def.body.call;
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

void define(const Scope& g, const FunctionDef& def) {
    py::object f = make_function(g, def);
    g.set(py::str(def.name), f);
}

}  // namespace quelm::rt
