"""Sizes past 2**31 and 2**32 travel whole: every len() that is packed,
compared, sliced or passed on is the Python int of the full size.

The large objects are stand-ins whose __len__ reports the size, so nothing
large is allocated; a spy on the module's struct, a stand-in open and a
recording stage show what the bodies do with the length. One real round trip
above 4 GiB is opt-in (marker bigmem)."""

import os
import struct
import types

import pytest

from helpers import KEY, SIZE_IDS, SIZES, Sized, reference_encrypt
from quelm.utils import mtdump

BAD_LEN = "Encryption key must be 32 bytes long."


class StructSpy:
    """The module's struct, recording pack/unpack/calcsize calls."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        real = getattr(struct, name)

        def record(*args):
            self.calls.append((name, args))
            return real(*args)
        return record


class FakeFile:
    """What open() gives: records writes and read sizes, serves `reads`."""

    def __init__(self, reads=()):
        self.writes, self.read_sizes, self.reads = [], [], list(reads)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def write(self, data):
        self.writes.append(data)

    def read(self, size=-1):
        self.read_sizes.append(size)
        return self.reads.pop(0) if self.reads else b""


# ---- Writer: both length fields ----

@pytest.mark.parametrize("n", SIZES, ids=SIZE_IDS)
@pytest.mark.parametrize("field", ["info", "payload"])
def test_save_dump_packs_whole_lengths(monkeypatch, n, field):
    big = Sized(n)
    spy, f = StructSpy(), FakeFile()
    monkeypatch.setattr(mtdump, "struct", spy)
    monkeypatch.setattr(mtdump, "open", lambda path, mode: f, raising=False)
    monkeypatch.setattr(mtdump, "_get_environment_info", lambda: {})
    monkeypatch.setattr(mtdump, "_get_loaded_modules_info", lambda: {})
    if field == "payload":
        monkeypatch.setattr(mtdump, "_compress_data", lambda data, compression: big)
    else:
        text = types.SimpleNamespace(encode=lambda encoding: big)
        monkeypatch.setattr(mtdump, "json", types.SimpleNamespace(dumps=lambda info, indent: text))

    mtdump.save_dump({"x": 1}, "unused.mtd")

    assert f.writes[0] == b"MTD1"
    info_bytes, payload = f.writes[2], f.writes[4]
    # The plain statements: struct.pack(FORMAT, len(data)) for each field.
    assert f.writes[1] == struct.pack("<Q", len(info_bytes))
    assert f.writes[3] == struct.pack("<Q", len(payload))
    assert (info_bytes if field == "info" else payload) is big
    assert [c for c in spy.calls if c[0] == "pack"][("info", "payload").index(field)] == ("pack", ("<Q", n))


# ---- Key length ----

class LongBytes(bytes):
    def __len__(self):
        return self.reported

    reported = 0


@pytest.mark.parametrize("n", [2**31 + 32, 2**32 + 32], ids=["2**31+32", "2**32+32"])
def test_prepare_key_compares_whole_length(reader_module, n):
    key = LongBytes(KEY)
    key.reported = n
    assert len(key) != 32  # the plain statement refuses it
    with pytest.raises(ValueError, match=BAD_LEN) as err:
        reader_module._prepare_key(key)
    assert type(err.value) is ValueError


@pytest.mark.parametrize("n", [2**64, -1], ids=["2**64", "-1"])
def test_prepare_key_len_errors_are_lens(reader_module, n):
    # A size no Py_ssize_t holds, or a negative one: what len() raises.
    key = LongBytes(KEY)
    key.reported = n
    with pytest.raises((OverflowError, ValueError)) as expected:
        len(key)
    with pytest.raises(type(expected.value)) as err:
        reader_module._prepare_key(key)
    assert str(err.value) == str(expected.value)


# ---- Decryption: the length test and the slices ----

@pytest.mark.parametrize("n", SIZES, ids=SIZE_IDS)
def test_decrypt_data_passes_length_test_and_slices(reader_module, n):
    plain = b"payload bytes for a stand-in"
    data = Sized(n, reference_encrypt(plain, KEY, bytes(16)))
    assert not len(data) < reader_module.IV_SIZE
    assert reader_module._decrypt_data(data, KEY) == plain
    assert data.slices == [(None, 16, None), (16, None, None)]


def test_decrypt_data_still_refuses_short_data(reader_module):
    with pytest.raises(reader_module.MTDFormatError, match="Invalid encrypted data length."):
        reader_module._decrypt_data(Sized(15, bytes(15)), KEY)


# ---- Readers: the magic read size ----

@pytest.mark.parametrize("n", SIZES, ids=SIZE_IDS)
def test_reader_reads_whole_magic_length(monkeypatch, reader_module, n):
    f = FakeFile()
    monkeypatch.setattr(reader_module, "MAGIC_NUMBER", Sized(n))
    monkeypatch.setattr(reader_module, "open", lambda path, mode: f, raising=False)
    with pytest.raises(reader_module.MTDFormatError, match="Not a valid .mtd file."):
        reader_module.load_dump("unused.mtd")
    assert f.read_sizes == [n]


# ---- A real dump above 4 GiB (opt-in) ----

def mem_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


@pytest.mark.bigmem
@pytest.mark.parametrize("size, passphrase", [(2**32 + 17, None), (2**31 + 17, "auto")], ids=["4GiB-plain", "2GiB-encrypted"])
def test_real_round_trip_above_32_bits(tmp_path, size, passphrase):
    if os.environ.get("QUELM_BIGMEM") != "1":
        pytest.skip("set QUELM_BIGMEM=1 to run")
    need = size * (6 if passphrase else 3)
    if mem_available() < need:
        pytest.skip(f"needs {need >> 30} GiB of available memory")
    path = tmp_path / "big.mtd"
    obj = bytes(size - 5) + b"tail!"
    result = mtdump.save_dump(obj, path, compression=None, passphrase=passphrase)
    del obj
    with open(path, "rb") as f:
        f.seek(4)
        (info_len,) = struct.unpack("<Q", f.read(8))
        f.seek(info_len, 1)
        (payload_len,) = struct.unpack("<Q", f.read(8))
    # The payload field holds the whole length of the bytes behind it.
    assert payload_len > size and os.path.getsize(path) == 20 + info_len + payload_len
    if passphrase:
        assert payload_len % 16 == 0
    loaded = mtdump.load_dump(**result)
    assert len(loaded) == size and loaded[-5:] == b"tail!"
