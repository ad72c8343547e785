"""A SIGINT that arrives while curves are being predicted ends the call with
KeyboardInterrupt before all curves are done, and the next call works."""

import signal
import threading
import time

import numpy as np
import pytest

import quelm.curve.mos_utils as mu

from helpers import PLD_INPUTS

CURVES = 21  # the PLD curve variants

# Each case waits for timers and slow stand-in models.
pytestmark = pytest.mark.slow


class Slow:
    """A model whose predict takes a moment; counts its calls."""

    def __init__(self, counter):
        self.counter = counter

    def predict(self, X):
        self.counter.append(1)
        time.sleep(0.05)
        return np.full(X.shape[0], -7.0)


def slow_models(counter):
    return {"PLD": {c: Slow(counter) for c in mu._DEVICE_CONFIG["PLD"]["CURVE_INFO"]}}


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
def test_sigint_interrupts_the_prediction_loop():
    calls = []
    models = slow_models(calls)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        signal.signal(signal.SIGALRM, lambda *a: signal.raise_signal(signal.SIGINT))
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            mu.predict_curves_for_inputs(models, PLD_INPUTS, "PLD")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.signal(signal.SIGINT, previous)
    assert 0 < len(calls) < CURVES

    calls.clear()
    curves = mu.predict_curves_for_inputs(models, PLD_INPUTS, "PLD")
    assert len(curves) == CURVES and len(calls) == CURVES
    assert all(c["y_coords"] == [-7.0] * 101 for c in curves)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals need the main thread")
def test_sigint_from_another_thread():
    calls = []
    models = slow_models(calls)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.2, signal.raise_signal, args=(signal.SIGINT,))
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            mu.predict_curves_for_inputs(models, PLD_INPUTS, "PLD")
    finally:
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert 0 < len(calls) < CURVES
    assert len(mu.predict_curves_for_inputs(models, PLD_INPUTS, "PLD")) == CURVES
