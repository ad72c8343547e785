"""Key preparation and payload encryption, in mtdump and in mtd_loader."""

import base64
import binascii
import os

import pytest

from helpers import KEY, KEY_TEXT, reference_encrypt, run_python
from quelm.utils import mtd_loader, mtdump

CRYPTO_MISSING = "cryptography is not installed. Please install it with 'pip install cryptography'"
BAD_B64 = "Invalid base64-encoded string for passphrase."
BAD_TYPE = "Passphrase must be None, str, or bytes."
BAD_LEN = "Encryption key must be 32 bytes long."
DECRYPT_FAILED = "Decryption failed. The key may be incorrect or the data may be corrupt."


class Bytes(bytes):
    pass


def test_prepare_key_accepts(reader_module):
    assert reader_module._prepare_key(None) is None
    assert reader_module._prepare_key(KEY) is KEY
    sub = Bytes(KEY)
    assert reader_module._prepare_key(sub) is sub
    for text in (KEY_TEXT, f"  {KEY_TEXT}\n", KEY_TEXT[:20] + "\n" + KEY_TEXT[20:], type("T", (str,), {})(KEY_TEXT)):
        assert reader_module._prepare_key(text) == KEY


@pytest.mark.parametrize("passphrase, exc, message", [
    ("", ValueError, BAD_LEN),
    (b"", ValueError, BAD_LEN),
    ("auto", ValueError, BAD_LEN),
    (b"auto", ValueError, BAD_LEN),
    (KEY[:31], ValueError, BAD_LEN),
    (KEY + b"!", ValueError, BAD_LEN),
    (base64.b64encode(KEY[:16]).decode(), ValueError, BAD_LEN),
    (KEY_TEXT[:-1], ValueError, BAD_B64),
    ("clé", ValueError, BAD_B64),
    (bytearray(KEY), TypeError, BAD_TYPE),
    (32, TypeError, BAD_TYPE),
    ([1, 2], TypeError, BAD_TYPE),
    (memoryview(KEY), TypeError, BAD_TYPE),
])
def test_prepare_key_rejects(reader_module, passphrase, exc, message):
    with pytest.raises(exc) as info:
        reader_module._prepare_key(passphrase)
    assert type(info.value) is exc and str(info.value) == message


def test_base64_replacement_chains_as_context(reader_module):
    with pytest.raises(ValueError) as info:
        reader_module._prepare_key(KEY_TEXT[:-1])
    assert isinstance(info.value.__context__, binascii.Error)
    assert info.value.__cause__ is None and not info.value.__suppress_context__
    with pytest.raises(ValueError) as info:
        reader_module._prepare_key("é")
    assert isinstance(info.value.__context__, ValueError)


def test_prepare_key_names_read_at_each_call(reader_module, monkeypatch):
    monkeypatch.setattr(reader_module, "AES_KEY_SIZE", 16)
    with pytest.raises(ValueError, match="^Encryption key must be 16 bytes long.$"):
        reader_module._prepare_key(KEY)
    assert reader_module._prepare_key(KEY[:16]) == KEY[:16]

    class Decoder:
        @staticmethod
        def b64decode(text):
            raise KeyError("not caught")

    monkeypatch.setattr(reader_module, "base64", Decoder)
    with pytest.raises(KeyError):
        reader_module._prepare_key("abc")


def test_generate_key():
    a, b = mtdump._generate_key(), mtdump._generate_key()
    assert type(a) is bytes and len(a) == 32 and a != b


@pytest.mark.parametrize("n, size", [(0, 32), (1, 32), (15, 32), (16, 48), (17, 48), (100, 128)])
def test_encrypt_lengths_and_round_trip(reader_module, n, size):
    data = os.urandom(n)
    payload = mtdump._encrypt_data(data, KEY)
    assert type(payload) is bytes and len(payload) == size
    # The layout is the IV followed by plain AES-256-CBC of the PKCS7-padded data.
    assert payload == reference_encrypt(data, KEY, payload[:16])
    assert reader_module._decrypt_data(payload, KEY) == data
    assert reader_module._decrypt_data(reference_encrypt(data, KEY, os.urandom(16)), KEY) == data


def test_every_encryption_draws_a_fresh_iv():
    a, b = mtdump._encrypt_data(b"same", KEY), mtdump._encrypt_data(b"same", KEY)
    assert a[:16] != b[:16] and a != b


