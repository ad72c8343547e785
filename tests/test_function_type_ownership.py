"""Hostile callers: a call keeps its function, arguments and namespaces alive
while it runs, whoever drops them meanwhile, and calls through the package
count against the recursion limit as Python calls do.

Every case runs in a fresh interpreter: the faults these guard against are
crashes."""

import textwrap

import pytest

from helpers import run_python

# Every case starts a fresh interpreter.
pytestmark = pytest.mark.slow

# A partial's fast path hands its stored arguments on as borrowed references;
# `drop(p)` makes it let go of all of them (and of the function) mid-call.
PRELUDE = """
import builtins, functools, gc, sys, weakref
import quelm.utils.mtdump as m
import quelm.utils.mtd_loader as ml

def fresh(text):
    # A str that nothing but its receiver holds.
    return ''.join(list(text))

def drop(p):
    p.__setstate__((print, (), {}, None))
    gc.collect()

class Meta(dict):
    # A meta dict that weak references can watch.
    pass
"""


def run(cwd, *parts):
    result = run_python(PRELUDE + "".join(textwrap.dedent(part) for part in parts), cwd=cwd)
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout.split()


# ---- Arguments dropped by the caller while the body runs. ----

@pytest.mark.parametrize("module", ["m", "ml"])
@pytest.mark.parametrize("hook", ["open", "_prepare_key"])
def test_load_keeps_arguments_a_stage_drops(module, hook, tmp_path):
    # The partial holds the only references to path and checksum; a rebound
    # module name that the reader calls before using them drops them.
    out = run(tmp_path, f"""
        m.save_dump({{'a': 1}}, 'p.mtd')
        mod = {module}
        original = getattr(mod, {hook!r}, builtins.open)
        def hook(*args):
            drop(p)
            return original(*args)
        mod.{hook} = hook
        p = functools.partial(mod.load_dump, fresh('p.mtd'), None, fresh('y' * 4000))
        try:
            p()
        except mod.MTDChecksumError as e:
            print(str(e) == 'Checksum mismatch: expected ' + 'y' * 4000 + ', got ' + m._calculate_checksum(
                m.pickle.dumps({{'a': 1}}, protocol=5)))
    """)
    assert out == ["True"]


@pytest.mark.parametrize("hook", ["__reduce__", "_prepare_key", "_get_environment_info"])
def test_save_keeps_arguments_a_stage_drops(hook, tmp_path):
    # The object's __reduce__ or a rebound stage drops every argument before
    # the writer uses path and meta; the meta dict stays alive for the call,
    # as a Python frame would keep it, and is freed once the call is over.
    out = run(tmp_path, f"""
        class Obj:
            def __reduce__(self):
                if {hook!r} == '__reduce__':
                    drop(p)
                    print(meta_ref() is not None)
                return (dict, ())
        if {hook!r} != '__reduce__':
            original = getattr(m, {hook!r})
            def hook(*args):
                setattr(m, {hook!r}, original)
                drop(p)
                print(meta_ref() is not None)
                return original(*args)
            setattr(m, {hook!r}, hook)
        meta = Meta({{fresh('k'): fresh('v')}})
        meta_ref = weakref.ref(meta)
        p = functools.partial(m.save_dump, Obj(), fresh('s.mtd'), None, 5, 'pickle', None, meta)
        del meta
        result = p()
        gc.collect()
        print(meta_ref() is None, result['path'])
        obj, info = m.load_dump('s.mtd', return_info=True)
        print(obj == {{}}, info['meta'] == {{'k': 'v'}})
    """)
    assert out == ["True", "True", "s.mtd", "True", "True"]


def test_function_dropped_mid_call_lives_until_it_returns(tmp_path):
    # The partial holds the only reference to save_dump; it is dropped while
    # the body runs, yet stays alive (with its defaults) until the call ends.
    out = run(tmp_path, """
        f = m.save_dump
        del m.save_dump
        f_ref = weakref.ref(f)
        class Obj:
            def __reduce__(self):
                drop(p)
                print(f_ref() is not None)
                return (dict, ())
        p = functools.partial(f, Obj(), fresh('d.mtd'))
        del f
        p()
        gc.collect()
        print(f_ref() is None)
        info = m.load_dump('d.mtd', return_info=True)[1]['dump']
        print(info['compression'], info['serializer'])
    """)
    assert out == ["True", "True", "zstd", "pickle"]


