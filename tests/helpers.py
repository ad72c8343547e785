"""Plain helpers shared by the tests, bench/ and tools/fuzz_readers.py.

- the dump layout: MAGIC, container_parts, assemble, parse, record;
- the reference AES-256-CBC with PKCS7 padding, and the test key;
- running code in a fresh interpreter, with some modules made unimportable;
- what a call raised, for comparing the package with Python twins;
- stand-ins of sizes past 2**31 and 2**32;
- open file descriptors; local HTTP(S) servers and a certificate for them;
- curve model stand-ins, fitted models and a plain NumPy reference of the
  prediction formulas.

The module imports only the standard library and cryptography at the top:
the fuzzer (often run under a sanitizer build) and the dump benchmarks need
nothing else, so NumPy, pandas, SciPy and scikit-learn are imported by the
curve helpers that use them.
"""

import base64
import contextlib
import datetime
import http.server
import ipaddress
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import textwrap
import threading
import typing
import urllib.request

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

TESTS = os.path.dirname(os.path.abspath(__file__))

# ---- The dump layout. ----

MAGIC = b"MTD1"
LENGTH = struct.Struct("<Q")  # the info and payload length fields


def container_parts(info_bytes, payload, magic=MAGIC):
    """The five pieces of a dump in file order: magic, info length, info,
    payload length, payload (written one by one, nothing is copied)."""
    return [magic, LENGTH.pack(len(info_bytes)), info_bytes, LENGTH.pack(len(payload)), payload]


def assemble(info, payload, magic=MAGIC, trailer=b""):
    """A dump put together from the byte layout alone."""
    info_bytes = json.dumps(info, indent=2).encode("utf-8")
    return b"".join(container_parts(info_bytes, payload, magic)) + trailer


def parse(data):
    """Splits a dump into (info dict, info bytes, payload, rest) by the layout."""
    assert data[:4] == MAGIC
    (info_len,) = LENGTH.unpack(data[4:12])
    info_bytes = data[12:12 + info_len]
    (payload_len,) = LENGTH.unpack(data[12 + info_len:20 + info_len])
    payload = data[20 + info_len:20 + info_len + payload_len]
    rest = data[20 + info_len + payload_len:]
    return json.loads(info_bytes.decode("utf-8")), info_bytes, payload, rest


def record(payload_checksum, compression=None, encrypted=False, serializer="pickle", **extra):
    """An info record as save_dump writes it, with a fixed creation time."""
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


# ---- Encryption. ----

KEY = bytes(range(32))
KEY_TEXT = base64.b64encode(KEY).decode("ascii")


def reference_encrypt(data, key, iv=None):
    """IV + AES-256-CBC of the PKCS7-padded data; a fresh IV unless given.
    The padded copy is dropped as soon as it is encrypted, so that the bench
    floors hold no more than the package's stage does."""
    if iv is None:
        iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    ciphertext = encryptor.update(padded) + encryptor.finalize()
    del padded
    return iv + ciphertext


def reference_decrypt(data, key):
    """The inverse of reference_encrypt."""
    ciphertext = data[16:]
    decryptor = Cipher(algorithms.AES(key), modes.CBC(data[:16])).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    del ciphertext
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


# ---- A fresh interpreter. ----

# Every module the package finder serves, in its table order.
SERVED = [
    "quelm",
    "quelm.curve",
    "quelm.curve.mos_utils",
    "quelm.utils",
    "quelm.utils.hash",
    "quelm.utils.mtd_loader",
    "quelm.utils.mtdump",
]

BLOCKER = """
import sys

class _Blocker:
    # Makes the named modules, and every submodule of them, unimportable.
    def __init__(self, names):
        self.names = names

    def find_spec(self, name, path=None, target=None):
        for blocked in self.names:
            if name == blocked or name.startswith(blocked + "."):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None

sys.meta_path.insert(0, _Blocker(BLOCKED_NAMES))
"""


