// quelm.utils.mtdump: the bodies of the module's functions, one file per stage.
#pragma once

#include "runtime/function.hpp"
#include "runtime/std_module.hpp"

namespace quelm::utils::mtdump {

namespace py = pybind11;

// The standard modules that the code uses directly (os, io, sys, importlib,
// importlib.metadata), never through a module namespace: imported once and kept.
using rt::std_module;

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

// ---- Module frame pieces that quelm.utils.mtd_loader shares (frame.cpp). ----

// The three from-imports of cryptography (Cipher, algorithms, modes; padding;
// default_backend), each binding its names as it runs.
void import_cryptography(const rt::Scope& g);
// MAGIC_NUMBER, INFO_LEN_FORMAT, PAYLOAD_LEN_FORMAT, AES_KEY_SIZE, IV_SIZE.
void bind_constants(const rt::Scope& g);
// MTDError and its three subclasses, as class statements create them.
void define_exceptions(const rt::Scope& g);

// ---- Steps that quelm.utils.mtd_loader shares. Each looks its names up in the
// Scope it is given, so the same code serves both modules where the steps are
// the same; _prepare_key and _calculate_checksum are shared as whole bodies. ----

// The Zstandard stage after the test for None: "zstd" runs zstd.<method>(data),
// after the ZSTANDARD_AVAILABLE test when `test_available`; any other name
// raises the "Unknown compression algorithm: " ValueError.
py::object zstd_stage(const rt::Scope& g, py::handle data, py::handle compression, py::handle method,
                      bool test_available);

// _decrypt_data after its availability test: length test, cipher, guarded
// decryption and unpadding.
py::object decrypt_payload(const rt::Scope& g, py::handle data, py::handle key);

// load_dump up to the deserialised object; `info` is the parsed dump info record.
struct LoadedDump {
    py::object obj;
    py::object info;
};
LoadedDump load_dump_steps(const rt::Scope& g, py::handle path, py::handle passphrase, py::handle checksum,
                           py::handle storage_options);

}  // namespace quelm::utils::mtdump