def test_module_dropped_while_its_function_runs(tmp_path):
    # The module leaves sys.modules and its last reference goes before the
    # call; the call's own function and namespace survive the partial
    # dropping them, and everything is freed once the call is over.
    out = run(tmp_path, """
        import quelm.utils
        mod = sys.modules.pop('quelm.utils.mtd_loader')
        del quelm.utils.mtd_loader, ml
        m.save_dump({'a': 1}, 'p.mtd')
        module_ref = weakref.ref(mod)
        f_ref = weakref.ref(mod.load_dump)
        def hook(path, mode):
            drop(p)
            print(module_ref() is None, f_ref() is not None)
            return builtins.open(path, mode)
        mod.open = hook
        p = functools.partial(mod.load_dump, fresh('p.mtd'), None, fresh('y' * 40))
        del mod, hook
        try:
            p()
        except Exception as e:
            print(type(e).__name__, str(e).startswith('Checksum mismatch: expected ' + 'y' * 40))
        gc.collect()
        print(f_ref() is None)
    """)
    assert out == ["True", "True", "MTDChecksumError", "True", "True"]


# ---- The recursion limit. ----

def test_recursion_with_no_python_frame_raises_recursion_error(tmp_path):
    # pickle.dumps is the package function itself, through a partial: no
    # Python frame between the levels, at the default and a raised limit
    # (where the C stack would give out first).
    out = run(tmp_path, """
        import types
        m.pickle = types.SimpleNamespace(dumps=functools.partial(m._serialize_obj, serializer='pickle'))
        for limit in (1000, 100000):
            sys.setrecursionlimit(limit)
            try:
                m._serialize_obj(1, 'pickle', 5)
            except RecursionError as e:
                print(str(e).startswith('maximum recursion depth exceeded'))
    """)
    assert out == ["True", "True"]


# A heavy body re-entered through an attribute hook: the interpreter counts
# these levels against neither budget closely enough for the C stack, so the
# stack itself must end the chain; in the main thread and in a thread with a
# small stack, for both readers.
@pytest.mark.parametrize("reader", ["m", "ml"])
@pytest.mark.parametrize("stack", [None, 512 * 1024])
def test_recursion_through_an_attribute_hook_ends_before_the_stack_does(reader, stack, tmp_path):
    out = run(tmp_path, f"""
        import threading
        sys.setrecursionlimit(1000000)
        class Path:
            __getattribute__ = {reader}.load_dump   # isinstance(path, str) reads __class__
        def attempt():
            try:
                {reader}.load_dump(Path())
            except RecursionError as e:
                print(str(e) == 'maximum recursion depth exceeded')
        if {stack!r}:
            threading.stack_size({stack!r})
            t = threading.Thread(target=attempt)
            t.start()
            t.join()
        else:
            attempt()
    """)
    assert out == ["True"]


# The same chain of calls, once through the package and once through a
# Python twin of _serialize_obj: pickle.dumps is a Python function that counts
# the levels and calls back in, until `stop` levels or the recursion limit.
DEPTH = """
import types

def twin_serialize_obj(obj, serializer, protocol):
    if serializer == 'pickle':
        return m.pickle.dumps(obj, protocol=protocol)
    raise ValueError(serializer)

def depth(serialize, stop=None):
    levels = 0
    def dumps(obj, protocol):
        nonlocal levels
        if levels == stop:
            return b'bottom'
        levels += 1
        return serialize(obj, serializer='pickle', protocol=protocol)
    m.pickle = types.SimpleNamespace(dumps=dumps)
    try:
        assert serialize(1, 'pickle', 5) == b'bottom'
        return 'returned', levels
    except RecursionError:
        return 'limit', levels
"""


