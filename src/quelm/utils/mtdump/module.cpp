// quelm.utils.mtdump, module body: imports, optional-package probes,
// container constants, the exception family and the function objects.
#include "quelm/utils/mtdump/module.hpp"

namespace quelm::utils::mtdump {

using namespace rt::literals;

namespace {

// Runs one guarded probe: `except ImportError:` (the name as the module body
// sees it at that moment, normally the built-in class) sets the flag False and
// discards the error; anything else propagates.
template <class F>
void probe(const rt::Scope& g, py::handle flag, F&& imports) {
    rt::try_except(
        [&] {
            imports();
            g.set(flag, py::bool_(true));
        },
        [&] { return g["ImportError"_id]; }, [&](const rt::PyError&) { g.set(flag, py::bool_(false)); });
}

}  // namespace

void import_cryptography(const rt::Scope& g) {
    rt::run_statement<"from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes">(g);
    rt::run_statement<"from cryptography.hazmat.primitives import padding">(g);
    rt::run_statement<"from cryptography.hazmat.backends import default_backend">(g);
}

void define_exceptions(const rt::Scope& g) {
    // As a class statement without a body creates them: the metaclass of the
    // base, a namespace holding only __module__ and __qualname__.
    auto make = [&](const char* name, py::handle base) {
        py::object metaclass = rt::type_of(base);
        py::dict ns;
        ns["__module__"] = g["__name__"_id];
        ns["__qualname__"] = py::str(name);
        g.set(py::str(name), rt::call(metaclass, {py::str(name), py::make_tuple(base), ns}));
    };
    make("MTDError", PyExc_Exception);
    make("MTDFormatError", g["MTDError"_id]);
    make("MTDChecksumError", g["MTDError"_id]);
    make("MTDDecryptionError", g["MTDError"_id]);
}

void bind_constants(const rt::Scope& g) {
    g.set("MAGIC_NUMBER"_id, py::bytes("MTD1", 4));
    g.set("INFO_LEN_FORMAT"_id, py::str("<Q"));
    g.set("PAYLOAD_LEN_FORMAT"_id, py::str("<Q"));
    g.set("AES_KEY_SIZE"_id, py::int_(32));
    g.set("IV_SIZE"_id, py::int_(16));
}

void statements(const rt::Scope& g) {
    for (const char* name : {"base64", "datetime", "hashlib", "importlib", "json", "os", "pickle", "struct", "sys", "io"})
        g.set(py::str(name), rt::import_module(g, py::str(name), py::none()));
    g.set("importlib"_id, rt::import_module(g, py::str("importlib.metadata"), py::none()));
    rt::run_statement<"from urllib.request import urlopen, Request">(g);
    rt::run_statement<"from pathlib import Path">(g);
    rt::run_statement<"from typing import Any, Dict, Literal, Optional, Union">(g);

    probe(g, "CRYPTOGRAPHY_AVAILABLE"_id, [&] { import_cryptography(g); });
    probe(g, "ZSTANDARD_AVAILABLE"_id, [&] { g.set("zstd"_id, rt::import_module(g, "zstandard"_id, py::none())); });
    probe(g, "DILL_AVAILABLE"_id, [&] { g.set("dill"_id, rt::import_module(g, "dill"_id, py::none())); });

    bind_constants(g);
    define_exceptions(g);

    for (const rt::FunctionDef* def :
         {&get_environment_info_def, &get_loaded_modules_info_def, &generate_key_def, &prepare_key_def,
          &encrypt_data_def, &decrypt_data_def, &compress_data_def, &decompress_data_def, &serialize_obj_def,
          &deserialize_obj_def, &calculate_checksum_def, &save_dump_def, &load_dump_def})
        rt::define(g, *def);

    if (rt::eq(g["__name__"_id], py::str("__main__"))) run_self_test(g);
}

}  // namespace quelm::utils::mtdump
