/*
 * Turns C++ argument lists into interpreter calls and returns the results as owned objects. Three
 * of the functions lay out borrowed pointers in an ArgVector and use vectorcall, while
 * call_star_kw builds a real dict because its keywords are known only at run time. Callers must
 * keep the arguments alive until the call returns.
 */
#include "runtime/call.hpp"

#include <vector>

#include "runtime/interp_private.hpp"

namespace quelm::rt {

namespace {
// The argument vector of one vectorcall: on the stack for the usual handful of
// arguments, so a call allocates nothing of its own.
class ArgVector {
public:
    // The count includes the extra leading slot, so call stays on the stack for up to nine
    // arguments.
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
    // Points into this object's own storage, so a copied ArgVector would still refer to the
    // original.
    PyObject** data_;
};
}  // namespace

py::object call(py::handle callable, std::initializer_list<py::handle> args) {
    ArgVector argv(args.size() + 1);
    size_t i = 1;
    for (auto a : args) argv[i++] = a.ptr();
    // Slot 0 stays unset; the offset flag lets the callee borrow it temporarily, for instance to
    // prepend self without copying the arguments.
    return steal(PyObject_Vectorcall(
        callable.ptr(), argv.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object call_kw(py::handle callable, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword> keywords) {
    ArgVector argv(args.size() + keywords.size() + 1);
    size_t i = 1;
    for (auto a : args) argv[i++] = a.ptr();
    py::tuple names(keywords.size());
    Py_ssize_t k = 0;
    for (auto& [name, value] : keywords) {
        // SET_ITEM takes over a reference, hence the inc_ref; the values in argv stay borrowed.
        PyTuple_SET_ITEM(names.ptr(), k++, py::handle(name).inc_ref().ptr());
        argv[i++] = value.ptr();
    }
    // The count covers positional arguments only. With two of them and one keyword, argv has four
    // slots, the count is 2 and the keyword's value sits in slot 3.
    return steal(PyObject_Vectorcall(
        callable.ptr(), argv.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
        names.ptr()));
}

py::object call_star_kw(py::handle callable, py::handle args_tuple, py::handle mapping) {
    py::dict kwargs;
    if (!interp::merge_keywords(kwargs.ptr(), mapping.ptr(), callable.ptr())) throw_current();
    return steal(PyObject_Call(callable.ptr(), args_tuple.ptr(), kwargs.ptr()));
}

py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args) {
    ArgVector argv(args.size() + 1);
    // The receiver fills slot 0 and is counted, so one argument gives a count of 2.
    argv[0] = obj.ptr();
    size_t i = 1;
    for (auto a : args) argv[i++] = a.ptr();
    return steal(PyObject_VectorcallMethod(
        name.ptr(), argv.data(), (args.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace quelm::rt
