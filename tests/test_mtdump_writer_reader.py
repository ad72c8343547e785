"""save_dump and load_dump of quelm.utils.mtdump on local files."""

import base64
import datetime
import hashlib
import json
import os
import pathlib
import pickle
import struct

import dill
import pytest
import zstandard

from helpers import KEY, KEY_TEXT, assemble, no_fd_leak, parse, record, reference_encrypt
from quelm.utils import mtdump

OBJ = {"name": "model", "weights": [0.5, -1.25, 3.0], "blob": b"\x00\xff" * 50, "nested": {"k": (1, 2)}}
CRYPTO_MISSING = "cryptography is not installed. Please install it with 'pip install cryptography'"
ZSTD_MISSING = "zstandard is not installed. Please install it with 'pip install zstandard'"
BAD_LEN = "Encryption key must be 32 bytes long."


@pytest.mark.parametrize("serializer", ["pickle", "dill"])
@pytest.mark.parametrize("compression", [None, "zstd"])
@pytest.mark.parametrize("passphrase", [None, "auto", KEY_TEXT, KEY], ids=["plain", "auto", "text", "raw"])
def test_round_trip(dump_path, serializer, compression, passphrase):
    result = mtdump.save_dump(OBJ, dump_path, compression=compression, serializer=serializer,
                              passphrase=passphrase)
    data = dump_path.read_bytes()
    info, info_bytes, payload, rest = parse(data)
    serialized = (pickle if serializer == "pickle" else dill).dumps(OBJ, protocol=5)
    assert rest == b"" and len(data) == 20 + len(info_bytes) + len(payload)
    assert info_bytes == json.dumps(info, indent=2).encode("ascii")
    assert info["dump"]["checksum"] == result["checksum"] == hashlib.sha256(serialized).hexdigest()
    assert info["dump"]["compression"] == compression and info["dump"]["serializer"] == serializer
    assert info["dump"]["encrypted"] is (passphrase is not None)
    if passphrase is None:
        assert list(result) == ["path", "checksum"]
        assert payload == (serialized if compression is None else zstandard.compress(serialized))
        assert mtdump.load_dump(dump_path) == OBJ
    else:
        assert list(result) == ["path", "checksum", "passphrase"]
        key_text = result["passphrase"]
        assert len(key_text) == 44 and key_text.endswith("=") and key_text.count("=") == 1
        if passphrase != "auto":
            assert key_text == KEY_TEXT
        assert len(payload) % 16 == 0 and len(payload) >= 32
        assert mtdump.load_dump(dump_path, passphrase=key_text) == OBJ
        assert mtdump.load_dump(dump_path, base64.b64decode(key_text)) == OBJ
    assert result["path"] is dump_path
    # The result passed back as keyword arguments reads the dump.
    assert mtdump.load_dump(**result) == OBJ
    obj, info_back = mtdump.load_dump(**result, return_info=True)
    assert obj == OBJ and info_back == info


def test_defaults_and_record(dump_path):
    before = datetime.datetime.now(datetime.timezone.utc)
    result = mtdump.save_dump(OBJ, str(dump_path))
    info, _, payload, _ = parse(dump_path.read_bytes())
    assert list(info) == ["version", "environment", "modules", "dump", "meta"]
    assert info["version"] == 1 and info["meta"] == {}
    assert list(info["dump"]) == ["checksum", "compression", "encrypted", "serializer", "created_on"]
    assert info["dump"]["compression"] == "zstd" and info["dump"]["encrypted"] is False
    assert info["dump"]["serializer"] == "pickle"
    assert zstandard.decompress(payload) == pickle.dumps(OBJ, protocol=5)
    created = datetime.datetime.fromisoformat(info["dump"]["created_on"])
    assert created.utcoffset() == datetime.timedelta(0) and len(info["dump"]["created_on"]) in (25, 32)
    assert before <= created <= datetime.datetime.now(datetime.timezone.utc)
    assert list(info["environment"])[0] == "python"
    assert result == {"path": str(dump_path), "checksum": info["dump"]["checksum"]}


def test_two_auto_saves_use_different_keys(dump_path):
    a = mtdump.save_dump(OBJ, dump_path, passphrase="auto")
    b = mtdump.save_dump(OBJ, dump_path, passphrase="auto")
    assert a["passphrase"] != b["passphrase"] and a["checksum"] == b["checksum"]


