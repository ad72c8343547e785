/*
 * Lets one extension file serve the whole package tree listed in module_table. The first root
 * set-up runs install, which registers a finder and a path hook and works out the directory and
 * suffix for file paths. An import then passes through find_spec, create_module and exec_module,
 * which look the module up by its full name, and run_body runs its statements. Loaders bound to a
 * table index list the children of a package, while runpy goes through get_code and
 * _exec_namespace.
 */
#include "runtime/finder.hpp"

#include <structmember.h>

#include <string>
#include <string_view>

#include "runtime/module_setup.hpp"

namespace quelm::rt {
namespace {

// Process-wide facts, fixed by the first root set-up. Guarded by `installed`;
// the interpreter lock and the import lock serialise that set-up.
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

// Created by install, and needed by new_loader, so no loader can be made before that.
PyTypeObject* loader_type = nullptr;

// Matches the full dotted name, including any prefix that install has put in front. The result -1
// means "not served" to every caller.
int find_entry(std::string_view name) {
    for (size_t i = 0; i < module_table_size; ++i)
        if (module_table[i].name == name) return static_cast<int>(i);
    return -1;
}

// A name that is no string, or that cannot be encoded as UTF-8, counts as not served. The encoding
// error is cleared so that the caller can carry on without one pending.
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
    // A namespace package's path already is its directory, "quelm/curve". A regular package's path
    // ends in its init file, so "quelm/utils/__init__" is cut at the last slash to "quelm/utils".
    if (e.kind == Kind::namespace_package) return e.path;
    std::string_view p(e.path);
    return std::string(p.substr(0, p.rfind('/')));
}

// With the suffix ".so", "quelm.utils.hash" maps to "quelm/utils/hash.so" below the base
// directory, and a package of either kind to the "__init__.so" in its own directory.
std::string origin_of(const ModuleEntry& e) {
    if (is_package_kind(e.kind)) return state.base + "/" + package_dir(e) + "/__init__" + state.suffix;
    return state.base + "/" + e.path + state.suffix;
}

py::object new_loader(int entry) {
    // PyObject_New does not initialise the entry field, so it is set before the object is handed
    // out.
    auto* l = PyObject_New(LoaderObject, loader_type);
    if (!l) throw_current();
    l->entry = entry;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(l));
}

py::object bootstrap() {
    // importlib._bootstrap is the frozen _frozen_importlib module; naming it
    // directly avoids importing the importlib package at start-up.
    return py::reinterpret_steal<py::object>(check(PyImport_ImportModule("_frozen_importlib")));
}

int entry_of(PyObject* self) { return reinterpret_cast<LoaderObject*>(self)->entry; }

// ---- Meta-path side. ----

PyObject* loader_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fullname", "path", "target", nullptr};
    PyObject *fullname, *path = Py_None, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec", const_cast<char**>(keywords),
                                     &fullname, &path, &target))
        return nullptr;
    int i = find_entry(fullname);
    // None tells the import system to ask the next finder. The path and target arguments are
    // accepted for the protocol and play no part in the lookup.
    if (i < 0) Py_RETURN_NONE;
    // Stays null if the body throws; guarded has then set the Python error that a null return
    // requires.
    PyObject* result = nullptr;
    guarded([&] {
        const ModuleEntry& e = module_table[i];
        py::object ModuleSpec = bootstrap().attr("ModuleSpec");
        // Every spec carries the one unbound finder as its loader, which is why the later steps go
        // by the module's name and not by the loader's entry.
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
            // None asks the import system to create its default module object.
            result = Py_NewRef(Py_None);
            return;
        }
        result = check(PyModule_NewObject(name.ptr()));
    });
    return result;
}

