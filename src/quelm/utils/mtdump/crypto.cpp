// Keys and payload encryption: AES-256-CBC with PKCS7 padding and the IV in
// front of the ciphertext.
#include "quelm/utils/mtdump/module.hpp"

namespace quelm::utils::mtdump {

using namespace rt::literals;

namespace {

constexpr const char cryptography_missing[] =
    "cryptography is not installed. Please install it with 'pip install cryptography'";

// The flag is read on each call, so mtdump can be imported without cryptography and fails only
// when a key or cipher is needed. Only mtdump's module body sets this flag, which is why
// decrypt_payload, shared with the loader, must not call this.
void require_cryptography(const rt::Scope& g) {
    if (!rt::truthy(g["CRYPTOGRAPHY_AVAILABLE"_id])) rt::raise_(PyExc_ImportError, cryptography_missing);
}

// os.urandom(<size>), with `size_name` the module constant to look up after
// the callee. os is used directly, never through the module's namespace.
py::object os_urandom(const rt::Scope& g, py::handle size_name) {
    py::object urandom = rt::attr_of(std_module<"os">(), "urandom"_id);
    return rt::call(urandom, {g[size_name]});
}

// context.update(data) + context.finalize()
py::object update_finalize(py::handle context, py::handle data) {
    // Two statements, because C++ does not fix the order in which function arguments are evaluated
    // and finalize must follow update. Finalize also does real work: the padder adds its padding
    // there, and the unpadder checks it there.
    py::object head = rt::call_method(context, "update"_id, {data});
    py::object tail = rt::call_method(context, "finalize"_id);
    return rt::add(head, tail);
}

// padding.PKCS7(algorithms.AES.block_size)
py::object pkcs7(const rt::Scope& g) {
    py::object PKCS7 = rt::attr_of(g["padding"_id], "PKCS7"_id);
    // block_size is in bits, the unit PKCS7 expects: 128, which pads to a multiple of 16 bytes.
    py::object block_size = rt::attr_of(rt::attr_of(g["algorithms"_id], "AES"_id), "block_size"_id);
    return rt::call(PKCS7, {block_size});
}

// Cipher(algorithms.AES(key), modes.CBC(iv), backend=default_backend())
py::object aes_cbc(const rt::Scope& g, py::handle key, py::handle iv) {
    // The callee is fetched before its arguments are built, as Python evaluates a call, so the
    // first missing name or failing step is the same one that Python would report.
    py::object Cipher = g["Cipher"_id];
    py::object algorithm = rt::call(rt::attr_of(g["algorithms"_id], "AES"_id), {key});
    py::object mode = rt::call(rt::attr_of(g["modes"_id], "CBC"_id), {iv});
    py::object backend = rt::call(g["default_backend"_id]);
    return rt::call_kw(Cipher, {algorithm, mode}, {{"backend"_id, backend}});
}

}  // namespace

static py::object generate_key(const rt::Scope& g) {
    require_cryptography(g);
    return os_urandom(g, "AES_KEY_SIZE"_id);
}

const rt::FunctionDef generate_key_def = {
    .name = "_generate_key",
    .params = {},
    .annotations = {{"return", "bytes"}},
    .body = rt::body_of<generate_key>,
};

// The result is either None, for no passphrase, or a key of exactly AES_KEY_SIZE bytes. A str is
// taken as the base64 text of the key itself, with no derivation from a password: 32 key bytes are
// 44 characters of base64.
static py::object prepare_key(const rt::Scope& g, py::handle passphrase) {
    if (passphrase.is_none()) return py::none();
    py::object key;
    if (rt::is_instance(passphrase, rt::str_type())) {
        // except (ValueError, TypeError): raise ValueError(...)
        key = rt::try_except(
            [&] { return rt::call(rt::attr_of(g["base64"_id], "b64decode"_id), {passphrase}); },
            [] { return py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_TypeError)); },
            [](const rt::PyError&) -> py::object {
                // binascii.Error, raised for bad base64 padding, is a ValueError and ends here. By
                // default b64decode skips characters outside its alphabet instead of raising, so a
                // str with stray characters may pass this point and be judged by the length test
                // alone.
                rt::raise_(PyExc_ValueError, "Invalid base64-encoded string for passphrase.");
            });
    } else if (rt::is_instance(passphrase, rt::bytes_type())) {
        // Bytes are the raw key and are not decoded; the same object is returned with a reference
        // of its own.
        key = rt::ref(passphrase);
    } else {
        rt::raise_(PyExc_TypeError, "Passphrase must be None, str, or bytes.");
    }
    py::int_ key_length = rt::len(key);
    // The length is taken after decoding. AES itself would also accept 16 or 24 bytes, so this
    // test is what holds the format to AES-256.
    if (rt::ne(key_length, g["AES_KEY_SIZE"_id]))
        rt::raise_(PyExc_ValueError, rt::fstring({"Encryption key must be ", g["AES_KEY_SIZE"_id], " bytes long."}));
    return key;
}

