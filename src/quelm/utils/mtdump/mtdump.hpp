// quelm.utils.mtdump: the bodies of the module's functions, one file per stage.
#pragma once

#include "runtime/function.hpp"

namespace quelm::utils::mtdump {

namespace py = pybind11;

// Payload stages (stages.cpp).
py::object serialize_obj(const rt::Scope& g, const rt::Args& a);
py::object deserialize_obj(const rt::Scope& g, const rt::Args& a);
py::object compress_data(const rt::Scope& g, const rt::Args& a);
py::object decompress_data(const rt::Scope& g, const rt::Args& a);
py::object calculate_checksum(const rt::Scope& g, const rt::Args& a);

// Keys and encryption (crypto.cpp).
py::object generate_key(const rt::Scope& g, const rt::Args& a);
py::object prepare_key(const rt::Scope& g, const rt::Args& a);
py::object encrypt_data(const rt::Scope& g, const rt::Args& a);
py::object decrypt_data(const rt::Scope& g, const rt::Args& a);

// Environment record (environment.cpp).
py::object get_environment_info(const rt::Scope& g, const rt::Args& a);
py::object get_loaded_modules_info(const rt::Scope& g, const rt::Args& a);

// Writer and reader (writer.cpp, reader.cpp).
py::object save_dump(const rt::Scope& g, const rt::Args& a);
py::object load_dump(const rt::Scope& g, const rt::Args& a);

// Self-test, run when the module is the main program (selftest.cpp).
void run_self_test(const rt::Scope& g);

}  // namespace quelm::utils::mtdump
