"""The standalone dump reader quelm.utils.mtd_loader."""

import base64
import inspect
import pickle
import typing

import pytest

from helpers import KEY, KEY_TEXT, assemble, no_fd_leak, record, run_python
from quelm.utils import mtd_loader, mtdump

OBJ = {"list": [1, 2, 3], "text": "é", "none": None}
UNSUPPORTED_DILL = "Unsupported serializer: dill. This loader only supports 'pickle'."


def test_frame():
    assert mtd_loader.__doc__ is None and not hasattr(mtd_loader, "__all__")
    assert mtd_loader.MAGIC_NUMBER == b"MTD1" and mtd_loader.AES_KEY_SIZE == 32 and mtd_loader.IV_SIZE == 16
    assert mtd_loader.INFO_LEN_FORMAT == mtd_loader.PAYLOAD_LEN_FORMAT == "<Q"
    assert mtd_loader.MTDError.__bases__ == (Exception,)
    for name in ("MTDFormatError", "MTDChecksumError", "MTDDecryptionError"):
        cls = getattr(mtd_loader, name)
        assert cls.__bases__ == (mtd_loader.MTDError,) and cls.__module__ == "quelm.utils.mtd_loader"
        assert cls is not getattr(mtdump, name) and cls.__doc__ is None
    for name in ("CRYPTOGRAPHY_AVAILABLE", "ZSTANDARD_AVAILABLE", "DILL_AVAILABLE", "dill", "os", "sys",
                 "_generate_key", "_encrypt_data", "save_dump", "_compress_data", "_serialize_obj"):
        assert not hasattr(mtd_loader, name), name
    assert mtd_loader.zstd.__name__ == "zstandard"


def test_signatures():
    sig = inspect.signature(mtd_loader.load_dump)
    assert list(sig.parameters) == ["path", "passphrase", "checksum", "storage_options"]
    assert mtd_loader.load_dump.__defaults__ == (None, None, None)
    assert mtd_loader.load_dump.__annotations__ == {
        "path": typing.Union[str, mtd_loader.Path], "passphrase": typing.Union[None, str, bytes],
        "checksum": typing.Optional[str], "storage_options": typing.Optional[typing.Dict[str, str]],
        "return": typing.Any}
    assert mtd_loader._deserialize_obj.__annotations__ == {"data": bytes, "serializer": str, "return": typing.Any}
    assert mtd_loader._decrypt_data.__annotations__ == {"data": bytes, "key": bytes, "return": bytes}
    for fn in ("_prepare_key", "_decrypt_data", "_decompress_data", "_deserialize_obj", "_calculate_checksum"):
        f = getattr(mtd_loader, fn)
        assert f.__defaults__ is None and f.__module__ == "quelm.utils.mtd_loader" and f.__doc__ is None


@pytest.mark.parametrize("kwargs", [dict(), dict(compression=None), dict(passphrase="auto"),
                                    dict(passphrase=KEY), dict(passphrase=KEY_TEXT, compression=None)])
def test_reads_what_save_dump_writes(dump_path, kwargs):
    result = mtdump.save_dump(OBJ, dump_path, **kwargs)
    assert mtd_loader.load_dump(**result) == OBJ
    assert mtd_loader.load_dump(str(dump_path), result.get("passphrase"), result["checksum"]) == OBJ
    if "passphrase" in result:
        assert mtd_loader.load_dump(dump_path, base64.b64decode(result["passphrase"])) == OBJ
        with pytest.raises(mtd_loader.MTDDecryptionError,
                           match="^File is encrypted, but no passphrase was provided.$"):
            mtd_loader.load_dump(dump_path)
    else:
        # A valid key for a plain dump is ignored.
        assert mtd_loader.load_dump(dump_path, KEY) == OBJ


def test_dill_is_refused_only_after_the_checksum(dump_path):
    result = mtdump.save_dump(OBJ, dump_path, serializer="dill", passphrase="auto")
    with pytest.raises(ValueError) as info:
        mtd_loader.load_dump(**result)
    assert type(info.value) is ValueError and str(info.value) == UNSUPPORTED_DILL
    with pytest.raises(mtd_loader.MTDChecksumError) as info:
        mtd_loader.load_dump(dump_path, result["passphrase"], "0" * 64)
    assert str(info.value) == f"Checksum mismatch: expected {'0' * 64}, got {result['checksum']}"


@pytest.mark.parametrize("serializer, text", [("Pickle", "Pickle"), ("", ""), (None, "None"), (7, "7")])
def test_unsupported_serializer_names(dump_path, serializer, text):
    data = pickle.dumps(1)
    dump_path.write_bytes(assemble(record(mtd_loader._calculate_checksum(data), serializer=serializer), data))
    with pytest.raises(ValueError) as info:
        mtd_loader.load_dump(dump_path)
    assert str(info.value) == f"Unsupported serializer: {text}. This loader only supports 'pickle'."


