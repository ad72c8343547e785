// load_dump: fetch the source, take the container apart, then key, decrypt,
// decompress, verify the checksum and deserialise. The steps up to the
// object are shared with quelm.utils.mtd_loader, whose reader differs only in
// having no return_info (the names the steps use are looked up in the
// namespace of the module that runs them).
#include "quelm/utils/mtdump/module.hpp"

namespace quelm::utils::mtdump {

using namespace rt::literals;

namespace {

bool is_url(py::handle path) {
    if (!rt::is_instance(path, rt::str_type())) return false;
    py::object startswith = rt::attr_of(path, "startswith"_id);
    if (rt::truthy(rt::call(startswith, {"http://"_id}))) return true;
    startswith = rt::attr_of(path, "startswith"_id);
    return rt::truthy(rt::call(startswith, {"https://"_id}));
}

// req = Request(path, headers=storage_options or {})
// with urlopen(req) as response:
//     f = io.BytesIO(response.read())
py::object fetch(const rt::Scope& g, py::handle path, py::handle storage_options) {
    py::object Request = g["Request"_id];
    py::object headers = rt::truthy(storage_options) ? rt::ref(storage_options)
                                                     : py::dict();
    py::object req = rt::call_kw(Request, {path}, {{"headers"_id, headers}});
    py::object urlopen = g["urlopen"_id];
    py::object opened = rt::call(urlopen, {req});
    py::object f;
    rt::with_block(opened, [&](py::handle response) {
        py::object BytesIO = rt::attr_of(std_module<"io">(), "BytesIO"_id);
        py::object body = rt::call(rt::attr_of(response, "read"_id));
        f = rt::call(BytesIO, {body});
    });
    return rt::ref(rt::use_local(f, "f"));
}

// The first item of struct.unpack(<format name>, data).
py::object unpack_length(const rt::Scope& g, py::handle format_name, py::handle data) {
    py::object unpack = rt::attr_of(g["struct"_id], "unpack"_id);
    py::object values = rt::call(unpack, {g[format_name], data});
    return rt::item_of(values, py::int_(0));
}

// f.read(struct.calcsize(<format name>))
py::object read_length_field(const rt::Scope& g, py::handle f, py::handle format_name) {
    py::object read = rt::attr_of(f, "read"_id);
    py::object calcsize = rt::attr_of(g["struct"_id], "calcsize"_id);
    py::object size = rt::call(calcsize, {g[format_name]});
    return rt::call(read, {size});
}

}  // namespace

LoadedDump load_dump_steps(const rt::Scope& g, py::handle path, py::handle passphrase, py::handle checksum,
                           py::handle storage_options) {
    // 1. Source: the whole response body in memory, or the local file.
    py::object f = is_url(path) ? fetch(g, path, storage_options) : rt::call(g["open"_id], {path, "rb"_id});

    // 2. Container: only the reads run while the source is open.
    py::object info, encrypted_data;
    rt::with_block(f, [&](py::handle) {
        py::object read = rt::attr_of(f, "read"_id);
        py::int_ magic_size = rt::len(g["MAGIC_NUMBER"_id]);
        py::object magic = rt::call(read, {magic_size});
        if (rt::ne(magic, g["MAGIC_NUMBER"_id]))
            rt::raise_(g["MTDFormatError"_id], "Not a valid .mtd file.");

        py::object info_len_bytes = read_length_field(g, f, "INFO_LEN_FORMAT"_id);
        py::object info_len = unpack_length(g, "INFO_LEN_FORMAT"_id, info_len_bytes);

        read = rt::attr_of(f, "read"_id);
        py::object info_json_bytes = rt::call(read, {info_len});
        py::object loads = rt::attr_of(g["json"_id], "loads"_id);
        py::object info_json = rt::call(rt::attr_of(info_json_bytes, "decode"_id), {"utf-8"_id});
        info = rt::call(loads, {info_json});

        py::object payload_len_bytes = read_length_field(g, f, "PAYLOAD_LEN_FORMAT"_id);
        py::object payload_len = unpack_length(g, "PAYLOAD_LEN_FORMAT"_id, payload_len_bytes);

        read = rt::attr_of(f, "read"_id);
        encrypted_data = rt::call(read, {payload_len});
    });
    f = py::object();

    // 3. Record.
    py::object dump_info = rt::item_of(rt::use_local(info, "info"), "dump"_id);
    py::object is_encrypted = rt::item_of(dump_info, "encrypted"_id);

    // 4. Key, on every call: a malformed passphrase fails a plain dump too.
    py::object key = rt::call(g["_prepare_key"_id], {passphrase});

    // 5. and 6. Decryption.
    if (rt::truthy(is_encrypted) && !rt::truthy(key))
        rt::raise_(g["MTDDecryptionError"_id], "File is encrypted, but no passphrase was provided.");
    py::object compressed_data;
    if (rt::truthy(is_encrypted)) {
        py::object decrypt = g["_decrypt_data"_id];
        compressed_data = rt::call(decrypt, {rt::use_local(encrypted_data, "encrypted_data"), key});
    } else {
        compressed_data = rt::ref(rt::use_local(encrypted_data, "encrypted_data"));
    }
    encrypted_data = py::object();

    // 7. Decompression.
    py::object compression = rt::item_of(dump_info, "compression"_id);
    py::object decompress = g["_decompress_data"_id];
    py::object serialized_data = rt::call(decompress, {compressed_data, compression});
    compressed_data = py::object();

    // 8. Checksum: the caller's when truthy, else the stored one.
    py::object checksum_to_verify = rt::truthy(checksum) ? rt::ref(checksum)
                                                         : rt::item_of(dump_info, "checksum"_id);
    py::object actual_checksum = rt::call(g["_calculate_checksum"_id], {serialized_data});
    if (rt::ne(actual_checksum, checksum_to_verify)) {
        // raise MTDChecksumError(f"..."): the class is looked up before the
        // message is formed.
        py::object error_class = g["MTDChecksumError"_id];
        rt::raise_(error_class,
                   rt::fstring({"Checksum mismatch: expected ", checksum_to_verify, ", got ", actual_checksum}));
    }

    // 9. Deserialisation, only after the checksum holds.
    py::object serializer = rt::item_of(dump_info, "serializer"_id);
    py::object deserialize = g["_deserialize_obj"_id];
    py::object obj = rt::call(deserialize, {serialized_data, serializer});
    return {obj, info};
}

static py::object load_dump(const rt::Scope& g, py::handle path, py::handle passphrase, py::handle checksum,
                            py::handle return_info, py::handle storage_options) {
    LoadedDump loaded = load_dump_steps(g, path, passphrase, checksum, storage_options);
    if (rt::truthy(return_info)) return py::make_tuple(loaded.obj, loaded.info);
    return loaded.obj;
}

const rt::FunctionDef load_dump_def = {
    .name = "load_dump",
    .params = {"path", "passphrase", "checksum", "return_info", "storage_options"},
    .defaults = "None, None, False, None",
    .annotations = {{"path", "Union[str, Path]"}, {"passphrase", "Union[None, str, bytes]"},
                    {"checksum", "Optional[str]"}, {"return_info", "bool"},
                    {"storage_options", "Optional[Dict[str, str]]"}, {"return", "Union[Any, tuple[Any, dict]]"}},
    .body = rt::body_of<load_dump>,
};

}  // namespace quelm::utils::mtdump
