"""Loading dumps over HTTP and HTTPS, for both readers."""

import base64
import io
import urllib.error
import urllib.request

import pytest

from helpers import KEY, KEY_TEXT, make_certificate, serve
from quelm.utils import mtd_loader, mtdump

OBJ = {"served": [1, 2, 3], "bytes": b"\x00" * 10}


@pytest.fixture(scope="module")
def dump_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("served")
    files = {}
    for name, kwargs in {
        "plain": dict(compression=None),
        "zstd": dict(),
        "dill": dict(serializer="dill"),
        "enc-auto": dict(passphrase="auto"),
        "enc-text": dict(passphrase=KEY_TEXT, compression=None),
        "enc-raw": dict(passphrase=KEY, serializer="dill"),
    }.items():
        result = mtdump.save_dump(OBJ, d / name, **kwargs)
        files[name] = ((d / name).read_bytes(), result)
    return files


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return make_certificate(str(tmp_path_factory.mktemp("tls")))


@pytest.fixture(params=["http", "https"])
def server(request, dump_files, certificate):
    routes = {f"/{name}.mtd": (200, data) for name, (data, _) in dump_files.items()}
    routes["/garbage"] = (200, b"<html>not a dump</html>")
    routes["/empty"] = (200, b"")
    with serve(routes, tls=certificate if request.param == "https" else None) as (base, srv):
        yield base, srv


@pytest.mark.parametrize("name", ["plain", "zstd", "dill", "enc-auto", "enc-text", "enc-raw"])
def test_round_trip_over_the_network(server, dump_files, name):
    base, _ = server
    data, result = dump_files[name]
    url = f"{base}/{name}.mtd"
    key = result.get("passphrase")
    obj, info = mtdump.load_dump(url, key, return_info=True)
    assert obj == OBJ and info["dump"]["checksum"] == result["checksum"]
    assert mtdump.load_dump(url, passphrase=key, checksum=result["checksum"]) == OBJ
    if key is not None:
        assert mtdump.load_dump(url, base64.b64decode(key)) == OBJ
    if name != "dill" and name != "enc-raw":
        assert mtd_loader.load_dump(url, key) == OBJ
    else:
        with pytest.raises(ValueError, match="^Unsupported serializer: dill. This loader only supports 'pickle'.$"):
            mtd_loader.load_dump(url, key)