const rt::FunctionDef prepare_key_def = {
    .name = "_prepare_key",
    .params = {"passphrase"},
    .annotations = {{"passphrase", "Union[None, str, bytes]"}, {"return", "Optional[bytes]"}},
    .body = rt::body_of<prepare_key>,
};

// The result is the IV followed by the ciphertext. PKCS7 always adds at least one byte: 20 bytes
// of data pad to 32 and give 48 with the IV, 16 bytes also pad to 32, and empty data gives 32 in
// all.
static py::object encrypt_data(const rt::Scope& g, py::handle data, py::handle key) {
    require_cryptography(g);
    py::object padder = rt::call_method(pkcs7(g), "padder"_id);
    py::object padded_data = update_finalize(padder, data);
    // A new random IV for each call, so equal data under an equal key encrypts differently. It has
    // to travel with the ciphertext, since decryption cannot start without it.
    py::object iv = os_urandom(g, "IV_SIZE"_id);
    py::object cipher = aes_cbc(g, key, iv);
    py::object encryptor = rt::call_method(cipher, "encryptor"_id);
    py::object ct = update_finalize(encryptor, padded_data);
    padded_data = py::object();  // not needed any more: one payload-sized buffer fewer
    return rt::add(iv, ct);
}

const rt::FunctionDef encrypt_data_def = {
    .name = "_encrypt_data",
    .params = {"data", "key"},
    .annotations = {{"data", "bytes"}, {"key", "bytes"}, {"return", "bytes"}},
    .body = rt::body_of<encrypt_data>,
};

py::object decrypt_payload(const rt::Scope& g, py::handle data, py::handle key) {
    py::int_ data_length = rt::len(data);
    // Only input too short to hold the IV fails here. 15 bytes raise MTDFormatError; exactly 16
    // leave an empty ciphertext, which passes this test and fails later in the unpadder as
    // MTDDecryptionError.
    if (rt::less(data_length, g["IV_SIZE"_id])) rt::raise_(g["MTDFormatError"_id], "Invalid encrypted data length.");
    py::object iv = rt::slice_of(data, py::none(), g["IV_SIZE"_id]);
    py::object ct = rt::slice_of(data, g["IV_SIZE"_id], py::none());
    // Built outside the guarded part: a ValueError for a key of a size AES does not take reaches
    // the caller unchanged, not as MTDDecryptionError.
    py::object cipher = aes_cbc(g, key, iv);
    py::object decryptor = rt::call_method(cipher, "decryptor"_id);
    // except ValueError: raise MTDDecryptionError(...)
    return rt::try_except(
        [&] {
            // Finalize raises ValueError when the ciphertext is not a whole number of 16-byte
            // blocks.
            py::object padded_decrypted_data = update_finalize(decryptor, ct);
            ct = py::object();  // the ciphertext copy is done with: one payload-sized buffer fewer
            py::object unpadder = rt::call_method(pkcs7(g), "unpadder"_id);
            // CBC decryption itself runs with any key of a valid size, so a wrong key normally
            // shows only here, when the padding turns out malformed.
            return update_finalize(unpadder, padded_decrypted_data);
        },
        [] { return py::handle(PyExc_ValueError); },
        [&](const rt::PyError&) -> py::object {
            rt::raise_(g["MTDDecryptionError"_id],
                       "Decryption failed. The key may be incorrect or the data may be corrupt.");
        });
}

static py::object decrypt_data(const rt::Scope& g, py::handle data, py::handle key) {
    require_cryptography(g);
    return decrypt_payload(g, data, key);
}

const rt::FunctionDef decrypt_data_def = {
    .name = "_decrypt_data",
    .params = {"data", "key"},
    .annotations = {{"data", "bytes"}, {"key", "bytes"}, {"return", "bytes"}},
    .body = rt::body_of<decrypt_data>,
};

}  // namespace quelm::utils::mtdump