def test_recursion_limit_where_a_python_twin_reaches_it(tmp_path):
    out = run(tmp_path, DEPTH, """
        for limit in (200, 1000, 3000):
            sys.setrecursionlimit(limit)
            print(depth(m._serialize_obj)[1], depth(twin_serialize_obj)[1])
    """)
    pairs = [tuple(map(int, out[i:i + 2])) for i in range(0, len(out), 2)]
    assert len(pairs) == 3
    for ours, twin in pairs:
        assert abs(ours - twin) <= 2
    # The limit, not some fixed depth, decides where it ends.
    assert pairs[0][0] < pairs[1][0] < pairs[2][0]


def test_deep_legal_recursion_works_and_every_exit_gives_its_level_back(tmp_path):
    # Going down to just above the limit's reach works; after thousands of
    # calls that return, raise in the body, fail to bind or hit the limit,
    # the same depth is still reachable.
    out = run(tmp_path, DEPTH, """
        sys.setrecursionlimit(1000)
        kind, reach = depth(m._serialize_obj)
        before = depth(m._serialize_obj, stop=reach - 5)
        for _ in range(3000):
            m._calculate_checksum(b'')
            try:
                m._serialize_obj(1, 'neither', 5)
            except ValueError:
                pass
            try:
                m._serialize_obj(1)
            except TypeError:
                pass
        depth(m._serialize_obj)
        after = depth(m._serialize_obj, stop=reach - 5)
        print(kind, before == after == ('returned', reach - 5), depth(m._serialize_obj) == (kind, reach))
    """)
    assert out == ["limit", "True", "True"]


@pytest.mark.parametrize("side", ["save", "load"])
def test_reentry_from_pickle_hooks_ends_in_recursion_error(side, tmp_path):
    # save_dump from __reduce__ and load_dump from __setstate__, each level
    # entering the writer or reader again: the limit ends it, as it would
    # for the same functions written in Python.
    out = run(tmp_path, f"""
        class Deep:
            def __reduce__(self):
                if {side!r} == 'save':
                    m.save_dump(Deep(), 'deep.mtd', compression=None)
                return (Deep, (), {{}})
            def __setstate__(self, state):
                m.load_dump('deep.mtd')
        if {side!r} == 'load':
            m.save_dump(Deep(), 'deep.mtd', compression=None)
        try:
            (m.save_dump(Deep(), 'deep.mtd', compression=None) if {side!r} == 'save'
             else m.load_dump('deep.mtd'))
        except RecursionError as e:
            print(str(e).startswith('maximum recursion depth exceeded'))
    """)
    assert out == ["True"]


# ---- Other entry points that run Python code on a borrowed object. ----

def test_signature_of_a_function_dropped_while_it_is_built(tmp_path):
    # getattr holds the function only through the partial; the import that
    # building the signature makes drops it.
    out = run(tmp_path, """
        import inspect
        from typing import Optional, Union
        def twin(passphrase: Union[None, str, bytes]) -> Optional[bytes]:
            pass
        f = m._prepare_key
        del m._prepare_key
        real_import = builtins.__import__
        def hook(*args, **kwargs):
            builtins.__import__ = real_import
            drop(p)
            return real_import(*args, **kwargs)
        builtins.__import__ = hook
        p = functools.partial(getattr, f, '__signature__')
        del f
        print(str(p()) == str(inspect.signature(twin)))
    """)
    assert out == ["True"]


def test_module_dropped_while_the_loader_runs_its_body(tmp_path):
    # exec_module gets the module only through the partial; reading its
    # __name__, before anything else holds the module, drops it.
    out = run(tmp_path, """
        import types
        class Hostile(types.ModuleType):
            @property
            def __name__(self):
                if p.args:
                    drop(p)
                return self.__dict__['__name__']
        expected = sys.modules['quelm.utils.hash'].obj_to_hash([1, 2])
        freed = []
        module = Hostile('quelm.utils.hash')
        module_ref = weakref.ref(module, freed.append)
        p = functools.partial(m.__loader__.exec_module, module)
        del module
        p()
        served = sys.modules['quelm.utils.hash']
        print(freed == [], served is module_ref(), served.obj_to_hash([1, 2]) == expected)
    """)
    assert out == ["True", "True", "True"]