@pytest.mark.parametrize("meta, stored", [
    (None, {}), ({}, {}), (0, {}), ("", {}), ([], {}),
    ({"ü": "☃", "tuple": (1, 2), 3: "int key"}, {"ü": "☃", "tuple": [1, 2], "3": "int key"}),
    (["any", "json", 1], ["any", "json", 1]),
])
def test_meta(dump_path, meta, stored):
    mtdump.save_dump(1, dump_path, meta=meta)
    info, info_bytes, _, _ = parse(dump_path.read_bytes())
    assert info["meta"] == stored
    assert info_bytes.isascii()
    assert mtdump.load_dump(dump_path, return_info=True)[1]["meta"] == stored


def test_dump_assembled_from_the_layout_loads(dump_path):
    serialized = pickle.dumps(OBJ, protocol=4)
    digest = hashlib.sha256(serialized).hexdigest()
    plain = assemble(record(digest), serialized)
    dump_path.write_bytes(plain)
    assert mtdump.load_dump(dump_path) == OBJ
    # Foreign record members, another version and trailing bytes are ignored.
    info = {"dump": record(digest, compression="zstd")["dump"], "version": 7, "extra": True}
    dump_path.write_bytes(assemble(info, zstandard.compress(serialized), trailer=b"trailing junk"))
    obj, info_back = mtdump.load_dump(dump_path, return_info=True)
    assert obj == OBJ and info_back == info
    # An encrypted payload made with the cipher alone.
    payload = reference_encrypt(serialized, KEY, os.urandom(16))
    dump_path.write_bytes(assemble(record(digest, encrypted=True), payload))
    assert mtdump.load_dump(dump_path, KEY_TEXT) == OBJ


@pytest.mark.parametrize("encrypted, needs_key", [(1, True), (True, True), (0, False), (None, False), ("", False)])
def test_encrypted_member_by_truth_value(dump_path, encrypted, needs_key):
    serialized = pickle.dumps(5)
    payload = mtdump._encrypt_data(serialized, KEY) if needs_key else serialized
    dump_path.write_bytes(assemble(record(mtdump._calculate_checksum(serialized), encrypted=encrypted), payload))
    if needs_key:
        with pytest.raises(mtdump.MTDDecryptionError, match="^File is encrypted, but no passphrase was provided.$"):
            mtdump.load_dump(dump_path)
    assert mtdump.load_dump(dump_path, KEY) == 5


def test_return_info_and_checksum_by_truth_value(dump_path):
    result = mtdump.save_dump(OBJ, dump_path)
    for flag in (1, "yes", [0]):
        assert isinstance(mtdump.load_dump(dump_path, return_info=flag), tuple)
    for flag in (False, 0, None, ""):
        assert mtdump.load_dump(dump_path, return_info=flag) == OBJ
    for checksum in (None, "", result["checksum"]):
        assert mtdump.load_dump(dump_path, checksum=checksum) == OBJ
    for wrong in (result["checksum"].upper(), bytes.fromhex(result["checksum"]), "incorrect"):
        with pytest.raises(mtdump.MTDChecksumError) as info:
            mtdump.load_dump(dump_path, checksum=wrong)
        assert str(info.value) == f"Checksum mismatch: expected {wrong}, got {result['checksum']}"


def test_callers_checksum_means_the_stored_one_is_not_read(dump_path):
    serialized = pickle.dumps("x")
    info = record("ignored")
    del info["dump"]["checksum"]
    dump_path.write_bytes(assemble(info, serialized))
    assert mtdump.load_dump(dump_path, checksum=hashlib.sha256(serialized).hexdigest()) == "x"
    with pytest.raises(KeyError, match="checksum"):
        mtdump.load_dump(dump_path)


def test_plain_dump_ignores_a_valid_key_but_not_a_bad_one(dump_path):
    mtdump.save_dump(OBJ, dump_path)
    assert mtdump.load_dump(dump_path, KEY) == OBJ
    for passphrase, exc in (("", ValueError), ("auto", ValueError), (KEY_TEXT[:-1], ValueError),
                            (bytearray(KEY), TypeError)):
        with pytest.raises(exc):
            mtdump.load_dump(dump_path, passphrase)


