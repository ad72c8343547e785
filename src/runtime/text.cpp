#include "runtime/text.hpp"

#include "runtime/errors.hpp"

namespace quelm::rt {

py::str str(py::handle v) { return steal<py::str>(PyObject_Str(v.ptr())); }

py::str format(py::handle v) { return steal<py::str>(PyObject_Format(v.ptr(), nullptr)); }

py::str format(py::handle v, const char* spec) {
    py::object text = steal(PyUnicode_FromString(spec));
    return steal<py::str>(PyObject_Format(v.ptr(), text.ptr()));
}

py::str concat(py::handle a, py::handle b) {
    return steal<py::str>(PyUnicode_Concat(a.ptr(), b.ptr()));
}

py::str fstring(std::initializer_list<FPart> parts) {
    py::list pieces;
    for (const FPart& part : parts) {
        if (part.literal())
            pieces.append(steal(PyUnicode_FromString(part.literal())));
        else if (part.formatted())
            pieces.append(part.value());
        else
            pieces.append(format(part.value()));
    }
    py::str empty("");
    return steal<py::str>(PyUnicode_Join(empty.ptr(), pieces.ptr()));
}

}  // namespace quelm::rt
