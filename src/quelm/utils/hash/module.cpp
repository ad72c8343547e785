// quelm.utils.hash: a short base32 fingerprint of any object dill can serialise.
#include "runtime/call.hpp"
#include "runtime/function.hpp"
#include "runtime/import.hpp"
#include "runtime/operators.hpp"

namespace quelm::utils::hash {

using namespace rt::literals;

static py::object obj_to_hash(const rt::Scope& g, py::handle obj, py::handle size) {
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

static const rt::FunctionDef obj_to_hash_def = {
    .name = "obj_to_hash",
    .params = {"obj", "size"},
    .defaults = "5",
    .annotations = {{"obj", "object"}, {"size", "int"}, {"return", "str"}},
    .body = rt::body_of<obj_to_hash>,
};

void statements(const rt::Scope& g) {
    g.set("hashlib"_id, rt::import_module(g, "hashlib"_id, py::none()));
    g.set("base64"_id, rt::import_module(g, "base64"_id, py::none()));
    g.set("dill"_id, rt::import_module(g, "dill"_id, py::none()));
    rt::define(g, obj_to_hash_def);
}

}  // namespace quelm::utils::hash
