#include "runtime/finder.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "runtime/call.hpp"
#include "runtime/exceptions.hpp"
#include "runtime/module_setup.hpp"
#include "runtime/operators.hpp"
#include "runtime/std_module.hpp"

namespace quelm::rt {
namespace {

// Process-wide facts, fixed by the first root set-up that completes. Guarded
// by `installed`; the interpreter lock and the import lock serialise that
// set-up. Until it is set, the finder serves nothing and the path hook accepts
// nothing, so a set-up that failed half-way leaves no usable finder behind.
struct FinderState {
    bool installed = false;   // finder and path hook are in place
    std::string base;         // directory of the extension file
    std::string suffix;       // file-name suffix of every module path
    PyObject* meta_finder = nullptr;  // the unbound instance in sys.meta_path (owned)
    PyObject* path_hook = nullptr;    // the callable in sys.path_hooks (owned)
    PyObject* no_path_finder = nullptr;  // path finder of the namespace path (owned)
};
FinderState state;

// A loader bound to one table entry, or to none (entry -1) for the finder.
struct LoaderObject {
    PyObject_HEAD
    int entry;  // index into module_table, -1 when unbound
};

PyTypeObject* loader_type = nullptr;

int find_entry(std::string_view name) {
    for (size_t i = 0; i < module_table_size; ++i)
        if (module_table[i].name == name) return static_cast<int>(i);
    return -1;
}

int find_entry(PyObject* name) {
    if (!PyUnicode_Check(name)) return -1;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) {
        PyErr_Clear();
        return -1;
    }
    return find_entry(std::string_view(text, static_cast<size_t>(size)));
}

bool is_package_kind(Kind k) { return k != Kind::module; }

// Directory of a package below the base directory.
std::string package_dir(const ModuleEntry& e) {
    if (e.kind == Kind::namespace_package) return e.path;
    std::string_view p(e.path);
    return std::string(p.substr(0, p.rfind('/')));
}

std::string origin_of(const ModuleEntry& e) {
    if (is_package_kind(e.kind)) return state.base + "/" + package_dir(e) + "/__init__" + state.suffix;
    return state.base + "/" + e.path + state.suffix;
}

py::object new_loader(int entry) {
    auto* l = PyObject_New(LoaderObject, loader_type);
    if (!l) throw_current();
    l->entry = entry;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(l));
}

py::handle bootstrap() {
    // importlib._bootstrap is the frozen _frozen_importlib module; naming it
    // directly avoids importing the importlib package at start-up.
    return std_module<"_frozen_importlib">();
}

int entry_of(PyObject* self) { return reinterpret_cast<LoaderObject*>(self)->entry; }

// ---- Meta-path side. ----

PyObject* loader_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fullname", "path", "target", nullptr};
    PyObject *fullname, *path = Py_None, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec", const_cast<char**>(keywords),
                                     &fullname, &path, &target))
        return nullptr;
    int i = state.installed ? find_entry(fullname) : -1;
    if (i < 0) Py_RETURN_NONE;
    PyObject* result = nullptr;
    guarded([&] {
        const ModuleEntry& e = module_table[i];
        py::object ModuleSpec = bootstrap().attr("ModuleSpec");
        py::object spec = call_kw(ModuleSpec, {fullname, state.meta_finder},
                                  {{"origin"_id, py::str(origin_of(e))},
                                   {"is_package"_id, py::bool_(is_package_kind(e.kind))}});
        result = spec.release().ptr();
    });
    (void)self;
    return result;
}

PyObject* loader_create_module(PyObject*, PyObject* spec) {
    PyObject* result = nullptr;
    guarded([&] {
        py::object name = attr_of(spec, "name"_id);
        if (find_entry(name.ptr()) < 0) {
            result = Py_NewRef(Py_None);
            return;
        }
        result = check(PyModule_NewObject(name.ptr()));
    });
    return result;
}