def test_path_forms(dump_path, tmp_path, monkeypatch):
    mtdump.save_dump(OBJ, dump_path)
    assert mtdump.load_dump(str(dump_path)) == OBJ
    assert mtdump.load_dump(os.fsencode(dump_path)) == OBJ
    # Only text is tested for the URL prefixes; an upper-case scheme is a file name.
    monkeypatch.chdir(tmp_path)
    for name in ("HTTP://x.mtd", "Https:"):
        local = pathlib.Path(name)
        local.parent.mkdir(parents=True, exist_ok=True)
        mtdump.save_dump(OBJ, name)
        assert mtdump.load_dump(name) == OBJ
    # A path object or bytes are never URLs, whatever they hold.
    weird = pathlib.Path("http:") / "x.mtd"
    weird.parent.mkdir(exist_ok=True)
    mtdump.save_dump(OBJ, weird)
    assert mtdump.load_dump(weird) == OBJ
    assert mtdump.load_dump(b"http://x.mtd") == OBJ


# ---- Failures of save_dump, in the order the steps meet them. ----

@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(passphrase=1), TypeError, "Passphrase must be None, str, or bytes."),
    (dict(passphrase="***"), ValueError, BAD_LEN),
    (dict(passphrase="abc"), ValueError, "Invalid base64-encoded string for passphrase."),
    (dict(passphrase=b"auto"), ValueError, BAD_LEN),
    (dict(passphrase=""), ValueError, BAD_LEN),
    (dict(passphrase=KEY[:31]), ValueError, BAD_LEN),
    (dict(serializer="json"), ValueError, "Unknown serializer: json"),
    (dict(serializer=None), ValueError, "Unknown serializer: None"),
    (dict(compression="gzip"), ValueError, "Unknown compression algorithm: gzip"),
    (dict(compression=""), ValueError, "Unknown compression algorithm: "),
    # The order of the checks: passphrase, then serializer, then compression.
    (dict(passphrase=1, serializer="json", compression="gzip"), TypeError, "Passphrase must be None, str, or bytes."),
    (dict(serializer="json", compression="gzip"), ValueError, "Unknown serializer: json"),
    (dict(meta={"s": {1, 2}}), TypeError, "Object of type set is not JSON serializable"),
])
def test_save_failures_leave_the_file_alone(tmp_path, kwargs, exc, message):
    existing = tmp_path / "existing.mtd"
    existing.write_bytes(b"keep me")
    fresh = tmp_path / "fresh.mtd"
    with no_fd_leak():
        for target in (existing, fresh):
            with pytest.raises(exc) as info:
                mtdump.save_dump(OBJ, target, **kwargs)
            assert type(info.value) is exc and str(info.value) == message
    assert existing.read_bytes() == b"keep me"
    assert not fresh.exists()


def test_save_refuses_a_reference_cycle_before_writing(dump_path):
    meta = {}
    meta["self"] = meta
    with pytest.raises(ValueError, match="Circular reference"):
        mtdump.save_dump(1, dump_path, meta=meta)
    assert not dump_path.exists()


@pytest.mark.parametrize("flag, kwargs, message", [
    ("CRYPTOGRAPHY_AVAILABLE", dict(passphrase="auto"), CRYPTO_MISSING),
    ("CRYPTOGRAPHY_AVAILABLE", dict(passphrase=KEY), CRYPTO_MISSING),
    ("ZSTANDARD_AVAILABLE", dict(), ZSTD_MISSING),
    ("DILL_AVAILABLE", dict(serializer="dill"), "dill is not installed. Please install it with 'pip install dill'"),
])
def test_save_missing_packages(monkeypatch, dump_path, flag, kwargs, message):
    monkeypatch.setattr(mtdump, flag, False)
    with pytest.raises(ImportError) as info:
        mtdump.save_dump(OBJ, dump_path, **kwargs)
    assert str(info.value) == message
    assert not dump_path.exists()


def test_open_errors_pass_through(tmp_path):
    with pytest.raises(FileNotFoundError):
        mtdump.save_dump(1, tmp_path / "missing" / "x.mtd")
    with pytest.raises(IsADirectoryError):
        mtdump.save_dump(1, tmp_path)
    with pytest.raises(FileNotFoundError):
        mtdump.load_dump(tmp_path / "absent.mtd")
    with pytest.raises(IsADirectoryError):
        mtdump.load_dump(tmp_path)


