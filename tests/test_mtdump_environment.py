"""The environment record and the loaded-modules record."""

import importlib.metadata
import sys
import types

import pytest

from helpers import run_python
from quelm.utils import mtdump

KEYS = ["python", "scipy", "numpy", "pandas", "scikit-learn", "torch", "xgboost"]


class RaisingFinder:
    """Makes the import of one top-level name raise a chosen exception."""

    def __init__(self, name, exc):
        self.name, self.exc = name, exc

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            raise self.exc
        return None


def test_environment_record(monkeypatch):
    import numpy
    import sklearn

    info = mtdump._get_environment_info()
    assert list(info) == KEYS
    assert info["numpy"] == numpy.__version__
    assert info["scikit-learn"] == sklearn.__version__ and "sklearn" not in info
    # Fixed when the package was built: the running interpreter is not asked.
    monkeypatch.setattr(sys, "version", "not this")
    assert mtdump._get_environment_info()["python"] == info["python"]
    assert info["python"].startswith("3.13.") and "[" in info["python"]


def test_versions_as_found_and_import_errors(monkeypatch):
    class Version(str):
        pass

    fake_torch = types.ModuleType("torch")
    fake_torch.__version__ = Version("9.9")
    monkeypatch.setitem(sys.modules, "torch", fake_torch)
    monkeypatch.setitem(sys.modules, "xgboost", types.ModuleType("xgboost"))  # no __version__
    monkeypatch.setitem(sys.modules, "pandas", None)  # import raises ModuleNotFoundError
    monkeypatch.setitem(sys.modules, "scipy", None)
    info = mtdump._get_environment_info()
    assert info["torch"] is fake_torch.__version__
    assert info["xgboost"] is None and info["pandas"] is None and info["scipy"] is None
    assert list(info) == KEYS


def test_other_import_errors_propagate_and_no_file_is_written(monkeypatch, tmp_path):
    monkeypatch.delitem(sys.modules, "xgboost", raising=False)
    monkeypatch.setattr(sys, "meta_path", [RaisingFinder("xgboost", RuntimeError("broken"))] + sys.meta_path)
    with pytest.raises(RuntimeError, match="broken"):
        mtdump._get_environment_info()
    target = tmp_path / "d.mtd"
    with pytest.raises(RuntimeError, match="broken"):
        mtdump.save_dump(1, target)
    assert not target.exists()


def test_loaded_modules_record(monkeypatch):
    monkeypatch.setitem(sys.modules, "_private_thing", types.ModuleType("_private_thing"))
    import numpy.linalg  # noqa: F401
    versions = mtdump._get_loaded_modules_info()
    assert list(versions) == sorted(versions)
    assert not any(name.startswith("_") or "." in name for name in versions)
    assert versions["numpy"] == importlib.metadata.version("numpy")
    assert "sys" not in versions and "os" not in versions
    assert "sklearn" not in versions  # its distribution has another name


def test_loaded_modules_lookup_errors(monkeypatch):
    real = importlib.metadata.version
    looked_up = []

    def version(name):
        looked_up.append(name)
        if name == "numpy":
            raise OSError("metadata unreadable")
        return real(name)

    monkeypatch.setattr(importlib.metadata, "version", version)
    # The standard modules are used directly: rebinding the module's name changes nothing.
    monkeypatch.setattr(mtdump, "importlib", None)
    with pytest.raises(OSError, match="metadata unreadable"):
        mtdump._get_loaded_modules_info()
    assert looked_up == sorted(looked_up)


def test_loaded_modules_absorb_only_the_version_call(monkeypatch):
    # The lookup of importlib.metadata.version is outside the guarded call:
    # its errors propagate as they are, PackageNotFoundError included, and the
    # except clause's class is not looked up for them.
    md = importlib.metadata
    monkeypatch.delattr(md, "version")

    def missing(name):
        raise md.PackageNotFoundError(name)

    monkeypatch.setattr(md, "__getattr__", missing, raising=False)
    with pytest.raises(md.PackageNotFoundError, match="version"):
        mtdump._get_loaded_modules_info()

    monkeypatch.delattr(md, "__getattr__")
    monkeypatch.delattr(md, "PackageNotFoundError")
    with pytest.raises(AttributeError, match="'version'") as caught:
        mtdump._get_loaded_modules_info()
    assert caught.value.__context__ is None


@pytest.mark.slow
def test_save_imports_the_probed_packages_and_records_them(tmp_path):
    result = run_python(f"""
        import sys
        from quelm.utils import mtdump
        assert 'numpy' not in sys.modules
        mtdump.save_dump(1, {str(tmp_path / 'x.mtd')!r})
        info = mtdump.load_dump({str(tmp_path / 'x.mtd')!r}, return_info=True)[1]
        assert 'numpy' in sys.modules and 'sklearn' in sys.modules
        assert 'numpy' in info['modules'] and info['environment']['numpy'] is not None
        print(list(info['environment']))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(KEYS)


@pytest.mark.slow
def test_without_any_probed_package():
    result = run_python("""
        from quelm.utils import mtdump
        info = mtdump._get_environment_info()
        print(list(info), [info[k] for k in list(info)[1:]])
    """, blocked={"scipy", "numpy", "pandas", "sklearn", "torch", "xgboost"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"{KEYS} {[None] * 6}"
