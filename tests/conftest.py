"""Fixtures shared by the test files. Plain helpers (the dump layout, the
reference encryption, fresh interpreters, servers, curve models) are in
helpers.py, which bench/ and tools/ import as well."""

import pathlib
import shutil
import sys

import pytest

import quelm
from quelm.utils import mtd_loader, mtdump


@pytest.fixture(params=[mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
def reader_module(request):
    """Each of the two modules that read dumps."""
    return request.param


@pytest.fixture
def dump_path(tmp_path):
    return tmp_path / "obj.mtd"


@pytest.fixture
def finder():
    """The package's finder in sys.meta_path (there is exactly one)."""
    (f,) = [f for f in sys.meta_path if type(f).__name__ == "PackageLoader"]
    return f


@pytest.fixture
def path_hook():
    (h,) = [h for h in sys.path_hooks if getattr(h, "__name__", "") == "quelm_path_hook"]
    return h


@pytest.fixture
def extension_file():
    """The package's shared object, beside the quelm directory it serves."""
    return pathlib.Path(quelm.__path__[0]).parent / ("quelm" + quelm.__file__.split("__init__", 1)[1])


@pytest.fixture
def outer_package(tmp_path, extension_file):
    """tmp_path/outer: a package holding a copy of the shared object, which
    then serves its tree as outer.quelm."""
    outer = tmp_path / "outer"
    outer.mkdir()
    (outer / "__init__.py").write_text("")
    shutil.copy(extension_file, outer / extension_file.name)
    return outer
