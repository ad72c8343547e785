"""Threads: eight threads calling the public functions at once get every
result right, and daemon threads inside package calls end quietly while the
interpreter exits.

During finalisation the interpreter ends every daemon thread that tries to
take the interpreter lock back. A thread inside a package call must end the
way it would inside the same statements written in Python: quietly, with the
process exiting normally."""

import concurrent.futures
import textwrap
import threading

import numpy as np
import pytest

import quelm.curve.mos_utils as mu
from helpers import NLD_INPUTS, PLD_INPUTS, TESTS, fitted_linear, fitted_voting, run_python
from quelm.utils import hash as qhash
from quelm.utils import mtd_loader, mtdump

THREADS = 8
ROUNDS = 3

# Thread rounds, and fresh interpreters that exit with threads running.
pytestmark = pytest.mark.slow


class Linear:
    """A stateless model: a fixed linear function of the inputs."""

    def __init__(self, seed):
        self.seed = seed

    def predict(self, X):
        w = np.random.default_rng(self.seed).uniform(-1.0, 1.0, X.shape[1])
        return X @ w - 7.0


def models_for(device, seed):
    curves = mu._DEVICE_CONFIG[device]["CURVE_INFO"]
    models = {c: Linear(seed + i) for i, c in enumerate(curves)}
    if device == "NLD":
        models["id-vg"] = fitted_voting(8, seed)
        models["id-vg.linear"] = fitted_linear(8, seed + 1)
    return {device: models}


def test_concurrent_calls(tmp_path):
    jobs = []
    for t in range(THREADS):
        device = "PLD" if t % 2 else "NLD"
        inputs = PLD_INPUTS if device == "PLD" else NLD_INPUTS
        models = models_for(device, 10 * t)
        obj = {"thread": t, "values": list(range(t, t + 50)), "blob": bytes([t]) * 300}
        jobs.append({
            "obj": obj,
            "path": tmp_path / f"t{t}.mtd",
            "passphrase": "auto" if t % 3 == 0 else None,
            "hash": qhash.obj_to_hash(obj),
            "curve_args": (models, inputs, device),
            "curves": mu.predict_curves_for_inputs(models, inputs, device),
        })

    errors = []
    start = threading.Barrier(THREADS)

    def work(job):
        try:
            start.wait()
            for _ in range(ROUNDS):
                saved = mtdump.save_dump(job["obj"], job["path"], passphrase=job["passphrase"])
                assert saved["path"] is job["path"]
                key = saved.get("passphrase")
                for _ in range(5):
                    assert mtdump.load_dump(job["path"], key) == job["obj"]
                    assert mtd_loader.load_dump(job["path"], key) == job["obj"]
                    assert qhash.obj_to_hash(job["obj"]) == job["hash"]
                assert mu.predict_curves_for_inputs(*job["curve_args"]) == job["curves"]
        except BaseException as e:  # reported on the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(job,)) for job in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


# ---- Daemon threads inside calls at exit ----

REPEATS = 3

PREAMBLE = """
import os, sys, threading, time
started = threading.Barrier(THREADS + 1)

def forever(step):
    def run():
        started.wait()
        while True:
            step()
    return run

def leave_while_running(step):
    for _ in range(THREADS):
        threading.Thread(target=forever(step), daemon=True).start()
    started.wait()
    time.sleep(DELAY)
"""

# The dumps are not encrypted: the cryptography package's own native code
# aborts the process now and then when a daemon thread is ended inside it
# ("FATAL: exception not rethrown"), with plain Python callers as well.
CASES = {
    "save loop": """
        from quelm.utils import mtdump
        obj = {"blob": os.urandom(200_000), "values": list(range(2000))}
        path = os.path.join(sys.argv[1], "loop.mtd")
        leave_while_running(lambda: mtdump.save_dump(obj, path))
    """,
    "load loop": """
        from quelm.utils import mtd_loader, mtdump
        path = os.path.join(sys.argv[1], "loop.mtd")
        mtdump.save_dump({"blob": os.urandom(200_000)}, path)
        readers = [mtdump.load_dump, mtd_loader.load_dump]
        leave_while_running(lambda: [read(path) for read in readers])
    """,
    "curve prediction": """
        import numpy as np
        import quelm.curve.mos_utils as mu
        from helpers import NLD_INPUTS, Stub
        curves = mu._DEVICE_CONFIG["NLD"]["CURVE_INFO"]
        models = {"NLD": {}}
        for c in curves:
            models["NLD"][c] = Stub(lambda X: -5.0 - X[:, -1])
            models["NLD"][c + ".linear"] = Stub(lambda X: 1e-6 * (1.0 + X[:, -1]))
        leave_while_running(lambda: mu.predict_curves_for_inputs(models, NLD_INPUTS, "NLD"))
    """,
    "smoothstep with a large N": """
        import warnings
        import quelm.curve.mos_utils as mu
        warnings.simplefilter("ignore")  # the terms overflow to inf and nan: NumPy warns
        leave_while_running(lambda: mu._smoothstep(0.25, 0, 1, 10**7))
    """,
}



def run_case(body, delay, directory):
    directory.mkdir()
    code = f"THREADS = 4\nDELAY = {delay}\n" + PREAMBLE + textwrap.dedent(body)
    return run_python(code, args=(str(directory),), cwd=TESTS)


@pytest.mark.parametrize("case", CASES)
def test_exit_with_daemon_threads_inside_calls(case, tmp_path):
    # Different delays catch the threads at different points of their calls.
    delays = [0.05 * (i + 1) for i in range(REPEATS)]
    with concurrent.futures.ThreadPoolExecutor(REPEATS) as pool:
        runs = list(pool.map(lambda d: run_case(CASES[case], d, tmp_path / f"d{d}"), delays))
    for run in runs:
        assert run.returncode == 0, run.stderr[-3000:]
        assert "terminate" not in run.stderr and "Fatal" not in run.stderr, run.stderr[-3000:]
