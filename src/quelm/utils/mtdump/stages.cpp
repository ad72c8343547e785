// Payload stages: serialisation, compression and the checksum.
#include "utils/mtdump/mtdump.hpp"

namespace quelm::utils::mtdump {

using namespace rt::literals;

namespace {

constexpr const char dill_missing[] = "dill is not installed. Please install it with 'pip install dill'";
constexpr const char zstd_missing[] = "zstandard is not installed. Please install it with 'pip install zstandard'";

// pickle.<method>(...) or, for "dill" while dill is available, dill.<method>(...).
// The name tests come before the availability test.
template <class Call>
py::object serializer_stage(const rt::Scope& g, py::handle serializer, Call&& call) {
    // The first matching name wins, so "pickle" never consults DILL_AVAILABLE and works without
    // dill. The chosen module is looked up in g only after its tests have passed.
    if (rt::eq(serializer, "pickle"_id)) return call(g["pickle"_id]);
    if (rt::eq(serializer, "dill"_id)) {
        if (!rt::truthy(g["DILL_AVAILABLE"_id])) rt::fail(PyExc_ImportError, dill_missing);
        return call(g["dill"_id]);
    }
    rt::fail(PyExc_ValueError, rt::text_plus("Unknown serializer: ", serializer));
}

}  // namespace

py::object serialize_obj(const rt::Scope& g, const rt::Args& a) {
    py::handle obj = a[0], serializer = a[1], protocol = a[2];
    return serializer_stage(g, serializer, [&](py::handle module) {
        // The protocol goes through unchanged as a keyword argument; with pickle, None selects the
        // default protocol.
        return rt::call_kw(rt::attr_of(module, "dumps"_id), {obj}, {{"protocol"_id, protocol}});
    });
}

py::object deserialize_obj(const rt::Scope& g, const rt::Args& a) {
    py::handle data = a[0], serializer = a[1];
    return serializer_stage(g, serializer, [&](py::handle module) {
        // The caller has to name a serializer that can read the data; save_dump records the one it
        // used under "serializer" in the dump info.
        return rt::call(rt::attr_of(module, "loads"_id), {data});
    });
}

// Shared by both directions: method names the function to fetch from the zstd module. The
// algorithm test comes first, so an unknown name gives ValueError even when zstandard is absent.
// None would also end there, which is why both callers below handle it beforehand.
py::object zstd_stage(const rt::Scope& g, py::handle data, py::handle compression, py::handle method,
                      bool test_available) {
    if (rt::eq(compression, "zstd"_id)) {
        if (test_available && !rt::truthy(g["ZSTANDARD_AVAILABLE"_id])) rt::fail(PyExc_ImportError, zstd_missing);
        return rt::call(rt::attr_of(g["zstd"_id], method), {data});
    }
    rt::fail(PyExc_ValueError, rt::text_plus("Unknown compression algorithm: ", compression));
}

py::object compress_data(const rt::Scope& g, const rt::Args& a) {
    py::handle data = a[0], compression = a[1];
    // No compression hands the input on as the same object.
    if (compression.is_none()) return py::reinterpret_borrow<py::object>(data);
    return zstd_stage(g, data, compression, "compress"_id, true);
}

py::object decompress_data(const rt::Scope& g, const rt::Args& a) {
    py::handle data = a[0], compression = a[1];
    // Mirrors compress_data: data stored without compression comes back as the same object.
    if (compression.is_none()) return py::reinterpret_borrow<py::object>(data);
    return zstd_stage(g, data, compression, "decompress"_id, true);
}

py::object calculate_checksum(const rt::Scope& g, const rt::Args& a) {
    py::handle data = a[0];
    // SHA-256 gives 32 bytes, which hexdigest turns into 64 characters of text that can go
    // straight into JSON.
    py::object digest = rt::call(rt::attr_of(g["hashlib"_id], "sha256"_id), {data});
    return rt::call_method(digest, "hexdigest"_id);
}

}  // namespace quelm::utils::mtdump