FINDER = """
import sys
finder = next(f for f in sys.meta_path if type(f).__name__ == "PackageLoader")
hook = next(h for h in sys.path_hooks if getattr(h, "__name__", "") == "quelm_path_hook")
"""


def with_finder(code):
    """`code` (indented) after `import quelm`, with the package's `finder`
    and path `hook` bound."""
    return "import quelm\n" + FINDER + textwrap.dedent(code)


def run_python(code=None, *, module=None, blocked=(), cwd=None, args=(), flags=(), env=None, timeout=300):
    """Runs `code` (dedented) in a new interpreter, or with `module` that
    module as the main program (`-m`; through runpy after the blocker when
    `blocked` is given). The modules in `blocked` fail to import as if they
    were not installed; `flags` go to the interpreter (e.g. "-X",
    "frozen_modules=off"), `args` to the program. Returns the
    CompletedProcess (text mode)."""
    prelude = BLOCKER.replace("BLOCKED_NAMES", repr(tuple(sorted(blocked)))) if blocked else ""
    if module is not None and not blocked:
        program = ["-m", module]
    else:
        if module is not None:
            code = f"import runpy\nrunpy.run_module({module!r}, run_name='__main__', alter_sys=True)\n"
        program = ["-c", prelude + textwrap.dedent(code)]
    return subprocess.run([sys.executable, *flags, *program, *args], capture_output=True, text=True,
                          cwd=cwd, env=env, timeout=timeout)


# ---- What a call raised. ----

class Outcome(typing.NamedTuple):
    type: object  # the exception class, or "returned"
    message: object  # str() of the exception
    args: object
    notes: object  # __notes__, or None
    context: object  # the class of __context__, or None


def outcome(call):
    """What `call()` raised, for comparison with a Python twin's outcome; the
    caller compares the fields that matter to it."""
    try:
        call()
    except BaseException as e:  # noqa: BLE001 - the error is what is compared
        context = type(e.__context__) if e.__context__ is not None else None
        return Outcome(type(e), str(e), e.args, getattr(e, "__notes__", None), context)
    return Outcome("returned", None, None, None, None)


# ---- File descriptors. ----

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


# ---- Size stand-ins. ----

# Past the int range, and past the unsigned 32-bit range; the small offsets
# are what a cut to 32 bits would leave (below IV_SIZE, or the key size).
SIZES = [2**31 + 1, 2**32 + 1]
SIZE_IDS = ["2**31+1", "2**32+1"]


class Sized:
    """Reports `n` as its len(); slicing is served from `backing` and recorded."""

    def __init__(self, n, backing=b""):
        self.n, self.backing, self.slices = n, backing, []

    def __len__(self):
        return self.n

    def __getitem__(self, s):
        self.slices.append((s.start, s.stop, s.step))
        return self.backing[s]



# ---- Local HTTP(S) servers. ----

class _Handler(http.server.BaseHTTPRequestHandler):
    """Answers from the server's routes: {path: (status, body)} or
    (status, body, fault), where the fault is "cut" (the connection closes
    halfway through the body), "longer" (the announced length is 1000 bytes
    more than is sent) or "reset" (the connection closes with no answer)."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.server.seen_headers.append(dict(self.headers.items()))
        status, body, *fault = self.server.routes.get(self.path, (404, b"missing"))
        fault = fault[0] if fault else None
        if fault != "reset":
            self.send_response(status)
            self.send_header("Content-Length", str(len(body) + (1000 if fault == "longer" else 0)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2] if fault == "cut" else body)
        if fault:
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def serve(routes, tls=None):
    """Serves `routes` (see _Handler) on 127.0.0.1; yields (base URL, server).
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


# ---- Curve models and a reference of the prediction formulas. ----

_INPUTS = {
    "PLD_INPUTS": {"Finger Width": 2.5, "Length": 0.35, "nf": 4.0, "Si pitch": 1.2,
                   "A": 0.7, "C": 1.9, "E": 0.45, "unused": 99.0},
    "NLD_INPUTS": {"A": 1.0, "B": 2.0, "C": 3.0, "D": 4.0, "E": 5.0},
}


