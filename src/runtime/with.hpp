// The `with` statement, as the interpreter runs it, for bodies written in C++.
//
//     with manager as value:
//         body(value)
//
// __enter__ and __exit__ are looked up on the manager's type (special method
// lookup), __enter__ first, with the interpreter's TypeError when either is
// missing. On success __exit__(None, None, None) runs. When the body raises,
// __exit__(type, value, traceback) runs while that exception is the one being
// handled (so an error of __exit__ itself carries it as __context__); a true
// result suppresses the exception, otherwise it propagates unchanged.
#pragma once

#include "runtime/call.hpp"
#include "runtime/errors.hpp"
#include "runtime/names.hpp"

namespace quelm::rt {

namespace py = pybind11;

// The bound special method `name` of `manager`, looked up on its type.
// Raises TypeError "'<type>' object does not support the context manager
// protocol<suffix>" when the type has none.
py::object context_method(py::handle manager, py::handle name, const char* suffix);

// Calls exit(type, value, traceback) for the error `caught` and takes the
// truth value of its result, both while `caught` is the exception being
// handled. Returns whether the exit asked to suppress it.
bool exit_after_error(py::handle exit, const PyError& caught);

template <class F>
void with_block(py::handle manager, F&& body) {
    using namespace literals;
    py::object enter = context_method(manager, "__enter__"_id, "");
    py::object exit = context_method(manager, "__exit__"_id, " (missed __exit__ method)");
    py::object value = call(enter);
    try {
        as_python_error([&] { body(py::handle(value)); });
    } catch (PyError& e) {
        if (!exit_after_error(exit, e)) throw;
        return;
    }
    call(exit, {py::none(), py::none(), py::none()});
}

// A local that a `with` block may have left unassigned (when its __exit__
// suppressed an exception): the interpreter's UnboundLocalError on use.
py::handle use_local(const py::object& value, const char* name);

}  // namespace quelm::rt
