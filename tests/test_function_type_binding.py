"""The native function type: introspection, argument binding with the
interpreter's own messages, global lookup at the moment of use."""
import inspect
import pickle
import typing
from pathlib import Path
from typing import Any, Dict, Literal, Optional, Union

import pytest

import quelm.utils.hash as hash_module
import quelm.utils.mtdump as mtdump
from helpers import run_python

EXPECTED_SIGNATURES = {
    "_get_environment_info": ([], "Dict[str, Optional[str]]"),
    "_get_loaded_modules_info": ([], "Dict[str, Optional[str]]"),
    "_generate_key": ([], "bytes"),
    "_prepare_key": ([("passphrase", "Union[None, str, bytes]", None)], "Optional[bytes]"),
    "_encrypt_data": ([("data", "bytes", None), ("key", "bytes", None)], "bytes"),
    "_decrypt_data": ([("data", "bytes", None), ("key", "bytes", None)], "bytes"),
    "_compress_data": ([("data", "bytes", None), ("compression", "Optional[str]", None)], "bytes"),
    "_decompress_data": ([("data", "bytes", None), ("compression", "Optional[str]", None)], "bytes"),
    "_serialize_obj": (
        [("obj", "Any", None), ("serializer", "Literal['pickle', 'dill']", None), ("protocol", "int", None)],
        "bytes",
    ),
    "_deserialize_obj": ([("data", "bytes", None), ("serializer", "Literal['pickle', 'dill']", None)], "Any"),
    "_calculate_checksum": ([("data", "bytes", None)], "str"),
    "save_dump": (
        [
            ("obj", "Any", None),
            ("path", "Union[str, Path]", None),
            ("compression", "Optional[Literal['zstd']]", ("zstd",)),
            ("protocol", "int", (5,)),
            ("serializer", "Literal['pickle', 'dill']", ("pickle",)),
            ("passphrase", "Union[None, str, bytes, Literal['auto']]", (None,)),
            ("meta", "Optional[Dict[str, Any]]", (None,)),
        ],
        "Dict[str, Union[str, Path]]",
    ),
    "load_dump": (
        [
            ("path", "Union[str, Path]", None),
            ("passphrase", "Union[None, str, bytes]", (None,)),
            ("checksum", "Optional[str]", (None,)),
            ("return_info", "bool", (False,)),
            ("storage_options", "Optional[Dict[str, str]]", (None,)),
        ],
        "Union[Any, tuple[Any, dict]]",
    ),
}


def test_mtdump_defines_its_functions_in_order():
    names = [k for k, v in vars(mtdump).items() if callable(v) and k in EXPECTED_SIGNATURES]
    assert names == list(EXPECTED_SIGNATURES)


@pytest.mark.parametrize("name", list(EXPECTED_SIGNATURES))
def test_mtdump_signatures(name):
    params, ret = EXPECTED_SIGNATURES[name]
    f = getattr(mtdump, name)
    scope = {"Any": Any, "Dict": Dict, "Literal": Literal, "Optional": Optional, "Union": Union, "Path": Path}
    sig = inspect.signature(f)
    assert list(sig.parameters) == [p for p, _, _ in params]
    for p, annotation, default in params:
        parameter = sig.parameters[p]
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.annotation == eval(annotation, scope)
        if default is None:
            assert parameter.default is inspect.Parameter.empty
        else:
            assert parameter.default == default[0] and type(parameter.default) is type(default[0])
    assert sig.return_annotation == eval(ret, scope)
    assert list(f.__annotations__) == [p for p, _, _ in params] + ["return"]
    defaults = tuple(d[0] for _, _, d in params if d is not None)
    assert f.__defaults__ == (defaults or None)
    assert f.__kwdefaults__ is None
    assert f.__doc__ is None
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == "quelm.utils.mtdump"


def test_annotations_are_real_typing_objects():
    ann = mtdump.load_dump.__annotations__
    assert typing.get_origin(ann["return"]) is Union
    assert typing.get_args(ann["return"])[1] == tuple[Any, dict]
    assert type(typing.get_args(ann["return"])[1]) is type(tuple[int])
    assert mtdump._serialize_obj.__annotations__["serializer"] == Literal["pickle", "dill"]
    assert mtdump.save_dump.__annotations__["path"] == Union[str, Path]


