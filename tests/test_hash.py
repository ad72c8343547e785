"""The object fingerprint."""
import string

import pytest

from quelm.utils.hash import obj_to_hash
from helpers import run_python

ALPHABET = set(string.ascii_uppercase + "234567")


@pytest.mark.parametrize(
    "size, length, zeros",
    [(1, 8, 6), (2, 8, 4), (3, 8, 3), (4, 8, 1), (5, 8, 0), (6, 16, 6), (10, 16, 0), (64, 104, 1)],
)
def test_length_and_pad_characters(size, length, zeros):
    text = obj_to_hash({"model": [1, 2, 3]}, size)
    assert len(text) == length
    body = text[: length - zeros]
    assert set(body) <= ALPHABET
    assert text[length - zeros:] == "0" * zeros


def test_default_size_and_reference_value():
    import base64, hashlib
    import dill

    obj = ("any", 1, None)
    digest = hashlib.blake2b(dill.dumps(obj), digest_size=5).digest()
    assert obj_to_hash(obj) == base64.b32encode(digest).decode() == obj_to_hash(obj, size=5)


@pytest.mark.parametrize("size, error", [(0, ValueError), (65, ValueError), (-1, ValueError), (5.0, TypeError), ("5", TypeError), (None, TypeError)])
def test_bad_sizes_raise_hashlib_errors(size, error):
    with pytest.raises(error):
        obj_to_hash(1, size)


def test_serialisation_error_comes_before_the_size_error():
    with pytest.raises(TypeError, match="generator"):
        obj_to_hash((x for x in ()), 0)


def test_fingerprint_follows_the_serialised_bytes():
    assert obj_to_hash({"a": 1, "b": 2}) == obj_to_hash({"a": 1, "b": 2})
    assert obj_to_hash({"a": 1, "b": 2}) != obj_to_hash({"b": 2, "a": 1})
    assert not obj_to_hash("x", 10).startswith(obj_to_hash("x", 5)[:8])


@pytest.mark.slow
def test_hash_needs_dill():
    result = run_python(
        """
        import sys
        try:
            import quelm.utils.hash
        except ModuleNotFoundError as e:
            print(e.name)
        print(sorted(n for n in sys.modules if n.startswith("quelm")))
        """,
        blocked=("dill",),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["dill", "['quelm']"]