void run_body(PyObject* module, int i) {
    const ModuleEntry& e = module_table[i];
    // A namespace package is finished after its set-up and returns at once. The other kinds go on
    // to their statements, which the table may leave null, as it does for the root.
    switch (e.kind) {
        case Kind::package: setup_package(module, i, /*replace_spec_loader=*/false); break;
        case Kind::namespace_package: setup_namespace(module, i); return;
        case Kind::module: setup_module(module, i); break;
    }
    if (e.statements) {
        PyObject* globals = PyModule_GetDict(module);
        // The local holds a reference for as long as the statements run, since Scope is given only
        // the bare pointer.
        py::dict builtins = builtins_for(globals);
        e.statements(Scope(globals, builtins.ptr()));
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
        // The module is registered before its body runs, so that an import cycle leading back here
        // finds this object instead of loading the module a second time.
        check(PyDict_SetItem(PyImport_GetModuleDict(), name.ptr(), module));
        run_body(module, i);
        py::object spec = attr_of(module, "__spec__"_id);
        // The flag is cleared once the body is done, where the spec has one. A failing attribute
        // test returns -1 with its error set, which the check below turns into a throw.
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
// module's statements in the namespace that runpy prepared.
PyObject* loader_get_code(PyObject*, PyObject* fullname) {
    int i = find_entry(fullname);
    // Packages are refused like unknown names, so only plain modules can be run this way.
    if (i < 0 || module_table[i].kind != Kind::module) Py_RETURN_NONE;
    PyObject* result = nullptr;
    guarded([&] {
        // The repr quotes and escapes the name, so it can stand in the source as a literal:
        // __loader__._exec_namespace('quelm.utils.hash', globals()). The namespace in which this
        // code runs must therefore hold a __loader__ with that method.
        py::object name_repr = py::reinterpret_steal<py::object>(check(PyObject_Repr(fullname)));
        std::string source = "__loader__._exec_namespace(" + py::str(name_repr).cast<std::string>() +
                             ", globals())\n";
        result = check(Py_CompileString(source.c_str(), origin_of(module_table[i]).c_str(), Py_file_input));
    });
    return result;
}

PyObject* loader_get_source(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* loader_exec_namespace(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    // The calling convention passes a bare argument array, so the count is tested before args[1]
    // is touched, and the dict type before Scope uses it as globals.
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
        // Unlike run_body, this does no module set-up and registers nothing in sys.modules; the
        // statements write straight into the given dict.
        py::dict builtins = builtins_for(args[1]);
        module_table[i].statements(Scope(args[1], builtins.ptr()));
    });
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// ---- Path side. ----

PyObject* loader_iter_modules(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"prefix", nullptr};
    PyObject* prefix = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|U:iter_modules", const_cast<char**>(keywords), &prefix))
        return nullptr;
    int owner = entry_of(self);
    PyObject* result = nullptr;
    guarded([&] {
        py::list out;
        // The unbound finder and a loader bound to a plain module have no children and return an
        // empty list.
        if (owner >= 0 && is_package_kind(module_table[owner].kind)) {
            std::string parent = module_table[owner].name + ".";
            for (size_t i = 0; i < module_table_size; ++i) {
                const std::string& n = module_table[i].name;
                // Only direct children are listed. For the parent "quelm.", "quelm.utils" leaves
                // "utils" and is kept, while "quelm.utils.hash" leaves "utils.hash" and is dropped
                // for its dot.
                if (n.compare(0, parent.size(), parent) != 0) continue;
                std::string rest = n.substr(parent.size());
                if (rest.empty() || rest.find('.') != std::string::npos) continue;
                py::str short_name(rest);
                // A caller that passes the prefix "quelm." gets "quelm.utils"; without a prefix it
                // gets the short name.
                py::object full = prefix ? py::reinterpret_steal<py::object>(
                                               check(PyUnicode_Concat(prefix, short_name.ptr())))
                                         : py::object(short_name);
                out.append(py::make_tuple(full, py::bool_(is_package_kind(module_table[i].kind))));
            }
        }
        result = out.release().ptr();
    });
    return result;
}

PyObject* path_hook(PyObject*, PyObject* entry) {
    PyObject* result = nullptr;
    bool ok = guarded([&] {
        // Both sides are made absolute and normalised, so a relative path entry or one with a
        // trailing slash still matches.
        py::object abspath = py::module_::import("os").attr("path").attr("abspath");
        py::object wanted = abspath(py::handle(entry));
        for (size_t i = 0; i < module_table_size; ++i) {
            if (!is_package_kind(module_table[i].kind)) continue;
            py::object dir = abspath(py::str(state.base + "/" + package_dir(module_table[i])));
            if (eq(dir, wanted)) {
                // The loader is bound to the matching package, which lets iter_modules know whose
                // children to list.
                result = new_loader(static_cast<int>(i)).release().ptr();
                return;
            }
        }
    });
    // An error raised during the comparison is passed on as it is. Finding no match is the normal
    // refusal: an ImportError makes the import system try the next path hook.
    if (!ok) return nullptr;
    if (!result) PyErr_SetString(PyExc_ImportError, "not a quelm package directory");
    return result;
}

// Finds nothing, whatever it is asked.
PyObject* no_path_finder(PyObject*, PyObject* const*, Py_ssize_t) { Py_RETURN_NONE; }

// The flags must agree with the real signature of each function, because the casts keep the
// compiler from noticing a mismatch.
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

// Python code cannot instantiate the type, so new_loader remains the way to get an instance and
// the entry field is set in each.
PyType_Spec loader_spec = {
    "quelm.PackageLoader",
    sizeof(LoaderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    loader_slots,
};

// The function objects made in install keep pointers to these definitions, so they need static
// storage.
PyMethodDef path_hook_def = {"quelm_path_hook", path_hook, METH_O, nullptr};
PyMethodDef no_path_finder_def = {"quelm_namespace_path_finder",
                                  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(no_path_finder)),
                                  METH_FASTCALL, nullptr};

// One-time steps of the first root set-up in the process.
void install(PyObject* root) {
    // The type has to exist before the next line can create the finder from it.
    loader_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&loader_spec)));
    state.meta_finder = new_loader(-1).release().ptr();
    state.path_hook = check(PyCFunction_New(&path_hook_def, nullptr));
    state.no_path_finder = check(PyCFunction_New(&no_path_finder_def, nullptr));

    py::object meta_path = py::module_::import("sys").attr("meta_path");
    // In an unmodified sys.meta_path, index 2 lies behind the finders for built-in and frozen
    // modules and ahead of the one that searches sys.path, so served names are found before the
    // file system is searched.
    call_method(meta_path, "insert"_id, {py::int_(2), state.meta_finder});
    py::object path_hooks = py::module_::import("sys").attr("path_hooks");
    call_method(path_hooks, "append"_id, {state.path_hook});

    // Served inside another package: every name of the tree gets its prefix.
    std::string root_name = py::str(attr_of(root, "__name__"_id)).cast<std::string>();
    size_t dot = root_name.rfind('.');
    if (dot != std::string::npos) {
        std::string prefix = root_name.substr(0, dot + 1);
        // A copy, because the loop also rewrites entry 0, where this name comes from.
        std::string own = module_table[0].name;  // "quelm"
        for (size_t i = 0; i < module_table_size; ++i) {
            std::string& n = module_table[i].name;
            // If the root is loaded as "app.quelm", the prefix is "app." and "quelm.utils" becomes
            // "app.quelm.utils". The paths stay as they are, since they are relative to the
            // directory of the extension file. Comparing with the dot included spares a name that
            // merely begins with the same letters.
            if (n == own || n.compare(0, own.size() + 1, own + ".") == 0) n = prefix + n;
        }
    }

    std::string file = py::str(attr_of(root, "__file__"_id)).cast<std::string>();
    size_t slash = file.rfind('/');
    // A file name without a slash means the current directory.
    state.base = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    std::string base_name = slash == std::string::npos ? file : file.substr(slash + 1);
    std::string own = root_name.substr(dot == std::string::npos ? 0 : dot + 1);
    // The suffix is all that follows the root's name: "quelm.abi3.so" gives ".abi3.so". A file
    // named otherwise contributes the part from its first dot, or ".so" if it has none.
    if (base_name.compare(0, own.size(), own) == 0 && base_name.size() > own.size() && base_name[own.size()] == '.')
        state.suffix = base_name.substr(own.size());
    else
        state.suffix = base_name.find('.') != std::string::npos ? base_name.substr(base_name.find('.')) : ".so";
    // Set after every step has succeeded; exec_root tests it to skip the installation on later
    // root set-ups.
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
            fail(PyExc_ImportError, "quelm can only be imported in the main interpreter");
        // The installation comes first because the loaders, base directory and suffix that the
        // set-up functions can ask for exist only after it.
        if (!state.installed) install(module);
        setup_package(module, 0, /*replace_spec_loader=*/true);
    });
    if (ok) return 0;
    // A failed root leaves no sys.modules entry behind; the first error wins.
    PyObject* exc = PyErr_GetRaisedException();
    // The error has been taken out of the indicator, so the clean-up calls run with none pending.
    // Their own failures, such as a name that is not registered, are cleared before the first
    // error is put back.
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