def test_fingerprint_signature():
    f = hash_module.obj_to_hash
    assert str(inspect.signature(f)) == "(obj: object, size: int = 5) -> str"
    assert f.__annotations__ == {"obj": object, "size": int, "return": str}
    assert list(f.__annotations__) == ["obj", "size", "return"]
    assert f.__defaults__ == (5,)
    assert f.__doc__ is None


def test_every_doc_is_none():
    for module in (mtdump, hash_module):
        assert module.__doc__ is None
        for value in vars(module).values():
            if getattr(value, "__module__", None) == module.__name__:
                assert value.__doc__ is None, value


# A Python twin with the same parameters: its TypeError texts are the
# interpreter's own, which the native functions must reproduce.
def save_dump(obj, path, compression="zstd", protocol=5, serializer="pickle", passphrase=None, meta=None):
    return None


def _generate_key():
    return None


def _prepare_key(passphrase):
    return None


BAD_CALLS = [
    ("save_dump", (), {}),
    ("save_dump", (1,), {}),
    ("save_dump", (1, 2, 3, 4, 5, 6, 7, 8), {}),
    ("save_dump", (1, 2), {"obj": 3}),
    ("save_dump", (1, 2), {"compresion": None}),
    ("save_dump", (1, 2), {"zzz": None}),
    ("save_dump", (1, 2, 3, 4, 5, 6, 7, 8), {"obj": 1}),
    ("save_dump", (), {"meta": 1}),
    ("_generate_key", (1,), {}),
    ("_generate_key", (1, 2), {}),
    ("_generate_key", (), {"x": 1}),
    ("_prepare_key", (), {}),
    ("_prepare_key", (1, 2), {}),
    ("_prepare_key", (), {"passphrase": 1, "pasphrase": 2}),
    ("_prepare_key", (), {1: 2}),
]


@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_binding_errors_match_the_interpreter(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        globals()[name](*args, **kwargs)
    with pytest.raises(TypeError) as actual:
        getattr(mtdump, name)(*args, **kwargs)
    assert str(actual.value) == str(expected.value)


def test_function_behaves_like_a_python_function():
    f = hash_module.obj_to_hash
    assert repr(f).startswith("<function obj_to_hash at 0x")
    assert pickle.loads(pickle.dumps(f)) is f

    class Holder:
        method = hash_module.obj_to_hash

    bound = Holder().method
    assert bound.__func__ is f
    assert len(bound()) == 8
    f.custom = 1
    assert f.__dict__ == {"custom": 1}
    del f.custom
    assert f.__globals__ is vars(hash_module)


def test_globals_are_looked_up_at_the_moment_of_use(monkeypatch):
    calls = []

    class FakeDill:
        @staticmethod
        def dumps(obj):
            calls.append(obj)
            return b"fixed"

    monkeypatch.setattr(hash_module, "dill", FakeDill)
    a = hash_module.obj_to_hash(1)
    b = hash_module.obj_to_hash(2)
    assert calls == [1, 2] and a == b
    monkeypatch.delattr(hash_module, "dill")
    with pytest.raises(NameError, match=r"^name 'dill' is not defined$"):
        hash_module.obj_to_hash(1)


def test_builtins_back_the_module_globals(monkeypatch):
    import builtins

    monkeypatch.delattr(hash_module, "base64")
    monkeypatch.setattr(builtins, "base64", __import__("base64"), raising=False)
    assert len(hash_module.obj_to_hash(1)) == 8


@pytest.mark.slow
def test_signature_and_keyword_hint_once_their_modules_are_gone():
    result = run_python(
        """
        import sys
        import quelm.utils.hash as h, quelm.utils.mtdump as m
        def hint():
            try:
                h.obj_to_hash(1, sise=2)
            except TypeError as e:
                return str(e)
        print(hint())
        h.obj_to_hash.__signature__
        sys.modules["inspect"] = sys.modules["_suggestions"] = None
        print(hint())
        print(m._calculate_checksum.__signature__)
        """
    )
    assert result.returncode == 0, result.stderr
    hint = "obj_to_hash() got an unexpected keyword argument 'sise'. Did you mean 'size'?"
    assert result.stdout.splitlines() == [hint, hint, "(data: bytes) -> str"]
