// quelm.utils.mtdump, module body: imports, optional-package probes,
// container constants, the exception family and the function objects.
#include "utils/mtdump/mtdump.hpp"

namespace quelm::utils {

using namespace rt::literals;

namespace mtdump {

namespace {

// Runs one guarded probe: `except ImportError:` (the name as the module body
// sees it at that moment, normally the built-in class) sets the flag False and
// discards the error; anything else propagates.
template <class F>
void probe(const rt::Scope& g, py::handle flag, F&& statements) {
    // The flag turns True only after all the statements have run. When a later one fails, names
    // bound by earlier ones stay bound, so code must test the flag and not whether a name such as
    // Cipher exists.
    try {
        statements();
        g.set(flag, py::bool_(true));
    } catch (rt::PyError& e) {
        rt::HandledException handling(e);
        // ModuleNotFoundError is a subclass of ImportError, so a package that is not installed
        // matches. The bare throw passes any other error on and leaves the flag unbound.
        if (!rt::except_matches(e, g["ImportError"_id])) throw;
        g.set(flag, py::bool_(false));
    }
}

}  // namespace

// Does no error handling, so that the caller decides: mtdump runs it inside a probe, while the
// loader lets a failure end its own import.
void import_cryptography(const rt::Scope& g) {
    rt::run_statement<"from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes">(g);
    rt::run_statement<"from cryptography.hazmat.primitives import padding">(g);
    rt::run_statement<"from cryptography.hazmat.backends import default_backend">(g);
}

void define_exceptions(const rt::Scope& g) {
    // As a class statement without a body creates them: the metaclass of the
    // base, a namespace holding only __module__ and __qualname__.
    auto make = [&](const char* name, py::handle base) {
        // Py_TYPE returns a borrowed pointer, so a reference is taken. For Exception the metaclass
        // is type, and the call below is the three-argument form type(name, bases, namespace).
        py::object metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
        py::dict ns;
        // Taken from the module being set up, so this code gives mtdump and the loader classes
        // that name their own module. __name__ must already be in g.
        ns["__module__"] = g["__name__"_id];
        ns["__qualname__"] = py::str(name);
        g.set(py::str(name), rt::call(metaclass, {py::str(name), py::make_tuple(base), ns}));
    };
    // MTDError comes first because the next three fetch it from g as their base. The family
    // derives from Exception and not from ValueError, so the ValueErrors of prepare_key lie
    // outside it.
    make("MTDError", PyExc_Exception);
    make("MTDFormatError", g["MTDError"_id]);
    make("MTDChecksumError", g["MTDError"_id]);
    make("MTDDecryptionError", g["MTDError"_id]);
}

void bind_constants(const rt::Scope& g) {
    // The explicit length gives exactly four bytes, without the literal's closing null.
    g.set("MAGIC_NUMBER"_id, py::bytes("MTD1", 4));
    // In struct notation, a little-endian unsigned 64-bit integer: 8 bytes on every platform. A
    // length of 5 packs as one byte 05 and seven bytes 00.
    g.set("INFO_LEN_FORMAT"_id, py::str("<Q"));
    g.set("PAYLOAD_LEN_FORMAT"_id, py::str("<Q"));
    // In bytes, so 256 bits. _generate_key and prepare_key both read this name, which keeps
    // generated keys acceptable to the length test.
    g.set("AES_KEY_SIZE"_id, py::int_(32));
    // CBC needs an IV of one AES block, 16 bytes. encrypt_data draws this many bytes and
    // decrypt_payload cuts at the same place, so another value would split existing payloads
    // wrongly.
    g.set("IV_SIZE"_id, py::int_(16));
}

}  // namespace mtdump

void mtdump_statements(const rt::Scope& g) {
    using namespace mtdump;
    for (const char* name : {"base64", "datetime", "hashlib", "importlib", "json", "os", "pickle", "struct", "sys", "io"})
        g.set(py::str(name), rt::import_module(g, py::str(name), py::none()));
    // Stored under the top name importlib, as Python's "import importlib.metadata" binds it;
    // loading the submodule makes metadata reachable as an attribute.
    g.set("importlib"_id, rt::import_module(g, py::str("importlib.metadata"), py::none()));
    rt::run_statement<"from urllib.request import urlopen, Request">(g);
    rt::run_statement<"from pathlib import Path">(g);
    rt::run_statement<"from typing import Any, Dict, Literal, Optional, Union">(g);

    // The three probes are independent: without dill, only DILL_AVAILABLE becomes False and the
    // module still loads.
    probe(g, "CRYPTOGRAPHY_AVAILABLE"_id, [&] { import_cryptography(g); });
    // Without zstandard the name zstd stays unbound, so ZSTANDARD_AVAILABLE has to be tested
    // before zstd is used.
    probe(g, "ZSTANDARD_AVAILABLE"_id, [&] { g.set("zstd"_id, rt::import_module(g, "zstandard"_id, py::none())); });
    probe(g, "DILL_AVAILABLE"_id, [&] { g.set("dill"_id, rt::import_module(g, "dill"_id, py::none())); });

    bind_constants(g);
    define_exceptions(g);

    rt::define(g, {.name = "_get_environment_info", .params = {},
                   .annotations = {{"return", "Dict[str, Optional[str]]"}}, .body = get_environment_info});
    rt::define(g, {.name = "_get_loaded_modules_info", .params = {},
                   .annotations = {{"return", "Dict[str, Optional[str]]"}}, .body = get_loaded_modules_info});
    rt::define(g, {.name = "_generate_key", .params = {},
                   .annotations = {{"return", "bytes"}}, .body = generate_key});
    rt::define(g, {.name = "_prepare_key", .params = {"passphrase"},
                   .annotations = {{"passphrase", "Union[None, str, bytes]"}, {"return", "Optional[bytes]"}},
                   .body = prepare_key});
    rt::define(g, {.name = "_encrypt_data", .params = {"data", "key"},
                   .annotations = {{"data", "bytes"}, {"key", "bytes"}, {"return", "bytes"}},
                   .body = encrypt_data});
    rt::define(g, {.name = "_decrypt_data", .params = {"data", "key"},
                   .annotations = {{"data", "bytes"}, {"key", "bytes"}, {"return", "bytes"}},
                   .body = decrypt_data});
    rt::define(g, {.name = "_compress_data", .params = {"data", "compression"},
                   .annotations = {{"data", "bytes"}, {"compression", "Optional[str]"}, {"return", "bytes"}},
                   .body = compress_data});
    rt::define(g, {.name = "_decompress_data", .params = {"data", "compression"},
                   .annotations = {{"data", "bytes"}, {"compression", "Optional[str]"}, {"return", "bytes"}},
                   .body = decompress_data});
    rt::define(g, {.name = "_serialize_obj", .params = {"obj", "serializer", "protocol"},
                   .annotations = {{"obj", "Any"}, {"serializer", "Literal['pickle', 'dill']"},
                                   {"protocol", "int"}, {"return", "bytes"}},
                   .body = serialize_obj});
    rt::define(g, {.name = "_deserialize_obj", .params = {"data", "serializer"},
                   .annotations = {{"data", "bytes"}, {"serializer", "Literal['pickle', 'dill']"}, {"return", "Any"}},
                   .body = deserialize_obj});
    rt::define(g, {.name = "_calculate_checksum", .params = {"data"},
                   .annotations = {{"data", "bytes"}, {"return", "str"}}, .body = calculate_checksum});
    // Five defaults for seven parameters: obj and path are required, then compression is 'zstd',
    // protocol 5, serializer 'pickle', and passphrase and meta None. Leaving compression out
    // therefore differs from passing None.
    rt::define(g, {.name = "save_dump",
                   .params = {"obj", "path", "compression", "protocol", "serializer", "passphrase", "meta"},
                   .defaults = "'zstd', 5, 'pickle', None, None",
                   .annotations = {{"obj", "Any"}, {"path", "Union[str, Path]"},
                                   {"compression", "Optional[Literal['zstd']]"}, {"protocol", "int"},
                                   {"serializer", "Literal['pickle', 'dill']"},
                                   {"passphrase", "Union[None, str, bytes, Literal['auto']]"},
                                   {"meta", "Optional[Dict[str, Any]]"},
                                   {"return", "Dict[str, Union[str, Path]]"}},
                   .body = save_dump});
    // The fourth position is return_info here but storage_options in the loader's load_dump, so a
    // call with four positional arguments does not carry over between the two modules.
    rt::define(g, {.name = "load_dump",
                   .params = {"path", "passphrase", "checksum", "return_info", "storage_options"},
                   .defaults = "None, None, False, None",
                   .annotations = {{"path", "Union[str, Path]"}, {"passphrase", "Union[None, str, bytes]"},
                                   {"checksum", "Optional[str]"}, {"return_info", "bool"},
                                   {"storage_options", "Optional[Dict[str, str]]"},
                                   {"return", "Union[Any, tuple[Any, dict]]"}},
                   .body = load_dump});

    // Stays last, so that the constants, exceptions and functions are all in g before the
    // self-test starts. On an ordinary import __name__ is the module's own name and nothing runs.
    if (rt::eq(g["__name__"_id], py::str("__main__"))) run_self_test(g);
}

}  // namespace quelm::utils