class Recorder:
    """A file wrapper that logs the context protocol and can fail a write."""

    def __init__(self, real, log, fail_at=None, suppress=False):
        self.real, self.log, self.fail_at, self.suppress = real, log, fail_at, suppress
        self.writes = 0

    def __enter__(self):
        self.log.append("enter")
        return self

    def __exit__(self, *exc_info):
        self.log.append(("exit", exc_info[0], exc_info[1]))
        self.real.close()
        return self.suppress

    def write(self, data):
        self.writes += 1
        if self.writes == self.fail_at:
            raise OSError("disk full")
        self.log.append(("write", type(data), len(data)))
        return self.real.write(data)

    def read(self, n):
        return self.real.read(n)


def test_writes_go_through_the_with_protocol(monkeypatch, dump_path):
    log = []
    real_open = open
    monkeypatch.setattr(mtdump, "open", lambda *a: Recorder(real_open(*a), log), raising=False)
    mtdump.save_dump(OBJ, dump_path, compression=None)
    info, info_bytes, payload, _ = parse(dump_path.read_bytes())
    assert log == ["enter", ("write", bytes, 4), ("write", bytes, 8), ("write", bytes, len(info_bytes)),
                   ("write", bytes, 8), ("write", bytes, len(payload)), ("exit", None, None)]


def test_a_failed_write_closes_the_file_and_leaves_it(monkeypatch, dump_path):
    log = []
    real_open = open
    opened = []

    def fake_open(*args):
        opened.append(Recorder(real_open(*args), log, fail_at=3))
        return opened[-1]

    monkeypatch.setattr(mtdump, "open", fake_open, raising=False)
    with no_fd_leak(), pytest.raises(OSError, match="disk full") as info:
        mtdump.save_dump(OBJ, dump_path)
    assert log[-1] == ("exit", OSError, info.value)
    assert opened[0].real.closed
    assert dump_path.read_bytes()[:4] == b"MTD1" and len(dump_path.read_bytes()) == 12


def test_an_exit_that_suppresses(monkeypatch, dump_path):
    # As a with statement: a true __exit__ result swallows the error.
    real_open = open
    monkeypatch.setattr(mtdump, "open", lambda *a: Recorder(real_open(*a), [], fail_at=2, suppress=True),
                        raising=False)
    result = mtdump.save_dump(OBJ, dump_path)
    assert list(result) == ["path", "checksum"] and len(dump_path.read_bytes()) == 4
    # On reading, a suppressed format error leaves `info` unassigned.
    dump_path.write_bytes(b"nope")
    with pytest.raises(UnboundLocalError, match="local variable 'info'"):
        mtdump.load_dump(dump_path)


def test_not_a_context_manager(monkeypatch, dump_path):
    monkeypatch.setattr(mtdump, "open", lambda *a: object(), raising=False)
    with pytest.raises(TypeError, match="'object' object does not support the context manager protocol"):
        mtdump.save_dump(1, dump_path)


# ---- Failures of load_dump. ----

def dump_bytes(**kwargs):
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "x.mtd")
        result = mtdump.save_dump(OBJ, p, **kwargs)
        with open(p, "rb") as f:
            return f.read(), result


PLAIN, PLAIN_RESULT = dump_bytes()
ENCRYPTED, ENCRYPTED_RESULT = dump_bytes(passphrase=KEY)


def with_dump_member(data, **changes):
    info, _, payload, _ = parse(data)
    for name, value in changes.items():
        if value is KeyError:
            del info["dump"][name]
        else:
            info["dump"][name] = value
    return assemble(info, payload)


