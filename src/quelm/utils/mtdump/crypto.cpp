// Keys and payload encryption: AES-256-CBC with PKCS7 padding and the IV in
// front of the ciphertext.
#include "utils/mtdump/mtdump.hpp"

namespace quelm::utils::mtdump {

using namespace rt::literals;

namespace {

constexpr const char cryptography_missing[] =
    "cryptography is not installed. Please install it with 'pip install cryptography'";

void require_cryptography(const rt::Scope& g) {
    if (!rt::truthy(g["CRYPTOGRAPHY_AVAILABLE"_id])) rt::fail(PyExc_ImportError, cryptography_missing);
}

// os.urandom(<size>), with `size_name` the module constant to look up after
// the callee. os is used directly, never through the module's namespace.
py::object os_urandom(const rt::Scope& g, py::handle size_name) {
    py::object urandom = rt::attr_of(std_module<"os">(), "urandom"_id);
    return rt::call(urandom, {g[size_name]});
}

py::object plus(py::handle a, py::handle b) {
    return py::reinterpret_steal<py::object>(rt::check(PyNumber_Add(a.ptr(), b.ptr())));
}

// context.update(data) + context.finalize()
py::object update_finalize(py::handle context, py::handle data) {
    py::object head = rt::call_method(context, "update"_id, {data});
    py::object tail = rt::call_method(context, "finalize"_id);
    return plus(head, tail);
}

// padding.PKCS7(algorithms.AES.block_size)
py::object pkcs7(const rt::Scope& g) {
    py::object PKCS7 = rt::attr_of(g["padding"_id], "PKCS7"_id);
    py::object block_size = rt::attr_of(rt::attr_of(g["algorithms"_id], "AES"_id), "block_size"_id);
    return rt::call(PKCS7, {block_size});
}

// Cipher(algorithms.AES(key), modes.CBC(iv), backend=default_backend())
py::object aes_cbc(const rt::Scope& g, py::handle key, py::handle iv) {
    py::object Cipher = g["Cipher"_id];
    py::object algorithm = rt::call(rt::attr_of(g["algorithms"_id], "AES"_id), {key});
    py::object mode = rt::call(rt::attr_of(g["modes"_id], "CBC"_id), {iv});
    py::object backend = rt::call(g["default_backend"_id]);
    return rt::call_kw(Cipher, {algorithm, mode}, {{"backend"_id, backend}});
}

py::object slice(py::handle data, py::handle start, py::handle stop) {
    py::object s = py::reinterpret_steal<py::object>(rt::check(PySlice_New(start.ptr(), stop.ptr(), nullptr)));
    return rt::item_of(data, s);
}

}  // namespace

py::object generate_key(const rt::Scope& g, const rt::Args&) {
    require_cryptography(g);
    return os_urandom(g, "AES_KEY_SIZE"_id);
}

py::object prepare_key(const rt::Scope& g, const rt::Args& a) {
    py::handle passphrase = a[0];
    if (passphrase.is_none()) return py::none();
    py::object key;
    if (rt::is_instance(passphrase, reinterpret_cast<PyObject*>(&PyUnicode_Type))) {
        try {
            key = rt::call(rt::attr_of(g["base64"_id], "b64decode"_id), {passphrase});
        } catch (rt::PyError& e) {
            rt::HandledException handling(e);
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            rt::fail(PyExc_ValueError, "Invalid base64-encoded string for passphrase.");
        }
    } else if (rt::is_instance(passphrase, reinterpret_cast<PyObject*>(&PyBytes_Type))) {
        key = py::reinterpret_borrow<py::object>(passphrase);
    } else {
        rt::fail(PyExc_TypeError, "Passphrase must be None, str, or bytes.");
    }
    py::int_ key_length = rt::len(key);
    if (rt::ne(key_length, g["AES_KEY_SIZE"_id])) {
        py::str size = rt::format(g["AES_KEY_SIZE"_id]);
        rt::fail(PyExc_ValueError, py::reinterpret_steal<py::object>(rt::check(
                                       PyUnicode_FromFormat("Encryption key must be %U bytes long.", size.ptr()))));
    }
    return key;
}

py::object encrypt_data(const rt::Scope& g, const rt::Args& a) {
    py::handle data = a[0], key = a[1];
    require_cryptography(g);
    py::object padder = rt::call_method(pkcs7(g), "padder"_id);
    py::object padded_data = update_finalize(padder, data);
    py::object iv = os_urandom(g, "IV_SIZE"_id);
    py::object cipher = aes_cbc(g, key, iv);
    py::object encryptor = rt::call_method(cipher, "encryptor"_id);
    py::object ct = update_finalize(encryptor, padded_data);
    padded_data = py::object();  // not needed any more: one payload-sized buffer fewer
    return plus(iv, ct);
}

py::object decrypt_payload(const rt::Scope& g, py::handle data, py::handle key) {
    py::int_ data_length = rt::len(data);
    py::object too_short = py::reinterpret_steal<py::object>(
        rt::check(PyObject_RichCompare(data_length.ptr(), g["IV_SIZE"_id].ptr(), Py_LT)));
    if (rt::truthy(too_short)) rt::fail(g["MTDFormatError"_id], "Invalid encrypted data length.");
    py::object iv = slice(data, py::none(), g["IV_SIZE"_id]);
    py::object ct = slice(data, g["IV_SIZE"_id], py::none());
    py::object cipher = aes_cbc(g, key, iv);
    py::object decryptor = rt::call_method(cipher, "decryptor"_id);
    py::object decrypted_data;
    try {
        py::object padded_decrypted_data = update_finalize(decryptor, ct);
        ct = py::object();  // the ciphertext copy is done with: one payload-sized buffer fewer
        py::object unpadder = rt::call_method(pkcs7(g), "unpadder"_id);
        decrypted_data = update_finalize(unpadder, padded_decrypted_data);
    } catch (rt::PyError& e) {
        rt::HandledException handling(e);
        if (!e.matches(PyExc_ValueError)) throw;
        rt::fail(g["MTDDecryptionError"_id], "Decryption failed. The key may be incorrect or the data may be corrupt.");
    }
    return decrypted_data;
}

py::object decrypt_data(const rt::Scope& g, const rt::Args& a) {
    py::handle data = a[0], key = a[1];
    require_cryptography(g);
    return decrypt_payload(g, data, key);
}

}  // namespace quelm::utils::mtdump
