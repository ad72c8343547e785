#include "runtime/errors.hpp"

#include <exception>
#include <new>

namespace quelm::rt {

void throw_current() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "quelm: error return without exception set");
    throw PyError(PyErr_GetRaisedException());
}

namespace detail {

void set_error_from_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        // Already captured (and probed) by pybind11; set again as it holds it.
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
}

}  // namespace detail

}  // namespace quelm::rt
