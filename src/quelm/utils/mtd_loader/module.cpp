// quelm.utils.mtd_loader: the standalone dump reader (pickle payloads only).
//
// Its imports are unguarded, so it does not import without cryptography or
// zstandard. It defines its own constants, exception family and functions;
// where a step is the same as in quelm.utils.mtdump, the same C++ code runs,
// looking the names up in this module's namespace.
#include "quelm/utils/mtdump/module.hpp"

namespace quelm::utils::mtd_loader {

using namespace rt::literals;

// _decrypt_data: mtdump's header, no availability test (the module does not
// exist without cryptography).
static py::object decrypt_data(const rt::Scope& g, py::handle data, py::handle key) {
    return mtdump::decrypt_payload(g, data, key);
}

// _decompress_data: mtdump's header, no availability test.
static py::object decompress_data(const rt::Scope& g, py::handle data, py::handle compression) {
    if (compression.is_none()) return rt::ref(data);
    return mtdump::zstd_stage(g, data, compression, "decompress"_id, false);
}

static py::object deserialize_obj(const rt::Scope& g, py::handle data, py::handle serializer) {
    if (rt::eq(serializer, "pickle"_id)) return rt::call(rt::attr_of(g["pickle"_id], "loads"_id), {data});
    rt::raise_(PyExc_ValueError,
               rt::fstring({"Unsupported serializer: ", serializer, ". This loader only supports 'pickle'."}));
}

static const rt::FunctionDef deserialize_obj_def = {
    .name = "_deserialize_obj",
    .params = {"data", "serializer"},
    .annotations = {{"data", "bytes"}, {"serializer", "str"}, {"return", "Any"}},
    .body = rt::body_of<deserialize_obj>,
};

static py::object load_dump(const rt::Scope& g, py::handle path, py::handle passphrase, py::handle checksum,
                            py::handle storage_options) {
    return mtdump::load_dump_steps(g, path, passphrase, checksum, storage_options).obj;
}

static const rt::FunctionDef load_dump_def = {
    .name = "load_dump",
    .params = {"path", "passphrase", "checksum", "storage_options"},
    .defaults = "None, None, None",
    .annotations = {{"path", "Union[str, Path]"}, {"passphrase", "Union[None, str, bytes]"},
                    {"checksum", "Optional[str]"}, {"storage_options", "Optional[Dict[str, str]]"},
                    {"return", "Any"}},
    .body = rt::body_of<load_dump>,
};

void statements(const rt::Scope& g) {
    for (const char* name : {"base64", "hashlib", "json", "pickle", "struct", "io"})
        g.set(py::str(name), rt::import_module(g, py::str(name), py::none()));
    rt::run_statement<"from urllib.request import urlopen, Request">(g);
    rt::run_statement<"from pathlib import Path">(g);
    rt::run_statement<"from typing import Any, Dict, Optional, Union">(g);

    mtdump::import_cryptography(g);
    g.set("zstd"_id, rt::import_module(g, "zstandard"_id, py::none()));

    mtdump::bind_constants(g);
    mtdump::define_exceptions(g);

    rt::define(g, mtdump::prepare_key_def);
    rt::define(g, mtdump::decrypt_data_def.with_body(rt::body_of<decrypt_data>));
    rt::define(g, mtdump::decompress_data_def.with_body(rt::body_of<decompress_data>));
    rt::define(g, deserialize_obj_def);
    rt::define(g, mtdump::calculate_checksum_def);
    rt::define(g, load_dump_def);
}

}  // namespace quelm::utils::mtd_loader
