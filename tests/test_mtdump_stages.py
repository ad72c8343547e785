"""Serialisation, compression and checksum stages of quelm.utils.mtdump."""

import hashlib
import pickle

import dill
import pytest
import zstandard

from helpers import run_python
from quelm.utils import mtdump

DILL_MISSING = "dill is not installed. Please install it with 'pip install dill'"
ZSTD_MISSING = "zstandard is not installed. Please install it with 'pip install zstandard'"


class Text(str):
    pass


def test_serialize_matches_the_serialisers_output():
    obj = {"a": [1, 2.5, None], "b": b"x"}
    assert mtdump._serialize_obj(obj, "pickle", 5) == pickle.dumps(obj, protocol=5)
    assert mtdump._serialize_obj(obj, "pickle", 2) == pickle.dumps(obj, protocol=2)
    assert mtdump._serialize_obj(obj, "dill", 4) == dill.dumps(obj, protocol=4)
    # Equality, not identity or exact type, selects the serialiser.
    assert mtdump._serialize_obj(obj, Text("pickle"), 5) == pickle.dumps(obj, protocol=5)


def test_deserialize_round_trip_with_both_serialisers():
    obj = {"f": (1, 2), "g": {3}}
    for name in ("pickle", "dill"):
        assert mtdump._deserialize_obj(mtdump._serialize_obj(obj, name, 5), name) == obj
    # dill restores what pickle cannot serialise.
    square = mtdump._deserialize_obj(mtdump._serialize_obj(lambda x: x * x, "dill", 5), "dill")
    assert square(7) == 49


@pytest.mark.parametrize("value, text", [
    (None, "None"), ("Pickle", "Pickle"), (" pickle", " pickle"), ("", ""), ("json", "json"), (5, "5"),
])
@pytest.mark.parametrize("stage", ["ser", "deser"])
def test_unknown_serializer(stage, value, text):
    with pytest.raises(ValueError) as info:
        if stage == "ser":
            mtdump._serialize_obj({}, value, 5)
        else:
            mtdump._deserialize_obj(b"", value)
    assert str(info.value) == "Unknown serializer: " + text
    assert type(info.value) is ValueError


@pytest.mark.parametrize("value, text", [
    ("", ""), ("ZSTD", "ZSTD"), (False, "False"), ("gzip", "gzip"), (0, "0"),
])
@pytest.mark.parametrize("fn", ["_compress_data", "_decompress_data"])
def test_unknown_compression(fn, value, text):
    with pytest.raises(ValueError) as info:
        getattr(mtdump, fn)(b"data", value)
    assert str(info.value) == "Unknown compression algorithm: " + text


@pytest.mark.parametrize("fn", ["_compress_data", "_decompress_data"])
@pytest.mark.parametrize("data", [b"", b"abc", bytearray(b"xyz")])
def test_no_compression_hands_back_the_same_object(fn, data):
    assert getattr(mtdump, fn)(data, None) is data


@pytest.mark.parametrize("data", [b"", b"a" * 10000, bytes(range(256))])
def test_zstd_round_trip(data):
    packed = mtdump._compress_data(data, "zstd")
    assert packed == zstandard.compress(data)
    assert mtdump._decompress_data(packed, "zstd") == data


def test_decompress_errors_pass_through():
    with pytest.raises(zstandard.ZstdError):
        mtdump._decompress_data(b"not a frame", "zstd")


def test_checksum():
    assert mtdump._calculate_checksum(b"") == hashlib.sha256(b"").hexdigest()
    for data in (b"abc", bytearray(b"abc"), memoryview(b"abc")):
        digest = mtdump._calculate_checksum(data)
        assert digest == hashlib.sha256(b"abc").hexdigest()
        assert len(digest) == 64 and digest == digest.lower()
    with pytest.raises(TypeError):
        mtdump._calculate_checksum("text")


def test_serialiser_errors_pass_through():
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        mtdump._serialize_obj(lambda: 0, "pickle", 5)
    with pytest.raises(ValueError, match="pickle protocol must be <= 5"):
        mtdump._serialize_obj(1, "pickle", 99)
    with pytest.raises(pickle.UnpicklingError):
        mtdump._deserialize_obj(b"garbage", "pickle")


def test_flags_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(mtdump, "DILL_AVAILABLE", False)
    monkeypatch.setattr(mtdump, "ZSTANDARD_AVAILABLE", 0)
    for call in (lambda: mtdump._serialize_obj(1, "dill", 5), lambda: mtdump._deserialize_obj(b"", "dill")):
        with pytest.raises(ImportError) as info:
            call()
        assert str(info.value) == DILL_MISSING and type(info.value) is ImportError
    for fn in (mtdump._compress_data, mtdump._decompress_data):
        with pytest.raises(ImportError) as info:
            fn(b"x", "zstd")
        assert str(info.value) == ZSTD_MISSING
        # The name tests come first: None and unknown names are unaffected.
        assert fn(b"x", None) == b"x"
        with pytest.raises(ValueError, match="^Unknown compression algorithm: lz4$"):
            fn(b"x", "lz4")
    assert mtdump._serialize_obj(1, "pickle", 5) == pickle.dumps(1, protocol=5)
    with pytest.raises(ValueError, match="^Unknown serializer: x$"):
        mtdump._serialize_obj(1, "x", 5)
    monkeypatch.setattr(mtdump, "DILL_AVAILABLE", True)
    assert mtdump._deserialize_obj(dill.dumps(3), "dill") == 3


def test_module_names_are_looked_up_at_each_call(monkeypatch):
    calls = []

    class FakePickle:
        @staticmethod
        def dumps(obj, **kw):
            calls.append(("dumps", obj, kw))
            return b"fake"

        @staticmethod
        def loads(data, *rest, **kw):
            calls.append(("loads", data, rest, kw))
            return "restored"

    class FakeZstd:
        @staticmethod
        def compress(data, *rest, **kw):
            calls.append(("compress", data, rest, kw))
            return b"small"

    monkeypatch.setattr(mtdump, "pickle", FakePickle)
    monkeypatch.setattr(mtdump, "zstd", FakeZstd)
    assert mtdump._serialize_obj("o", "pickle", 3) == b"fake"
    assert mtdump._deserialize_obj(b"d", "pickle") == "restored"
    assert mtdump._compress_data(b"c", "zstd") == b"small"
    assert calls == [("dumps", "o", {"protocol": 3}), ("loads", b"d", (), {}), ("compress", b"c", (), {})]
    monkeypatch.delattr(mtdump, "hashlib")
    with pytest.raises(NameError, match="^name 'hashlib' is not defined$"):
        mtdump._calculate_checksum(b"")


@pytest.mark.slow
def test_missing_zstandard_in_a_fresh_interpreter():
    result = run_python("""
        from quelm.utils import mtdump
        assert mtdump.ZSTANDARD_AVAILABLE is False and not hasattr(mtdump, 'zstd')
        assert mtdump._compress_data(b'', None) == b''
        for fn in (mtdump._compress_data, mtdump._decompress_data):
            try:
                fn(b'x', 'zstd')
            except ImportError as e:
                print(e)
    """, blocked={"zstandard"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [ZSTD_MISSING, ZSTD_MISSING]
