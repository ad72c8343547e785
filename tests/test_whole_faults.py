"""Faults of the file system and of HTTP sources: the error passes through,
nothing stays open, and the next call works."""

import contextlib
import errno
import gc
import http.client
import os
import socket
import urllib.error

import pytest

from quelm.utils import mtd_loader, mtdump

from helpers import open_fds, serve

OBJ = {"weights": [0.5, 1.5], "name": "model"}
READERS = [mtdump.load_dump, mtd_loader.load_dump]

# Repeated failing requests to a local server, and file system faults.
pytestmark = pytest.mark.slow


def open_sockets():
    """Inodes of the sockets this process holds."""
    return {t for t in open_fds().values() if t.startswith("socket:")}


@contextlib.contextmanager
def nothing_left_open():
    gc.collect()
    fds_before, sockets_before = open_fds(), open_sockets()
    yield
    gc.collect()
    assert open_sockets() - sockets_before == set()
    assert set(open_fds().items()) - set(fds_before.items()) == set()


def save_and_check(path):
    mtdump.save_dump(OBJ, path)
    assert mtdump.load_dump(path) == OBJ


# ---- Local files. ----

@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("kwargs", [{}, {"compression": None}, {"passphrase": "auto"}])
def test_writes_that_fail_with_no_space(tmp_path, kwargs):
    with nothing_left_open():
        with pytest.raises(OSError) as info:
            mtdump.save_dump(OBJ, "/dev/full", **kwargs)
    assert info.value.errno == errno.ENOSPC
    save_and_check(tmp_path / "after.mtd")


def test_a_directory_that_does_not_exist(tmp_path):
    with nothing_left_open():
        with pytest.raises(FileNotFoundError):
            mtdump.save_dump(OBJ, tmp_path / "absent" / "x.mtd")
    assert not (tmp_path / "absent").exists()
    save_and_check(tmp_path / "after.mtd")


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="needs /proc")
def test_a_place_without_write_permission(tmp_path):
    # /proc refuses new files even to root, for whom permission bits do not apply.
    with nothing_left_open():
        with pytest.raises(OSError) as info:
            mtdump.save_dump(OBJ, "/proc/self/quelm-test.mtd")
    assert info.value.errno in (errno.ENOENT, errno.EACCES, errno.EPERM, errno.EROFS)
    save_and_check(tmp_path / "after.mtd")


@pytest.mark.skipif(os.geteuid() == 0, reason="permission bits do not apply to root")
def test_a_read_only_directory(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    try:
        with nothing_left_open():
            with pytest.raises(PermissionError):
                mtdump.save_dump(OBJ, locked / "x.mtd")
    finally:
        locked.chmod(0o700)
    save_and_check(tmp_path / "after.mtd")


# ---- HTTP sources that fail. ----

@pytest.fixture(scope="module")
def faulty_server(tmp_path_factory):
    path = tmp_path_factory.mktemp("served") / "ok.mtd"
    mtdump.save_dump(OBJ, path)
    body = path.read_bytes()
    routes = {
        "/ok": (200, body),
        "/404": (404, b"not here"),
        "/500": (500, b"broken"),
        "/cut": (200, body, "cut"),
        "/longer": (200, body, "longer"),
        "/reset": (None, None, "reset"),
    }
    with serve(routes) as (base, _):
        yield base


@pytest.mark.parametrize("reader", READERS, ids=["mtdump", "mtd_loader"])
@pytest.mark.parametrize("route,exc", [
    ("/404", urllib.error.HTTPError),
    ("/500", urllib.error.HTTPError),
    ("/cut", http.client.IncompleteRead),
    ("/longer", http.client.IncompleteRead),
    ("/reset", http.client.RemoteDisconnected),
])
def test_failing_http_sources(faulty_server, reader, route, exc):
    reader(faulty_server + "/ok")  # the connection machinery is warm
    with nothing_left_open():
        for _ in range(5):
            with pytest.raises(exc) as info:
                reader(faulty_server + route)
            if isinstance(info.value, urllib.error.HTTPError):
                assert info.value.code == int(route[1:])
            del info
    assert reader(faulty_server + "/ok") == OBJ


@pytest.mark.parametrize("reader", READERS, ids=["mtdump", "mtd_loader"])
def test_a_refused_connection(reader):
    with socket.socket() as s:  # a port that nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with nothing_left_open():
        with pytest.raises(urllib.error.URLError):
            reader(f"http://127.0.0.1:{port}/x.mtd")
