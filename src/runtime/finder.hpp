// The module table and the package finder: one loader type that is the
// meta-path finder, every served module's loader, and the path-hook loader.
#pragma once

#include <Python.h>

#include <string>

#include "runtime/scope.hpp"

namespace quelm::rt {

enum class Kind {
    package,            // a package with a body (quelm, quelm.utils)
    namespace_package,  // quelm.curve: a namespace search path, no body
    module,             // a plain module
};

// The statements of a module, run on its namespace after the common set-up.
using Statements = void (*)(const Scope& g);

struct ModuleEntry {
    std::string name;        // full dotted name; gains a prefix when served inside another package
    const char* path;        // path of the module below the base directory, without suffix
    Kind kind;
    Statements statements;   // nullptr for a package without statements of its own
};

// Root package execution step: one-time finder installation, then the root's
// module attributes. Returns 0, or -1 with an exception set.
int exec_root(PyObject* module);

}  // namespace quelm::rt

namespace quelm::rt {
// The served modules, in table order (defined next to PyInit_quelm).
extern ModuleEntry module_table[];
extern const size_t module_table_size;
}  // namespace quelm::rt