// The body runs into whatever `module.__dict__` is, as the interpreter's
// loaders do; `module` need not be a module object.
void run_body(PyObject* module, int i) {
    const ModuleEntry& e = module_table[i];
    py::dict globals = module_namespace(module);
    switch (e.kind) {
        // The root (entry 0, also when re-imported or reloaded through the
        // finder) puts its own loader on its spec.
        case Kind::package: setup_package(module, globals.ptr(), i, /*replace_spec_loader=*/i == 0); break;
        case Kind::namespace_package: setup_namespace(module, globals.ptr(), i); return;
        case Kind::module: setup_module(module, globals.ptr(), i); break;
    }
    if (e.statements) {
        py::dict builtins = builtins_for(globals.ptr());
        e.statements(Scope(globals.ptr(), builtins.ptr()));
    }
}

PyObject* loader_exec_module(PyObject*, PyObject* module) {
    bool ok = guarded([&] {
        // The set-up and the statements run Python code, which may drop the
        // caller's reference to the module: the call holds its own.
        py::object keep_module = py::reinterpret_borrow<py::object>(module);
        py::object name = attr_of(module, "__name__"_id);
        int i = find_entry(name.ptr());
        if (i < 0) {
            PyErr_Format(PyExc_ImportError, "quelm does not serve %R", name.ptr());
            throw_current();
        }
        check(PyDict_SetItem(PyImport_GetModuleDict(), name.ptr(), module));
        run_body(module, i);
        py::object spec = attr_of(module, "__spec__"_id);
        if (!spec.is_none() && PyObject_HasAttrWithError(spec.ptr(), "_initializing"_id.ptr()) == 1)
            check(PyObject_SetAttr(spec.ptr(), "_initializing"_id.ptr(), Py_False));
        if (PyErr_Occurred()) throw_current();
    });
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

PyObject* loader_is_package(PyObject*, PyObject* fullname) {
    int i = find_entry(fullname);
    if (i < 0) Py_RETURN_NONE;
    return PyBool_FromLong(is_package_kind(module_table[i].kind));
}

// runpy asks for a code object to run a module as __main__: it runs the
// module's statements in the namespace that runpy prepared. One fixed source
// is compiled once; each code object is a copy with the table's own name
// bound in place of the empty-text constant, so nothing of the caller's name
// object (its repr, its text) ever becomes source.
PyObject* loader_get_code(PyObject*, PyObject* fullname) {
    int i = find_entry(fullname);
    if (i < 0 || module_table[i].kind != Kind::module) Py_RETURN_NONE;
    PyObject* result = nullptr;
    guarded([&] {
        static PyObject* fixed = nullptr;  // the compiled source, kept
        if (!fixed)
            fixed = check(Py_CompileString("__loader__._exec_namespace('', globals())\n", "<quelm>", Py_file_input));
        py::list bound;
        for (py::handle c : attr_of(fixed, "co_consts"_id)) {
            bool placeholder = PyUnicode_CheckExact(c.ptr()) && PyUnicode_GET_LENGTH(c.ptr()) == 0;
            bound.append(placeholder ? py::str(module_table[i].name) : py::reinterpret_borrow<py::object>(c));
        }
        py::object code = call_kw(attr_of(fixed, "replace"_id), {},
                                  {{"co_consts"_id, py::tuple(bound)},
                                   {"co_filename"_id, py::str(origin_of(module_table[i]))}});
        result = code.release().ptr();
    });
    return result;
}

PyObject* loader_get_source(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* loader_exec_namespace(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyDict_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "_exec_namespace(name, namespace_dict)");
        return nullptr;
    }
    int i = find_entry(args[0]);
    if (i < 0 || module_table[i].kind != Kind::module || !module_table[i].statements) {
        PyErr_Format(PyExc_ImportError, "quelm cannot run %R", args[0]);
        return nullptr;
    }
    bool ok = guarded([&] {
        py::dict builtins = builtins_for(args[1]);
        module_table[i].statements(Scope(args[1], builtins.ptr()));
    });
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// ---- Path side. ----

const char* const not_served = "not a quelm package directory";

PyObject* loader_iter_modules(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"prefix", nullptr};
    PyObject* prefix = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|U:iter_modules", const_cast<char**>(keywords), &prefix))
        return nullptr;
    int owner = entry_of(self);
    PyObject* result = nullptr;
    guarded([&] {
        py::list out;
        if (owner >= 0 && is_package_kind(module_table[owner].kind)) {
            std::string parent = module_table[owner].name + ".";
            for (size_t i = 0; i < module_table_size; ++i) {
                const std::string& n = module_table[i].name;
                if (n.compare(0, parent.size(), parent) != 0) continue;
                std::string rest = n.substr(parent.size());
                if (rest.empty() || rest.find('.') != std::string::npos) continue;
                py::str short_name(rest);
                py::object full = prefix ? steal(PyUnicode_Concat(prefix, short_name.ptr()))
                                         : py::object(short_name);
                out.append(py::make_tuple(full, py::bool_(is_package_kind(module_table[i].kind))));
            }
        }
        result = out.release().ptr();
    });
    return result;
}