@pytest.mark.parametrize("n", range(32))
def test_decrypt_short_payloads(reader_module, n):
    data = bytes(n)
    if n < 16:
        with pytest.raises(reader_module.MTDFormatError) as info:
            reader_module._decrypt_data(data, KEY)
        assert str(info.value) == "Invalid encrypted data length."
    else:
        with pytest.raises(reader_module.MTDDecryptionError) as info:
            reader_module._decrypt_data(data, KEY)
        assert str(info.value) == DECRYPT_FAILED
        assert isinstance(info.value.__context__, ValueError)
        assert info.value.__cause__ is None and not info.value.__suppress_context__


def test_wrong_key(reader_module):
    payload = mtdump._encrypt_data(b"secret data" * 3, KEY)
    outcomes = set()
    for i in range(40):
        wrong = bytes([i + 1]) + KEY[1:]
        try:
            result = reader_module._decrypt_data(payload, wrong)
        except reader_module.MTDDecryptionError as e:
            assert str(e) == DECRYPT_FAILED and isinstance(e.__context__, ValueError)
            outcomes.add("error")
        else:
            # Padding that happens to look valid: garbage comes back.
            assert result != b"secret data" * 3
            outcomes.add("garbage")
    assert "error" in outcomes


def test_decrypt_raises_its_own_modules_classes():
    with pytest.raises(mtd_loader.MTDDecryptionError) as info:
        mtd_loader._decrypt_data(bytes(20), KEY)
    assert not isinstance(info.value, mtdump.MTDError)
    with pytest.raises(mtdump.MTDFormatError) as info:
        mtdump._decrypt_data(b"", KEY)
    assert not isinstance(info.value, mtd_loader.MTDError)


def test_errors_outside_the_guarded_region_pass_through(reader_module):
    # A key of a length AES refuses fails when the cipher is built, unchanged.
    with pytest.raises(ValueError) as info:
        reader_module._decrypt_data(bytes(32), b"short")
    assert type(info.value) is ValueError and str(info.value) != DECRYPT_FAILED
    with pytest.raises(TypeError):
        reader_module._decrypt_data(bytes(32), "not bytes")
    with pytest.raises(ValueError):
        mtdump._encrypt_data(b"x", b"short")


def test_only_value_errors_are_replaced(reader_module, monkeypatch):
    class Unpadder:
        def update(self, data):
            raise KeyError("from the unpadder")

    class PKCS7:
        def __init__(self, bits):
            pass

        def unpadder(self):
            return Unpadder()

    monkeypatch.setattr(reader_module, "padding", type("P", (), {"PKCS7": PKCS7}))
    with pytest.raises(KeyError, match="from the unpadder"):
        reader_module._decrypt_data(reference_encrypt(b"x", KEY, bytes(16)), KEY)


def test_cryptography_flag(monkeypatch):
    monkeypatch.setattr(mtdump, "CRYPTOGRAPHY_AVAILABLE", False)
    # The test comes before the arguments are looked at.
    for call in (mtdump._generate_key, lambda: mtdump._encrypt_data(None, None),
                 lambda: mtdump._decrypt_data(None, None)):
        with pytest.raises(ImportError) as info:
            call()
        assert str(info.value) == CRYPTO_MISSING
    assert mtdump._prepare_key(KEY_TEXT) == KEY
    # The loader has no flag: it decrypts regardless.
    assert mtd_loader._decrypt_data(reference_encrypt(b"ok", KEY, bytes(16)), KEY) == b"ok"
    monkeypatch.setattr(mtdump, "CRYPTOGRAPHY_AVAILABLE", True)
    assert len(mtdump._generate_key()) == 32


@pytest.mark.slow
def test_missing_cryptography_in_a_fresh_interpreter():
    result = run_python("""
        from quelm.utils import mtdump
        assert mtdump.CRYPTOGRAPHY_AVAILABLE is False
        assert not any(hasattr(mtdump, n) for n in ('Cipher', 'algorithms', 'modes', 'padding', 'default_backend'))
        assert len(mtdump._prepare_key(b'k' * 32)) == 32
        for call in (mtdump._generate_key, lambda: mtdump._encrypt_data(b'', b'k' * 32),
                     lambda: mtdump._decrypt_data(b'', b'k' * 32)):
            try:
                call()
            except ImportError as e:
                print(e)
    """, blocked={"cryptography"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [CRYPTO_MISSING] * 3
