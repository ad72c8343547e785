// Payload stages: serialisation, compression and the checksum.
#include "quelm/utils/mtdump/module.hpp"

namespace quelm::utils::mtdump {

using namespace rt::literals;

constexpr const char dill_missing[] = "dill is not installed. Please install it with 'pip install dill'";
constexpr const char zstd_missing[] = "zstandard is not installed. Please install it with 'pip install zstandard'";

// pickle.<method>(...) or, for "dill" while dill is available, dill.<method>(...).
// The name tests come before the availability test.
template <class Call>
static py::object serializer_stage(const rt::Scope& g, py::handle serializer, Call&& call) {
    // Each module is looked up only inside its own branch, so a pickle call touches neither
    // DILL_AVAILABLE nor the dill name, and a missing dill matters only to those who ask for it.
    if (rt::eq(serializer, "pickle"_id)) return call(g["pickle"_id]);
    if (rt::eq(serializer, "dill"_id)) {
        if (!rt::truthy(g["DILL_AVAILABLE"_id])) rt::raise_(PyExc_ImportError, dill_missing);
        return call(g["dill"_id]);
    }
    // Names are compared exactly, so "Pickle" or None ends up here. On a load, the name comes from
    // the dump record.
    rt::raise_(PyExc_ValueError, rt::fstring({"Unknown serializer: ", serializer}));
}

// The method argument is the attribute fetched from the zstd module, "compress" or "decompress",
// which lets both directions share one name test and one set of errors. With test_available false
// the availability test is skipped and the zstd name is used directly; both callers below pass
// true.
py::object zstd_stage(const rt::Scope& g, py::handle data, py::handle compression, py::handle method,
                      bool test_available) {
    if (rt::eq(compression, "zstd"_id)) {
        if (test_available && !rt::truthy(g["ZSTANDARD_AVAILABLE"_id])) rt::raise_(PyExc_ImportError, zstd_missing);
        return rt::call(rt::attr_of(g["zstd"_id], method), {data});
    }
    // None also lands here, so a caller that accepts None as "no compression" has to deal with it
    // before calling.
    rt::raise_(PyExc_ValueError, rt::fstring({"Unknown compression algorithm: ", compression}));
}

// save_dump passes obj, serializer and protocol by position, so this order has to match its call.
static py::object serialize_obj(const rt::Scope& g, py::handle obj, py::handle serializer, py::handle protocol) {
    return serializer_stage(g, serializer, [&](py::handle module) {
        return rt::call_kw(rt::attr_of(module, "dumps"_id), {obj}, {{"protocol"_id, protocol}});
    });
}

const rt::FunctionDef serialize_obj_def = {
    .name = "_serialize_obj",
    .params = {"obj", "serializer", "protocol"},
    .annotations = {{"obj", "Any"}, {"serializer", "Literal['pickle', 'dill']"}, {"protocol", "int"},
                    {"return", "bytes"}},
    .body = rt::body_of<serialize_obj>,
};

static py::object deserialize_obj(const rt::Scope& g, py::handle data, py::handle serializer) {
    return serializer_stage(g, serializer, [&](py::handle module) {
        // No protocol is needed here, since a pickle stream records its own.
        return rt::call(rt::attr_of(module, "loads"_id), {data});
    });
}

const rt::FunctionDef deserialize_obj_def = {
    .name = "_deserialize_obj",
    .params = {"data", "serializer"},
    .annotations = {{"data", "bytes"}, {"serializer", "Literal['pickle', 'dill']"}, {"return", "Any"}},
    .body = rt::body_of<deserialize_obj>,
};

static py::object compress_data(const rt::Scope& g, py::handle data, py::handle compression) {
    // No compression hands the input on as the same object.
    if (compression.is_none()) return rt::ref(data);
    // Only the data is passed, so the compression level is the library's default.
    return zstd_stage(g, data, compression, "compress"_id, true);
}

const rt::FunctionDef compress_data_def = {
    .name = "_compress_data",
    .params = {"data", "compression"},
    .annotations = {{"data", "bytes"}, {"compression", "Optional[str]"}, {"return", "bytes"}},
    .body = rt::body_of<compress_data>,
};

static py::object decompress_data(const rt::Scope& g, py::handle data, py::handle compression) {
    // A dump saved with compression None stores null in its JSON record, which is read back as
    // None and takes this path.
    if (compression.is_none()) return rt::ref(data);
    return zstd_stage(g, data, compression, "decompress"_id, true);
}

const rt::FunctionDef decompress_data_def = {
    .name = "_decompress_data",
    .params = {"data", "compression"},
    .annotations = {{"data", "bytes"}, {"compression", "Optional[str]"}, {"return", "bytes"}},
    .body = rt::body_of<decompress_data>,
};

// The digest covers the serialised bytes before compression and encryption; save_dump and
// load_dump_steps must both hash at that stage or no dump would verify. The result is 64 lowercase
// hex digits compared as text, so an expected checksum in capitals does not match.
static py::object calculate_checksum(const rt::Scope& g, py::handle data) {
    py::object digest = rt::call(rt::attr_of(g["hashlib"_id], "sha256"_id), {data});
    return rt::call_method(digest, "hexdigest"_id);
}

const rt::FunctionDef calculate_checksum_def = {
    .name = "_calculate_checksum",
    .params = {"data"},
    .annotations = {{"data", "bytes"}, {"return", "str"}},
    .body = rt::body_of<calculate_checksum>,
};

}  // namespace quelm::utils::mtdump