@pytest.mark.parametrize("reader", [mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
def test_headers(server, reader):
    base, srv = server
    url = f"{base}/plain.mtd"
    reader.load_dump(url, storage_options={"Authorization": "Bearer t0ken", "X-Extra": "1"})
    reader.load_dump(url, storage_options={})
    reader.load_dump(url)
    # The loader's fourth positional parameter is storage_options.
    if reader is mtd_loader:
        reader.load_dump(url, None, None, {"X-Positional": "yes"})
    first, second, third = srv.seen_headers[:3]
    assert first["Authorization"] == "Bearer t0ken" and first["X-Extra"] == "1"
    for plain in (second, third):
        assert "Authorization" not in plain and "X-Extra" not in plain
    if reader is mtd_loader:
        assert srv.seen_headers[3]["X-Positional"] == "yes"


@pytest.mark.parametrize("reader", [mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
def test_http_errors_and_bodies_that_are_not_dumps(server, reader):
    base, _ = server
    with pytest.raises(urllib.error.HTTPError) as info:
        reader.load_dump(f"{base}/nowhere.mtd")
    assert info.value.code == 404
    info.value.close()
    for path in ("/garbage", "/empty"):
        with pytest.raises(reader.MTDFormatError) as info:
            reader.load_dump(base + path)
        assert str(info.value) == "Not a valid .mtd file."


class FakeResponse:
    """Records the context protocol around a body read."""

    def __init__(self, body, log, fail=None, suppress=False):
        self.body, self.log, self.fail, self.suppress = body, log, fail, suppress

    def __enter__(self):
        self.log.append("enter")
        return self

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type, exc))
        return self.suppress

    def read(self, *args):
        self.log.append(("read", args))
        if self.fail:
            raise self.fail
        return self.body


@pytest.fixture(params=[mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])
def fake_net(request, monkeypatch, dump_files):
    reader = request.param
    log, requests = [], []

    def install(body=None, **kwargs):
        def urlopen(*args, **kw):
            assert not kw
            (req,) = args
            requests.append(req)
            return FakeResponse(dump_files["zstd"][0] if body is None else body, log, **kwargs)

        monkeypatch.setattr(reader, "urlopen", urlopen)

    return reader, install, log, requests


def test_request_and_response_protocol(fake_net):
    reader, install, log, requests = fake_net
    install()
    assert reader.load_dump("https://example.invalid/x.mtd", None, None, **{"storage_options": {"A": "b"}}) == OBJ
    (req,) = requests
    assert isinstance(req, urllib.request.Request) and req.full_url == "https://example.invalid/x.mtd"
    assert req.headers == {"A": "b"}
    # One read without a size, and the response is left before anything is parsed.
    assert log == ["enter", ("read", ()), ("exit", None, None)]


def test_a_failing_body_read_closes_the_response(fake_net):
    reader, install, log, _ = fake_net
    install(fail=ConnectionResetError("reset"))
    with pytest.raises(ConnectionResetError) as info:
        reader.load_dump("http://example.invalid/x.mtd")
    assert log[-1] == ("exit", ConnectionResetError, info.value)


def test_a_response_exit_that_suppresses_leaves_no_stream(fake_net):
    reader, install, _, _ = fake_net
    install(fail=ConnectionResetError("reset"), suppress=True)
    with pytest.raises(UnboundLocalError, match="local variable 'f'"):
        reader.load_dump("http://example.invalid/x.mtd")


def test_the_request_class_is_looked_up(fake_net, monkeypatch):
    reader, install, _, requests = fake_net
    install()
    made = []

    def Request(*args, **kwargs):
        made.append((args, kwargs))
        return "the request"

    monkeypatch.setattr(reader, "Request", Request)
    reader.load_dump("http://h/x")
    assert made == [(("http://h/x",), {"headers": {}})] and requests == ["the request"]


def test_the_in_memory_stream_is_io_bytesio_used_directly(fake_net, monkeypatch):
    reader, install, _, _ = fake_net
    install()
    monkeypatch.setattr(reader, "io", None)
    assert reader.load_dump("http://h/x") == OBJ
    closed = []
    real = io.BytesIO

    class Stream(real):
        def close(self):
            closed.append(True)
            super().close()

    monkeypatch.setattr(io, "BytesIO", Stream)
    with pytest.raises(reader.MTDFormatError):
        install(body=b"nope")
        reader.load_dump("http://h/x")
    assert closed == [True]


def test_the_response_is_closed_after_a_failure(server):
    base, _ = server
    for reader in (mtdump, mtd_loader):
        opened = []
        real = urllib.request.urlopen

        def spy(req):
            opened.append(real(req))
            return opened[-1]

        reader.urlopen = spy
        try:
            # The server runs in this process, so its sockets would blur a
            # descriptor count: the client's response must be closed.
            with pytest.raises(reader.MTDFormatError):
                reader.load_dump(base + "/garbage")
            assert opened[0].closed and opened[0].fp is None
        finally:
            reader.urlopen = real


def test_https_verifies_the_certificate(dump_files, certificate):
    with serve({"/x.mtd": (200, dump_files["plain"][0])}, tls=certificate) as (base, _):
        assert mtdump.load_dump(base + "/x.mtd") == OBJ
        # Without the opener that trusts the test certificate, verification fails.
        urllib.request.install_opener(urllib.request.build_opener(urllib.request.ProxyHandler({})))
        with pytest.raises(urllib.error.URLError, match="CERTIFICATE_VERIFY_FAILED"):
            mtdump.load_dump(base + "/x.mtd")
