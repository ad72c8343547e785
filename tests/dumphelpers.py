"""Helpers shared by the dump tests: container assembly from the layout,
subprocesses with blocked imports, open descriptors, local HTTP(S) servers."""

import contextlib
import datetime
import http.server
import ipaddress
import json
import os
import ssl
import struct
import subprocess
import sys
import textwrap
import threading
import urllib.request

MAGIC = b"MTD1"


def assemble(info, payload, magic=MAGIC, trailer=b""):
    """A dump put together from the byte layout alone."""
    info_bytes = json.dumps(info, indent=2).encode("utf-8")
    return (magic + struct.pack("<Q", len(info_bytes)) + info_bytes
            + struct.pack("<Q", len(payload)) + payload + trailer)


def parse(data):
    """Splits a dump into (info dict, info bytes, payload, rest) by the layout."""
    assert data[:4] == MAGIC
    (info_len,) = struct.unpack("<Q", data[4:12])
    info_bytes = data[12:12 + info_len]
    (payload_len,) = struct.unpack("<Q", data[12 + info_len:20 + info_len])
    payload = data[20 + info_len:20 + info_len + payload_len]
    rest = data[20 + info_len + payload_len:]
    return json.loads(info_bytes.decode("utf-8")), info_bytes, payload, rest


def record(payload_checksum, compression=None, encrypted=False, serializer="pickle", **extra):
    info = {
        "version": 1,
        "environment": {},
        "modules": {},
        "dump": {
            "checksum": payload_checksum,
            "compression": compression,
            "encrypted": encrypted,
            "serializer": serializer,
            "created_on": "2024-01-01T00:00:00+00:00",
        },
        "meta": {},
    }
    info.update(extra)
    return info


def open_fds():
    """{descriptor: target} of this process, without the listing's own one."""
    fds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the descriptor of the listing, closed by now
        if not target.endswith("/fd"):
            fds[fd] = target
    return fds


@contextlib.contextmanager
def no_fd_leak():
    """Fails when the block leaves a file descriptor open."""
    before = open_fds()
    yield
    leaked = set(open_fds().items()) - set(before.items())
    assert not leaked, f"descriptors left open: {sorted(leaked)}"


BLOCKER = textwrap.dedent("""
    import sys
    class _Blocked:
        def __init__(self, names):
            self.names = names
        def find_spec(self, name, path=None, target=None):
            if name in self.names or name.split('.')[0] in self.names:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None
    sys.meta_path.insert(0, _Blocked(BLOCKED_NAMES))
""")


def run_python(code, blocked=(), cwd=None, module=None):
    """Runs `code` (or `-m module`) in a fresh interpreter whose imports of the
    `blocked` top-level packages fail as if they were not installed."""
    prelude = BLOCKER.replace("BLOCKED_NAMES", repr(set(blocked))) if blocked else ""
    if module is not None:
        code = prelude + f"import runpy\nrunpy.run_module({module!r}, run_name='__main__', alter_sys=True)\n"
    else:
        code = prelude + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=cwd, timeout=300)


# ---- Local HTTP(S) servers. ----

class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.seen_headers.append(dict(self.headers.items()))
        status, body = self.server.routes.get(self.path, (404, b"missing"))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def serve(routes, tls=None):
    """Serves {path: (status, body)} on 127.0.0.1; yields (base URL, server).
    `tls` is (certfile, keyfile) for HTTPS. Requests go through an opener
    without proxies (and trusting the certificate) installed for the block."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.routes = routes
    server.seen_headers = []
    scheme = "http"
    handlers = [urllib.request.ProxyHandler({})]
    if tls:
        certfile, keyfile = tls
        server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_context.load_cert_chain(certfile, keyfile)
        server.socket = server_context.wrap_socket(server.socket, server_side=True)
        client_context = ssl.create_default_context(cafile=certfile)
        handlers.append(urllib.request.HTTPSHandler(context=client_context))
        scheme = "https"
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    urllib.request.install_opener(urllib.request.build_opener(*handlers))
    try:
        yield f"{scheme}://127.0.0.1:{server.server_address[1]}", server
    finally:
        urllib.request.install_opener(None)
        server.shutdown()
        server.server_close()
        thread.join()


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1; returns (certfile, keyfile)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                       critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    certfile = os.path.join(directory, "cert.pem")
    keyfile = os.path.join(directory, "key.pem")
    with open(certfile, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(keyfile, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return certfile, keyfile