LOAD_FAILURES = [
    ("empty", b"", {}, mtdump.MTDFormatError, "Not a valid .mtd file."),
    ("short", b"MT", {}, mtdump.MTDFormatError, "Not a valid .mtd file."),
    ("one byte off", b"MTD2" + PLAIN[4:], {}, mtdump.MTDFormatError, "Not a valid .mtd file."),
    ("magic only", b"MTD1", {}, struct.error, None),
    ("cut in info length", PLAIN[:9], {}, struct.error, None),
    ("cut in info", PLAIN[:30], {}, json.JSONDecodeError, None),
    ("info not utf-8", b"MTD1" + struct.pack("<Q", 2) + b"\xff\xfe", {}, UnicodeDecodeError, None),
    ("cut in payload length", PLAIN[:len(PLAIN) - len(parse(PLAIN)[2]) - 3], {}, struct.error, None),
    ("cut in payload", PLAIN[:-5], {}, zstandard.ZstdError, None),
    ("no dump member", assemble({"version": 1}, b""), {}, KeyError, None),
    ("record not an object", assemble([1, 2], b""), {}, TypeError, None),
    ("no encrypted member", with_dump_member(PLAIN, encrypted=KeyError), {}, KeyError, None),
    ("bad passphrase type", PLAIN, {"passphrase": 3.5}, TypeError, "Passphrase must be None, str, or bytes."),
    ("bad base64", PLAIN, {"passphrase": "a"}, ValueError, "Invalid base64-encoded string for passphrase."),
    ("empty text key", ENCRYPTED, {"passphrase": ""}, ValueError, BAD_LEN),
    ("no key", ENCRYPTED, {}, mtdump.MTDDecryptionError, "File is encrypted, but no passphrase was provided."),
    ("wrong key", ENCRYPTED, {"passphrase": b"\x01" * 32}, mtdump.MTDDecryptionError,
     "Decryption failed. The key may be incorrect or the data may be corrupt."),
    ("short encrypted payload", assemble(record("x", encrypted=True), b"123"), {"passphrase": KEY},
     mtdump.MTDFormatError, "Invalid encrypted data length."),
    ("unknown compression", with_dump_member(PLAIN, compression="lz4"), {}, ValueError,
     "Unknown compression algorithm: lz4"),
    ("empty compression", with_dump_member(PLAIN, compression=""), {}, ValueError, "Unknown compression algorithm: "),
    # Encrypted without a key comes before the unknown compression.
    ("no key before compression", with_dump_member(ENCRYPTED, compression="lz4"), {}, mtdump.MTDDecryptionError,
     "File is encrypted, but no passphrase was provided."),
    ("no compression member", with_dump_member(PLAIN, compression=KeyError), {}, KeyError, None),
    ("checksum mismatch", with_dump_member(PLAIN, checksum="0" * 64), {}, mtdump.MTDChecksumError,
     f"Checksum mismatch: expected {'0' * 64}, got {PLAIN_RESULT['checksum']}"),
    ("unknown serializer", with_dump_member(PLAIN, serializer="json"), {}, ValueError, "Unknown serializer: json"),
    ("null serializer", with_dump_member(PLAIN, serializer=None), {}, ValueError, "Unknown serializer: None"),
    # A wrong checksum is reported before the serializer is read.
    ("checksum before serializer", with_dump_member(PLAIN, serializer="json"), {"checksum": "bad"},
     mtdump.MTDChecksumError, f"Checksum mismatch: expected bad, got {PLAIN_RESULT['checksum']}"),
    ("no serializer member", with_dump_member(PLAIN, serializer=KeyError), {}, KeyError, None),
]


@pytest.mark.parametrize("data, kwargs, exc, message", [c[1:] for c in LOAD_FAILURES],
                         ids=[c[0] for c in LOAD_FAILURES])
def test_load_failures(dump_path, data, kwargs, exc, message):
    dump_path.write_bytes(data)
    with no_fd_leak():
        with pytest.raises(exc) as info:
            mtdump.load_dump(dump_path, **kwargs)
    assert isinstance(info.value, exc)
    if message is not None:
        assert type(info.value) is exc and str(info.value) == message
    if isinstance(info.value, mtdump.MTDError):
        assert info.value.args == (message,)