// Accepts the directory of a served package. Every other entry gets an
// ImportError, so the interpreter tries its other hooks: also one that cannot
// be resolved at all (OSError: a relative entry once the working directory is
// gone; TypeError, ValueError: an object that is not a path); that error
// becomes the ImportError's context. Other errors (recursion, memory,
// interrupts) are not an answer about the entry and propagate.
PyObject* path_hook(PyObject*, PyObject* entry) {
    PyObject* result = nullptr;
    bool ok = guarded([&] {
        if (!state.installed) return;
        // except (OSError, TypeError, ValueError): raise ImportError(...)
        try_except(
            [&] {
                py::object abspath = attr_of(attr_of(std_module<"os">(), "path"_id), "abspath"_id);
                py::object wanted = call(abspath, {entry});
                for (size_t i = 0; i < module_table_size; ++i) {
                    if (!is_package_kind(module_table[i].kind)) continue;
                    py::object dir = call(abspath, {py::str(state.base + "/" + package_dir(module_table[i]))});
                    if (eq(dir, wanted)) {
                        result = new_loader(static_cast<int>(i)).release().ptr();
                        return;
                    }
                }
            },
            [] { return py::make_tuple(py::handle(PyExc_OSError), py::handle(PyExc_TypeError), py::handle(PyExc_ValueError)); },
            [](const PyError&) { raise_(PyExc_ImportError, not_served); });
    });
    if (!ok) return nullptr;
    if (!result) PyErr_SetString(PyExc_ImportError, not_served);
    return result;
}

PyObject* no_path_finder(PyObject*, PyObject* const*, Py_ssize_t) { Py_RETURN_NONE; }

PyMethodDef loader_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loader_find_spec)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"create_module", loader_create_module, METH_O, nullptr},
    {"exec_module", loader_exec_module, METH_O, nullptr},
    {"is_package", loader_is_package, METH_O, nullptr},
    {"get_code", loader_get_code, METH_O, nullptr},
    {"get_source", loader_get_source, METH_O, nullptr},
    {"iter_modules", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loader_iter_modules)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_exec_namespace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loader_exec_namespace)),
     METH_FASTCALL, nullptr},
    {nullptr},
};

PyObject* loader_repr(PyObject* self) {
    int i = entry_of(self);
    if (i < 0) return PyUnicode_FromString("<quelm package finder>");
    return PyUnicode_FromFormat("<quelm loader for '%s'>", module_table[i].name.c_str());
}

PyType_Slot loader_slots[] = {
    {Py_tp_methods, loader_methods},
    {Py_tp_repr, reinterpret_cast<void*>(loader_repr)},
    {0, nullptr},
};

PyType_Spec loader_spec = {
    .name = "quelm.PackageLoader",
    .basicsize = sizeof(LoaderObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = loader_slots,
};

PyMethodDef path_hook_def = {"quelm_path_hook", path_hook, METH_O, nullptr};
PyMethodDef no_path_finder_def = {"quelm_namespace_path_finder",
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(no_path_finder)),
                                  METH_FASTCALL, nullptr};

