"""Daemon threads inside package calls while the interpreter exits.

During finalisation the interpreter ends every daemon thread that tries to
take the interpreter lock back. A thread inside a package call must end the
way it would inside the same statements written in Python: quietly, with the
process exiting normally."""

import concurrent.futures
import pathlib
import textwrap

import pytest

from support import run_python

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
        from curvehelpers import NLD_INPUTS, Stub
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


TESTS = pathlib.Path(__file__).parent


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