def __getattr__(name):
    # PLD_INPUTS and NLD_INPUTS are pandas Series, made once at first use.
    if name not in _INPUTS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import pandas as pd

    series = globals()[name] = pd.Series(_INPUTS[name])
    return series


class Stub:
    """A model whose predict records every X and returns fn(X)."""

    def __init__(self, fn=lambda X: X[:, -1].copy()):
        self.fn = fn
        self.calls = []

    def predict(self, X):
        self.calls.append(X)
        return self.fn(X)


def const_stub(value):
    import numpy as np

    return Stub(lambda X: np.full(X.shape[0], float(value)))


def ensemble_of(*estimators):
    """A VotingRegressor whose fitted submodels are the given objects."""
    from sklearn.ensemble import VotingRegressor
    from sklearn.linear_model import LinearRegression

    ens = VotingRegressor([(f"m{i}", LinearRegression()) for i in range(len(estimators))])
    ens.estimators_ = list(estimators)
    return ens


def fitted_voting(n_features, seed, kinds=("lr", "ridge", "tree")):
    import numpy as np
    from sklearn.ensemble import VotingRegressor
    from sklearn.linear_model import LinearRegression, Ridge
    from sklearn.tree import DecisionTreeRegressor

    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 4.0, size=(60, n_features))
    y = X @ rng.uniform(-1.0, 1.0, n_features) - 8.0 + 0.1 * rng.standard_normal(60)
    makers = {
        "lr": lambda: LinearRegression(),
        "ridge": lambda: Ridge(alpha=0.5),
        "tree": lambda: DecisionTreeRegressor(max_depth=4, random_state=seed),
    }
    return VotingRegressor([(k, makers[k]()) for k in kinds]).fit(X, y)


def fitted_linear(n_features, seed):
    """A current predictor: mostly small positive values, negative in places."""
    import numpy as np
    from sklearn.linear_model import LinearRegression

    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.0, 4.0, size=(60, n_features))
    y = 1e-6 * (X @ rng.uniform(-0.2, 1.0, n_features))
    return LinearRegression().fit(X, y)


def ref_smoothstep(x, x_min=0, x_max=1, N=1):
    import numpy as np
    from scipy.special import comb

    t = np.clip((x - x_min) / (x_max - x_min), 0, 1)
    result = 0
    for n in range(0, N + 1):
        result += comb(N + n, n) * comb(2 * N + 1, N - n) * (-t) ** n
    result *= t ** (N + 1)
    return result


def ref_query(static_values, variant, x):
    import numpy as np

    row = list(static_values) + list(variant.values())
    return np.hstack([np.tile(np.array(row, dtype=float), (len(x), 1)), x.reshape(-1, 1)])


def ref_rows(model, X):
    """One row of predictions per submodel of a VotingRegressor, else one."""
    import numpy as np
    from sklearn.ensemble import VotingRegressor

    if isinstance(model, VotingRegressor):
        return np.array([est.predict(X) for est in model.estimators_])
    return np.array([model.predict(X)])


def ref_curve(main, linear, X, blend):
    """Prediction matrix of one curve variant by the documented formulas."""
    import numpy as np

    y = ref_rows(main, X)
    if linear is None or not blend > 0:
        return y
    lin = np.log10(np.clip(ref_rows(linear, X), 1e-14, None))
    n_log, n_lin = y.shape[0], lin.shape[0]
    if n_log < n_lin:
        y = np.tile(y, (int(np.ceil(n_lin / n_log)), 1))[:n_lin, :]
    elif n_log > n_lin:
        lin = np.tile(lin, (int(np.ceil(n_log / n_lin)), 1))[:n_log, :]
    w = ref_smoothstep(np.linspace(0, 1, num=X.shape[0]), x_min=0, x_max=1, N=int(blend))
    return np.array([a * (1 - w) + b * w for a, b in zip(y, lin)])


def bits(values):
    """Float values as their exact bit patterns, for last-bit comparisons."""
    import numpy as np

    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()
