// quelm.utils.mtdump: the module's function definitions (each beside its body,
// one file per stage), and the pieces quelm.utils.mtd_loader shares.
#pragma once

#include "runtime/call.hpp"
#include "runtime/containers.hpp"
#include "runtime/exceptions.hpp"
#include "runtime/function.hpp"
#include "runtime/import.hpp"
#include "runtime/iteration.hpp"
#include "runtime/operators.hpp"
#include "runtime/std_module.hpp"
#include "runtime/text.hpp"
#include "runtime/with.hpp"

namespace quelm::utils::mtdump {

namespace py = pybind11;

// The standard modules that the code uses directly (os, io, sys, importlib,
// importlib.metadata), never through a module namespace: imported once and kept.
using rt::std_module;

// The function definitions, by file: payload stages (stages.cpp), keys and
// encryption (crypto.cpp), the environment record (environment.cpp), the
// writer and the reader (writer.cpp, reader.cpp).
extern const rt::FunctionDef serialize_obj_def, deserialize_obj_def, compress_data_def, decompress_data_def,
    calculate_checksum_def;
extern const rt::FunctionDef generate_key_def, prepare_key_def, encrypt_data_def, decrypt_data_def;
extern const rt::FunctionDef get_environment_info_def, get_loaded_modules_info_def;
extern const rt::FunctionDef save_dump_def, load_dump_def;

// Self-test, run when the module is the main program (selftest.cpp).
void run_self_test(const rt::Scope& g);

// ---- Shared with quelm.utils.mtd_loader. Each piece looks its names up in
// the Scope it is given, so the same code serves both modules where the steps
// are the same. The loader also takes the definitions of _prepare_key and
// _calculate_checksum whole, and those of _decrypt_data and _decompress_data
// with bodies of its own. ----

// The three from-imports of cryptography (Cipher, algorithms, modes; padding;
// default_backend), each binding its names as it runs (module.cpp).
void import_cryptography(const rt::Scope& g);
// MAGIC_NUMBER, INFO_LEN_FORMAT, PAYLOAD_LEN_FORMAT, AES_KEY_SIZE, IV_SIZE (module.cpp).
void bind_constants(const rt::Scope& g);
// MTDError and its three subclasses, as class statements create them (module.cpp).
void define_exceptions(const rt::Scope& g);

// The Zstandard stage after the test for None: "zstd" runs zstd.<method>(data),
// after the ZSTANDARD_AVAILABLE test when `test_available`; any other name
// raises the "Unknown compression algorithm: " ValueError (stages.cpp).
py::object zstd_stage(const rt::Scope& g, py::handle data, py::handle compression, py::handle method,
                      bool test_available);

// _decrypt_data after its availability test: length test, cipher, guarded
// decryption and unpadding (crypto.cpp).
py::object decrypt_payload(const rt::Scope& g, py::handle data, py::handle key);

// load_dump up to the deserialised object; `info` is the parsed dump info
// record (reader.cpp).
struct LoadedDump {
    py::object obj;
    py::object info;
};
LoadedDump load_dump_steps(const rt::Scope& g, py::handle path, py::handle passphrase, py::handle checksum,
                           py::handle storage_options);

}  // namespace quelm::utils::mtdump