def test_load_failures_of_missing_packages(monkeypatch, dump_path):
    dump_path.write_bytes(ENCRYPTED)
    monkeypatch.setattr(mtdump, "CRYPTOGRAPHY_AVAILABLE", False)
    with pytest.raises(ImportError, match="^cryptography is not installed"):
        mtdump.load_dump(dump_path, KEY)
    monkeypatch.setattr(mtdump, "CRYPTOGRAPHY_AVAILABLE", True)
    monkeypatch.setattr(mtdump, "ZSTANDARD_AVAILABLE", False)
    with pytest.raises(ImportError) as info:
        mtdump.load_dump(dump_path, KEY)
    assert str(info.value) == ZSTD_MISSING
    monkeypatch.undo()
    mtdump.save_dump(OBJ, dump_path, serializer="dill")
    monkeypatch.setattr(mtdump, "DILL_AVAILABLE", False)
    with pytest.raises(ImportError) as info:
        mtdump.load_dump(dump_path)
    assert str(info.value) == "dill is not installed. Please install it with 'pip install dill'"
    # The checksum is verified before the serializer is looked at.
    with pytest.raises(mtdump.MTDChecksumError):
        mtdump.load_dump(dump_path, checksum="wrong")


def test_load_calls_the_module_functions_positionally_in_order(monkeypatch, dump_path):
    dump_path.write_bytes(ENCRYPTED)
    calls = []
    for name in ("_prepare_key", "_decrypt_data", "_decompress_data", "_calculate_checksum", "_deserialize_obj"):
        real = getattr(mtdump, name)

        def spy(*args, _real=real, _name=name, **kwargs):
            assert not kwargs
            calls.append((_name, len(args)))
            return _real(*args)

        monkeypatch.setattr(mtdump, name, spy)
    assert mtdump.load_dump(dump_path, KEY_TEXT) == OBJ
    assert calls == [("_prepare_key", 1), ("_decrypt_data", 2), ("_decompress_data", 2),
                     ("_calculate_checksum", 1), ("_deserialize_obj", 2)]


def test_save_hands_the_same_buffers_along(monkeypatch, dump_path):
    seen = {}
    real_serialize, real_compress = mtdump._serialize_obj, mtdump._compress_data

    def serialize(*args):
        seen["serialized"] = real_serialize(*args)
        return seen["serialized"]

    def compress(data, compression):
        seen["compress_input"] = data
        seen["compressed"] = real_compress(data, compression)
        return seen["compressed"]

    written = []
    real_open = open

    class Spy(Recorder):
        def write(self, data):
            written.append(data)
            return self.real.write(data)

    monkeypatch.setattr(mtdump, "_serialize_obj", serialize)
    monkeypatch.setattr(mtdump, "_compress_data", compress)
    monkeypatch.setattr(mtdump, "open", lambda *a: Spy(real_open(*a), []), raising=False)
    mtdump.save_dump(OBJ, dump_path, compression=None)
    assert seen["compress_input"] is seen["serialized"] is seen["compressed"]
    assert written[-1] is seen["serialized"]


def test_names_are_looked_up_at_each_call(monkeypatch, dump_path):
    mtdump.save_dump(OBJ, dump_path)
    monkeypatch.setattr(mtdump, "MAGIC_NUMBER", b"XXXX")
    with pytest.raises(mtdump.MTDFormatError):
        mtdump.load_dump(dump_path)
    monkeypatch.undo()

    class Other(Exception):
        pass

    monkeypatch.setattr(mtdump, "MTDChecksumError", Other)
    with pytest.raises(Other):
        mtdump.load_dump(dump_path, checksum="x")
    monkeypatch.delattr(mtdump, "json")
    with pytest.raises(NameError, match="^name 'json' is not defined$"):
        mtdump.load_dump(dump_path)
    with pytest.raises(NameError, match="^name 'json' is not defined$"):
        mtdump.save_dump(1, dump_path)


def test_exceptions_are_the_modules_own():
    for name in ("MTDFormatError", "MTDChecksumError", "MTDDecryptionError"):
        cls = getattr(mtdump, name)
        assert cls.__bases__ == (mtdump.MTDError,) and not issubclass(cls, ValueError)
    assert mtdump.MTDError.__bases__ == (Exception,)


def test_an_error_of_exit_replaces_the_one_in_flight(monkeypatch, dump_path):
    class Failing:
        def __init__(self, *args):
            pass

        def __enter__(self):
            return self

        def write(self, data):
            raise OSError("write failed")

        def __exit__(self, *exc_info):
            raise KeyError("exit failed")

    monkeypatch.setattr(mtdump, "open", Failing, raising=False)
    with pytest.raises(KeyError) as info:
        mtdump.save_dump(1, dump_path)
    assert isinstance(info.value.__context__, OSError) and info.value.__cause__ is None