def test_return_info_is_not_a_parameter(dump_path):
    mtdump.save_dump(OBJ, dump_path)
    with pytest.raises(TypeError, match="unexpected keyword argument 'return_info'"):
        mtd_loader.load_dump(dump_path, return_info=True)
    with pytest.raises(TypeError, match="takes from 1 to 4 positional arguments but 5 were given"):
        mtd_loader.load_dump(dump_path, None, None, None, None)


def test_exception_families_do_not_mix(dump_path):
    dump_path.write_bytes(b"junk")
    with pytest.raises(mtd_loader.MTDFormatError):
        try:
            mtd_loader.load_dump(dump_path)
        except mtdump.MTDError:
            pytest.fail("mtdump's MTDError caught the loader's error")
    with pytest.raises(mtdump.MTDFormatError):
        try:
            mtdump.load_dump(dump_path)
        except mtd_loader.MTDError:
            pytest.fail("the loader's MTDError caught mtdump's error")


LOADER_FAILURES = [
    ("not a dump", b"XXXX", {}, "MTDFormatError", "Not a valid .mtd file."),
    ("bad base64", None, {"passphrase": "abc"}, ValueError, "Invalid base64-encoded string for passphrase."),
    ("bad type", None, {"passphrase": 1}, TypeError, "Passphrase must be None, str, or bytes."),
    ("bad length", None, {"passphrase": ""}, ValueError, "Encryption key must be 32 bytes long."),
    ("short payload", assemble(record("x", encrypted=True), b"short"), {"passphrase": KEY}, "MTDFormatError",
     "Invalid encrypted data length."),
    ("wrong key", "encrypted", {"passphrase": b"\x07" * 32}, "MTDDecryptionError",
     "Decryption failed. The key may be incorrect or the data may be corrupt."),
    ("no key", "encrypted", {}, "MTDDecryptionError", "File is encrypted, but no passphrase was provided."),
    ("compression", assemble(record("x", compression="lz4"), b""), {}, ValueError,
     "Unknown compression algorithm: lz4"),
    ("no key before compression", assemble(record("x", compression="lz4", encrypted=True), b""), {},
     "MTDDecryptionError", "File is encrypted, but no passphrase was provided."),
    ("checksum", assemble(record("x"), pickle.dumps(1)), {}, "MTDChecksumError",
     f"Checksum mismatch: expected x, got {mtdump._calculate_checksum(pickle.dumps(1))}"),
]


@pytest.mark.parametrize("data, kwargs, exc, message", [c[1:] for c in LOADER_FAILURES],
                         ids=[c[0] for c in LOADER_FAILURES])
def test_failures(dump_path, data, kwargs, exc, message):
    if data is None:
        mtdump.save_dump(OBJ, dump_path)
    elif data == "encrypted":
        mtdump.save_dump(OBJ, dump_path, passphrase=KEY)
    else:
        dump_path.write_bytes(data)
    if isinstance(exc, str):
        exc = getattr(mtd_loader, exc)
    with no_fd_leak(), pytest.raises(exc) as info:
        mtd_loader.load_dump(dump_path, **kwargs)
    assert type(info.value) is exc and str(info.value) == message


def test_stages(monkeypatch):
    data = b"abc"
    assert mtd_loader._decompress_data(data, None) is data
    assert mtd_loader._decompress_data(mtd_loader.zstd.compress(data), "zstd") == data
    assert mtd_loader._calculate_checksum(data) == mtdump._calculate_checksum(data)
    assert mtd_loader._deserialize_obj(pickle.dumps(OBJ), "pickle") == OBJ
    # No availability flags: rebinding mtdump's changes nothing here.
    monkeypatch.setattr(mtdump, "ZSTANDARD_AVAILABLE", False)
    assert mtd_loader._decompress_data(mtd_loader.zstd.compress(data), "zstd") == data


def test_names_are_its_own(monkeypatch, dump_path):
    result = mtdump.save_dump(OBJ, dump_path, passphrase="auto")
    calls = []
    real = mtd_loader._decompress_data

    def spy(*args):
        calls.append(args[1])
        return real(*args)

    monkeypatch.setattr(mtd_loader, "_decompress_data", spy)
    monkeypatch.setattr(mtdump, "_decrypt_data", None)  # not used by the loader
    assert mtd_loader.load_dump(**result) == OBJ
    assert calls == ["zstd"]
    monkeypatch.delattr(mtd_loader, "pickle")
    with pytest.raises(NameError, match="^name 'pickle' is not defined$"):
        mtd_loader.load_dump(**result)


@pytest.mark.slow
@pytest.mark.parametrize("blocked", ["zstandard", "cryptography"])
def test_import_needs_its_packages(blocked):
    result = run_python(f"""
        import sys
        import quelm.utils.mtdump
        try:
            import quelm.utils.mtd_loader
        except ImportError as e:
            print(type(e).__name__, e.name)
        print('quelm.utils.mtd_loader' in sys.modules, quelm.utils.mtdump.{
            'ZSTANDARD_AVAILABLE' if blocked == 'zstandard' else 'CRYPTOGRAPHY_AVAILABLE'})
    """, blocked={blocked})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"ModuleNotFoundError {blocked}", "False False"]
