// quelm.utils.hash: a short base32 fingerprint of any object dill can serialise.
#include "runtime/function.hpp"

namespace quelm::utils {

using namespace rt::literals;

namespace {

py::object obj_to_hash(const rt::Scope& g, const rt::Args& a) {
    py::handle obj = a[0], size = a[1];
    py::object obj_pkl = rt::call(rt::attr_of(g["dill"_id], "dumps"_id), {obj});
    py::object h = rt::call_kw(rt::attr_of(g["hashlib"_id], "blake2b"_id), {}, {{"digest_size"_id, size}});
    rt::call_method(h, "update"_id, {obj_pkl});
    // base64.b32encode(h.digest()): the callee before its argument.
    py::object b32encode = rt::attr_of(g["base64"_id], "b32encode"_id);
    py::object digest = rt::call_method(h, "digest"_id);
    py::object encoded = rt::call(b32encode, {digest});
    py::object text = rt::call_method(encoded, "decode"_id, {"utf-8"_id});
    py::object version = rt::call_method(text, "replace"_id, {"="_id, "0"_id});
    return version;
}

}  // namespace

// obj_to_hash looks up these three module names in g at each call, so they must stay bound under
// the same names.
void hash_statements(const rt::Scope& g) {
    g.set("hashlib"_id, rt::import_module(g, "hashlib"_id, py::none()));
    g.set("base64"_id, rt::import_module(g, "base64"_id, py::none()));
    g.set("dill"_id, rt::import_module(g, "dill"_id, py::none()));
    rt::define(g, {
        .name = "obj_to_hash",
        .params = {"obj", "size"},
        .defaults = "5",
        .annotations = {{"obj", "object"}, {"size", "int"}, {"return", "str"}},
        .body = obj_to_hash,
    });
}

}  // namespace quelm::utils
