// Bodies that are not built yet raise NotImplementedError naming the function.
#include "utils/mtdump/mtdump.hpp"

namespace quelm::utils::mtdump {

// The generated body has no return statement and relies on rt::fail raising. pyname is the name
// Python callers see, leading underscore included, and becomes the error message.
#define QUELM_PENDING(fn, pyname) \
    py::object fn(const rt::Scope&, const rt::Args&) { rt::fail(PyExc_NotImplementedError, pyname); }

// These definitions give the module body something to bind, so defining the functions succeeds and
// the error appears only when one is called.
QUELM_PENDING(serialize_obj, "_serialize_obj")
QUELM_PENDING(deserialize_obj, "_deserialize_obj")
QUELM_PENDING(compress_data, "_compress_data")
QUELM_PENDING(decompress_data, "_decompress_data")
QUELM_PENDING(calculate_checksum, "_calculate_checksum")
QUELM_PENDING(generate_key, "_generate_key")
QUELM_PENDING(prepare_key, "_prepare_key")
QUELM_PENDING(encrypt_data, "_encrypt_data")
QUELM_PENDING(decrypt_data, "_decrypt_data")
QUELM_PENDING(get_environment_info, "_get_environment_info")
QUELM_PENDING(get_loaded_modules_info, "_get_loaded_modules_info")
QUELM_PENDING(save_dump, "save_dump")
QUELM_PENDING(load_dump, "load_dump")

void run_self_test(const rt::Scope&) { rt::fail(PyExc_NotImplementedError, "self-test"); }

}  // namespace quelm::utils::mtdump
