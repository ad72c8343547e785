"""What importing quelm.utils.mtdump binds: imports, probes and their flags,
container constants and the exception family."""
import json

import pytest

import quelm.utils.mtdump as mtdump
from helpers import run_python

IMPORT_NAMES = [
    "base64", "datetime", "hashlib", "importlib", "json", "os", "pickle", "struct", "sys", "io",
    "urlopen", "Request", "Path", "Any", "Dict", "Literal", "Optional", "Union",
    "Cipher", "algorithms", "modes", "padding", "default_backend",
    "CRYPTOGRAPHY_AVAILABLE", "zstd", "ZSTANDARD_AVAILABLE", "dill", "DILL_AVAILABLE",
    "MAGIC_NUMBER", "INFO_LEN_FORMAT", "PAYLOAD_LEN_FORMAT", "AES_KEY_SIZE", "IV_SIZE",
    "MTDError", "MTDFormatError", "MTDChecksumError", "MTDDecryptionError",
]


@pytest.mark.slow
def test_names_are_bound_in_order():
    # In a fresh interpreter: other tests rebind module names, which moves them.
    result = run_python(
        f"""
        import quelm.utils.mtdump as m
        print([k for k in vars(m) if k in {IMPORT_NAMES!r}])
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == repr(IMPORT_NAMES)
    import datetime, urllib.request, pathlib, typing, zstandard

    assert mtdump.datetime is datetime
    assert mtdump.urlopen is urllib.request.urlopen and mtdump.Path is pathlib.Path
    assert mtdump.zstd is zstandard
    assert mtdump.importlib.metadata.version("dill")
    for absent in ("urllib", "pathlib", "typing", "zstandard", "__all__"):
        assert not hasattr(mtdump, absent)


def test_constants():
    assert mtdump.MAGIC_NUMBER == b"MTD1" and type(mtdump.MAGIC_NUMBER) is bytes
    assert mtdump.INFO_LEN_FORMAT == mtdump.PAYLOAD_LEN_FORMAT == "<Q"
    assert (mtdump.AES_KEY_SIZE, mtdump.IV_SIZE) == (32, 16)
    assert mtdump.CRYPTOGRAPHY_AVAILABLE is mtdump.ZSTANDARD_AVAILABLE is mtdump.DILL_AVAILABLE is True


def test_exception_family():
    E = mtdump
    assert E.MTDError.__bases__ == (Exception,)
    for cls in (E.MTDFormatError, E.MTDChecksumError, E.MTDDecryptionError):
        assert cls.__bases__ == (E.MTDError,)
        assert not issubclass(cls, ValueError)
    for name in ("MTDError", "MTDFormatError", "MTDChecksumError", "MTDDecryptionError"):
        cls = getattr(E, name)
        assert cls.__module__ == "quelm.utils.mtdump"
        assert cls.__qualname__ == cls.__name__ == name
        assert cls.__doc__ is None
        assert set(vars(cls)) <= {"__module__", "__qualname__", "__doc__", "__weakref__", "__dict__"}
    assert str(E.MTDFormatError("Not a valid .mtd file.")) == "Not a valid .mtd file."
    with pytest.raises(E.MTDError):
        raise E.MTDChecksumError("x")


PROBE_CASES = [
    (
        ("cryptography",),
        {"CRYPTOGRAPHY_AVAILABLE": False, "ZSTANDARD_AVAILABLE": True, "DILL_AVAILABLE": True},
        [],
    ),
    (
        ("cryptography.hazmat.backends",),
        {"CRYPTOGRAPHY_AVAILABLE": False, "ZSTANDARD_AVAILABLE": True, "DILL_AVAILABLE": True},
        ["Cipher", "algorithms", "modes", "padding"],
    ),
    (
        ("zstandard",),
        {"CRYPTOGRAPHY_AVAILABLE": True, "ZSTANDARD_AVAILABLE": False, "DILL_AVAILABLE": True},
        ["Cipher", "algorithms", "modes", "padding", "default_backend"],
    ),
]


@pytest.mark.slow
@pytest.mark.parametrize("blocked, flags, crypto_names", PROBE_CASES)
def test_probes_record_what_they_found(blocked, flags, crypto_names):
    result = run_python(
        """
        import json
        import quelm.utils.mtdump as m
        names = ["Cipher", "algorithms", "modes", "padding", "default_backend"]
        print(json.dumps({
            "flags": {k: getattr(m, k) for k in ("CRYPTOGRAPHY_AVAILABLE", "ZSTANDARD_AVAILABLE", "DILL_AVAILABLE")},
            "crypto": [n for n in names if hasattr(m, n)],
            "zstd": hasattr(m, "zstd"),
        }))
        """,
        blocked=blocked,
    )
    assert result.returncode == 0, result.stderr
    found = json.loads(result.stdout)
    assert found["flags"] == flags
    assert found["crypto"] == crypto_names
    assert found["zstd"] is flags["ZSTANDARD_AVAILABLE"]


@pytest.mark.slow
def test_a_probe_lets_other_errors_through():
    result = run_python(
        """
        import sys
        class Broken:
            def find_spec(self, name, path=None, target=None):
                if name == "cryptography.hazmat.primitives":
                    raise OSError("disk on fire")
        sys.meta_path.insert(0, Broken())
        try:
            import quelm.utils.mtdump
        except OSError as e:
            print("OSError", e)
        print("quelm.utils.mtdump" in sys.modules, "quelm.utils" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["OSError disk on fire", "False False"]