// One-time steps of the first root set-up in the process. Everything is
// computed first and the finder and hook are inserted last; when a step
// fails, what was already done is undone, so the next import of the root
// sets up again from the start.
void install(PyObject* root) {
    // Standard modules the finder reaches later, kept from here on.
    py::handle sys = std_module<"sys">();
    std_module<"os">();
    bootstrap();
    std_module<"_frozen_importlib_external">();
    py::object meta_path = attr_of(sys, "meta_path"_id);
    py::object path_hooks = attr_of(sys, "path_hooks"_id);

    // Served inside another package: every name of the tree gets its prefix.
    std::string root_name = py::str(attr_of(root, "__name__"_id)).cast<std::string>();
    size_t dot = root_name.rfind('.');
    std::vector<std::string> names;
    for (size_t i = 0; i < module_table_size; ++i) names.push_back(module_table[i].name);
    if (dot != std::string::npos) {
        std::string prefix = root_name.substr(0, dot + 1);
        std::string own = module_table[0].name;  // "quelm"
        for (std::string& n : names)
            if (n == own || n.compare(0, own.size() + 1, own + ".") == 0) n = prefix + n;
    }

    std::string file = py::str(attr_of(root, "__file__"_id)).cast<std::string>();
    size_t slash = file.rfind('/');
    std::string base = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    std::string base_name = slash == std::string::npos ? file : file.substr(slash + 1);
    std::string own = root_name.substr(dot == std::string::npos ? 0 : dot + 1);
    std::string suffix;
    if (base_name.compare(0, own.size(), own) == 0 && base_name.size() > own.size() && base_name[own.size()] == '.')
        suffix = base_name.substr(own.size());
    else
        suffix = base_name.find('.') != std::string::npos ? base_name.substr(base_name.find('.')) : ".so";

    if (!loader_type) loader_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&loader_spec)));
    py::object meta_finder = new_loader(-1);
    py::object hook = steal(PyCFunction_New(&path_hook_def, nullptr));
    py::object namespace_finder =
        steal(PyCFunction_New(&no_path_finder_def, nullptr));

    // Until `installed` is set the finder serves nothing and the hook accepts
    // nothing, so the state is only recorded once both are in place: a failed
    // step leaves the table and the state as they were.
    call_method(meta_path, "insert"_id, {py::int_(2), meta_finder});
    try {
        call_method(path_hooks, "append"_id, {hook});
    } catch (PyError& e) {
        // Undo the insertion; an error of that removal is dropped, the first kept.
        while_handling(e, [&] {
            PyObject* removed = PyObject_CallMethodOneArg(meta_path.ptr(), "remove"_id.ptr(), meta_finder.ptr());
            if (removed) Py_DECREF(removed); else PyErr_Clear();
        });
        throw;
    }
    for (size_t i = 0; i < module_table_size; ++i) module_table[i].name = names[i];
    state.base = base;
    state.suffix = suffix;
    Py_XSETREF(state.meta_finder, meta_finder.inc_ref().ptr());
    Py_XSETREF(state.path_hook, hook.inc_ref().ptr());
    Py_XSETREF(state.no_path_finder, namespace_finder.inc_ref().ptr());
    state.installed = true;
}

}  // namespace

// ---- Common set-up of the served modules. ----

std::string module_file(int entry) { return state.base + "/" + module_table[entry].path + state.suffix; }

const std::string& base_directory() { return state.base; }

PyObject* namespace_path_finder() { return state.no_path_finder; }

py::object make_bound_loader(int entry) { return new_loader(entry); }

py::object spec_from_module(PyObject* module) {
    return call(bootstrap().attr("_spec_from_module"), {module});
}

int exec_root(PyObject* module) {
    bool ok = guarded([&] {
        // The finder, the types and the interned names are process-wide and
        // live in the main interpreter; a subinterpreter gets an ImportError.
        if (PyInterpreterState_Get() != PyInterpreterState_Main())
            raise_(PyExc_ImportError, "quelm can only be imported in the main interpreter");
        if (!state.installed) install(module);
        setup_package(module, PyModule_GetDict(module), 0, /*replace_spec_loader=*/true);
    });
    if (ok) return 0;
    // A failed root leaves no sys.modules entry behind; the first error wins.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* name = PyObject_GetAttrString(module, "__name__");
    if (name) {
        if (PyDict_DelItem(PyImport_GetModuleDict(), name) < 0) PyErr_Clear();
        Py_DECREF(name);
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
    return -1;
}

}  // namespace quelm::rt
