"""Eight threads calling the public functions at once: every result is right."""

import threading

import numpy as np

import quelm.curve.mos_utils as mu
from quelm.utils import hash as qhash
from quelm.utils import mtd_loader, mtdump

from curvehelpers import NLD_INPUTS, PLD_INPUTS, fitted_linear, fitted_voting

THREADS = 8
ROUNDS = 3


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
