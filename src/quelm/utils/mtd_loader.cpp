// quelm.utils.mtd_loader: the standalone dump reader (pickle payloads only).
//
// Its imports are unguarded, so it does not import without cryptography or
// zstandard. It defines its own constants, exception family and functions;
// where a step is the same as in quelm.utils.mtdump, the same C++ code runs,
// looking the names up in this module's namespace.
#include "utils/mtdump/mtdump.hpp"

namespace quelm::utils {

using namespace rt::literals;

namespace {

// Data and key arrive by position, in the order of the .params list given to rt::define, so both
// must change together. The errors raised below are looked up in g, which makes them this module's
// own MTDFormatError and MTDDecryptionError.
py::object decrypt_data(const rt::Scope& g, const rt::Args& a) {
    // No availability test: the module does not exist without cryptography.
    return mtdump::decrypt_payload(g, a[0], a[1]);
}

py::object decompress_data(const rt::Scope& g, const rt::Args& a) {
    py::handle data = a[0], compression = a[1];
    // None means the bytes were stored uncompressed: the same object goes back, not a copy. The
    // handle owns nothing, so a new reference is taken for the return value.
    if (compression.is_none()) return py::reinterpret_borrow<py::object>(data);
    // The last argument skips the ZSTANDARD_AVAILABLE test, a name that this module does not bind.
    return mtdump::zstd_stage(g, data, compression, "decompress"_id, false);
}

py::object deserialize_obj(const rt::Scope& g, const rt::Args& a) {
    py::handle data = a[0], serializer = a[1];
    // pickle is looked up in g on each call, so a rebinding of the module's name takes effect.
    if (rt::eq(serializer, "pickle"_id)) return rt::call(rt::attr_of(g["pickle"_id], "loads"_id), {data});
    py::str name = rt::format(serializer);
    // PyUnicode_FromFormat returns a new reference, hence the steal. %U reads the str behind
    // name.ptr(), so name must live until the call ends. "dill" gives "Unsupported serializer:
    // dill. This loader only supports 'pickle'."
    rt::fail(PyExc_ValueError,
             py::reinterpret_steal<py::object>(rt::check(PyUnicode_FromFormat(
                 "Unsupported serializer: %U. This loader only supports 'pickle'.", name.ptr()))));
}

py::object load_dump(const rt::Scope& g, const rt::Args& a) {
    py::handle path = a[0], passphrase = a[1], checksum = a[2], storage_options = a[3];
    // This signature has no return_info, so the parsed info record is dropped and only the object
    // is returned.
    return mtdump::load_dump_steps(g, path, passphrase, checksum, storage_options).obj;
}

}  // namespace

void mtd_loader_statements(const rt::Scope& g) {
    for (const char* name : {"base64", "hashlib", "json", "pickle", "struct", "io"})
        g.set(py::str(name), rt::import_module(g, py::str(name), py::none()));
    rt::run_statement<"from urllib.request import urlopen, Request">(g);
    rt::run_statement<"from pathlib import Path">(g);
    rt::run_statement<"from typing import Any, Dict, Optional, Union">(g);

    mtdump::import_cryptography(g);
    // Bound under the short name zstd, because the shared zstd_stage looks it up by that name.
    g.set("zstd"_id, rt::import_module(g, "zstandard"_id, py::none()));

    mtdump::bind_constants(g);
    // Creates classes separate from those of mtdump: an except clause naming mtdump's MTDError
    // does not catch the one raised here.
    mtdump::define_exceptions(g);

    rt::define(g, {.name = "_prepare_key", .params = {"passphrase"},
                   .annotations = {{"passphrase", "Union[None, str, bytes]"}, {"return", "Optional[bytes]"}},
                   .body = mtdump::prepare_key});
    rt::define(g, {.name = "_decrypt_data", .params = {"data", "key"},
                   .annotations = {{"data", "bytes"}, {"key", "bytes"}, {"return", "bytes"}},
                   .body = decrypt_data});
    rt::define(g, {.name = "_decompress_data", .params = {"data", "compression"},
                   .annotations = {{"data", "bytes"}, {"compression", "Optional[str]"}, {"return", "bytes"}},
                   .body = decompress_data});
    rt::define(g, {.name = "_deserialize_obj", .params = {"data", "serializer"},
                   .annotations = {{"data", "bytes"}, {"serializer", "str"}, {"return", "Any"}},
                   .body = deserialize_obj});
    rt::define(g, {.name = "_calculate_checksum", .params = {"data"},
                   .annotations = {{"data", "bytes"}, {"return", "str"}}, .body = mtdump::calculate_checksum});
    // Three defaults for four parameters: as in a Python signature they belong to the last three,
    // and path stays required.
    rt::define(g, {.name = "load_dump", .params = {"path", "passphrase", "checksum", "storage_options"},
                   .defaults = "None, None, None",
                   .annotations = {{"path", "Union[str, Path]"}, {"passphrase", "Union[None, str, bytes]"},
                                   {"checksum", "Optional[str]"}, {"storage_options", "Optional[Dict[str, str]]"},
                                   {"return", "Any"}},
                   .body = load_dump});
}

}  // namespace quelm::utils
