// save_dump: key, serialise, checksum, compress, encrypt, build the dump info
// record, and only then open the file and write the container.
#include "quelm/utils/mtdump/module.hpp"

namespace quelm::utils::mtdump {

using namespace rt::literals;

namespace {

// base64.b64encode(key).decode('ascii')
py::object key_text(const rt::Scope& g, py::handle key) {
    // b64encode returns bytes, and the decode turns them into str. The text is a third longer than
    // the key, rounded up to a multiple of four: 32 key bytes would give 44 characters.
    py::object encoded = rt::call(rt::attr_of(g["base64"_id], "b64encode"_id), {key});
    return rt::call_method(encoded, "decode"_id, {"ascii"_id});
}

// datetime.datetime.now(datetime.timezone.utc).isoformat()
py::object utc_now_text(const rt::Scope& g) {
    // Passing the UTC zone makes the time aware, so the text ends in +00:00 and does not depend on
    // the machine's local zone.
    py::object now = rt::attr_of(rt::attr_of(g["datetime"_id], "datetime"_id), "now"_id);
    py::object utc = rt::attr_of(rt::attr_of(g["datetime"_id], "timezone"_id), "utc"_id);
    return rt::call_method(rt::call(now, {utc}), "isoformat"_id);
}

// struct.pack(<format name>, len(data))
py::object packed_length(const rt::Scope& g, py::handle format_name, py::handle data) {
    // The length is a count of bytes, so data has to be the encoded form that is written next. A
    // length too large for the format makes pack raise.
    py::object pack = rt::attr_of(g["struct"_id], "pack"_id);
    py::object format = g[format_name];
    py::int_ length = rt::len(data);
    return rt::call(pack, {format, length});
}

}  // namespace

static py::object save_dump(const rt::Scope& g, py::handle obj, py::handle path, py::handle compression,
                            py::handle protocol, py::handle serializer, py::handle passphrase, py::handle meta) {
    py::object key, passphrase_b64;
    // The exact string "auto" is reserved: it asks for a new key and can't serve as a passphrase
    // itself.
    if (rt::eq(passphrase, "auto"_id)) {
        key = rt::call(g["_generate_key"_id]);
        passphrase_b64 = key_text(g, key);
    } else {
        key = rt::call(g["_prepare_key"_id], {passphrase});
        // A falsy key means no encryption. The same truth test below decides whether to encrypt,
        // so the result carries a passphrase exactly when the payload is encrypted.
        passphrase_b64 = rt::truthy(key) ? key_text(g, key) : py::none();
    }

    py::object serialized_data = rt::call(g["_serialize_obj"_id], {obj, serializer, protocol});
    // Hashing comes before compression and encryption, so the checksum is independent of both
    // settings, and the loader can check it only after undoing them.
    py::object checksum = rt::call(g["_calculate_checksum"_id], {serialized_data});
    py::object compressed_data = rt::call(g["_compress_data"_id], {serialized_data, compression});
    // From here on only the compressed bytes are used (with no compression they
    // are the same object): one payload-sized buffer fewer while encrypting.
    serialized_data = py::object();

    py::object encrypted_data, is_encrypted;
    if (rt::truthy(key)) {
        encrypted_data = rt::call(g["_encrypt_data"_id], {compressed_data, key});
        is_encrypted = py::bool_(true);
    } else {
        // Both names refer to one bytes object here; nothing is copied.
        encrypted_data = compressed_data;
        is_encrypted = py::bool_(false);
    }

    // The loading steps act only on the "dump" entry of this record. The other entries are
    // informational and reach the caller through return_info.
    py::dict info;
    info["version"_id] = py::int_(1);
    info["environment"_id] = rt::call(g["_get_environment_info"_id]);
    info["modules"_id] = rt::call(g["_get_loaded_modules_info"_id]);
    py::dict dump;
    dump["checksum"_id] = checksum;
    dump["compression"_id] = compression;
    dump["encrypted"_id] = is_encrypted;
    dump["serializer"_id] = serializer;
    dump["created_on"_id] = utc_now_text(g);
    info["dump"_id] = dump;
    // None and an empty dict are both stored as an empty dict, so a loaded record has a "meta"
    // entry in either case.
    info["meta"_id] = rt::truthy(meta) ? rt::ref(meta) : py::dict();

    // Values in meta that JSON can't represent raise here, before the target file is touched. JSON
    // also turns integer keys into strings, so {1: "a"} is loaded as {"1": "a"}.
    py::object info_json = rt::call_kw(rt::attr_of(g["json"_id], "dumps"_id), {info}, {{"indent"_id, py::int_(2)}});
    py::object info_json_bytes = rt::call_method(info_json, "encode"_id, {"utf-8"_id});

    // Everything is computed: only now is the file created or truncated.
    py::object file = rt::call(g["open"_id], {path, "wb"_id});
    rt::with_block(file, [&](py::handle f) {
        // The write attribute is fetched before produce runs, which keeps the evaluation order of
        // f.write(expression) in Python.
        auto write = [&](auto&& produce) {
            py::object write_method = rt::attr_of(f, "write"_id);
            py::object data = produce();
            rt::call(write_method, {data});
        };
        // The container holds no offsets, so the order of these writes is the format: magic, info
        // length, info, payload length, payload. The reader consumes the fields in the same
        // sequence, and each length must directly precede the bytes it counts.
        write([&] { return g["MAGIC_NUMBER"_id]; });
        write([&] { return packed_length(g, "INFO_LEN_FORMAT"_id, info_json_bytes); });
        write([&] { return info_json_bytes; });
        write([&] { return packed_length(g, "PAYLOAD_LEN_FORMAT"_id, encrypted_data); });
        write([&] { return encrypted_data; });
    });

    // The keys match parameter names of load_dump, so the result can be passed straight back as
    // load_dump(**result). Renaming one breaks that use.
    py::dict result;
    result["path"_id] = path;
    result["checksum"_id] = checksum;
    // Without encryption the key is left out, and load_dump falls back to its default of None.
    if (rt::truthy(passphrase_b64)) result["passphrase"_id] = passphrase_b64;
    return result;
}

const rt::FunctionDef save_dump_def = {
    .name = "save_dump",
    .params = {"obj", "path", "compression", "protocol", "serializer", "passphrase", "meta"},
    .defaults = "'zstd', 5, 'pickle', None, None",
    .annotations = {{"obj", "Any"}, {"path", "Union[str, Path]"}, {"compression", "Optional[Literal['zstd']]"},
                    {"protocol", "int"}, {"serializer", "Literal['pickle', 'dill']"},
                    {"passphrase", "Union[None, str, bytes, Literal['auto']]"}, {"meta", "Optional[Dict[str, Any]]"},
                    {"return", "Dict[str, Union[str, Path]]"}},
    .body = rt::body_of<save_dump>,
};

}  // namespace quelm::utils::mtdump
