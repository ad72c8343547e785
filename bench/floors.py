"""The floor of each benchmarked operation: the library calls that the
operation makes, in the same order and with the same arguments, written out
directly in Python with no function of the package in between.

Every payload-sized intermediate is dropped as soon as the steps no longer need
it; a value handed to one of the package's stage functions (serialise,
compress, encrypt, decrypt, decompress) counts as needed until that stage
returns, since the caller holds it as the argument.
"""

import base64
import datetime
import hashlib
import importlib
import importlib.metadata
import json
import os
import pickle
import struct
import sys

import dill
import numpy as np
import pandas as pd
import zstandard as zstd
from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from scipy.special import comb
from sklearn.ensemble import VotingRegressor

MAGIC_NUMBER = b"MTD1"
PROBED = ("scipy", "numpy", "pandas", "sklearn", "torch", "xgboost")
PYTHON_TEXT = sys.version  # the package stores a build-time constant of this form


# ---- save_dump ----

def environment_record():
    packages = list(PROBED)
    env_info = {"python": PYTHON_TEXT}
    for pkg in packages:
        try:
            lib = importlib.import_module(pkg)
            version = getattr(lib, "__version__", None)
            env_info["scikit-learn" if pkg == "sklearn" else pkg] = version
        except ImportError:
            env_info["scikit-learn" if pkg == "sklearn" else pkg] = None
    return env_info


def loaded_modules_record():
    top_level_modules = sorted(list({m.split(".")[0] for m in list(sys.modules.keys()) if not m.startswith("_")}))
    versions = {}
    for module_name in top_level_modules:
        try:
            versions[module_name] = importlib.metadata.version(module_name)
        except importlib.metadata.PackageNotFoundError:
            pass
    return versions


def save_dump(obj, path, compression="zstd", protocol=5, passphrase=None,
              environment=environment_record, modules=loaded_modules_record):
    """save_dump(obj, path, compression, protocol, 'pickle', passphrase) with
    passphrase None or 32 key bytes. `environment` and `modules` make the two
    records (the same stand-ins as the package's when those are swapped)."""
    # Key: the bytes passphrase is the key itself, after the type and length tests.
    if passphrase == "auto":
        key = os.urandom(32)
    elif passphrase is None:
        key = None
    else:
        if not isinstance(passphrase, bytes) or len(passphrase) != 32:
            raise ValueError("bench floors take None or 32 key bytes")
        key = passphrase
    passphrase_b64 = base64.b64encode(key).decode("ascii") if key else None

    serialized_data = pickle.dumps(obj, protocol=protocol)
    checksum = hashlib.sha256(serialized_data).hexdigest()
    if compression is None:
        compressed_data = serialized_data
    elif compression == "zstd":
        compressed_data = zstd.compress(serialized_data)
    else:
        raise ValueError(compression)
    del serialized_data

    if key:
        padder = padding.PKCS7(algorithms.AES.block_size).padder()
        padded_data = padder.update(compressed_data) + padder.finalize()
        iv = os.urandom(16)
        cipher = Cipher(algorithms.AES(key), modes.CBC(iv), backend=default_backend())
        encryptor = cipher.encryptor()
        ct = encryptor.update(padded_data) + encryptor.finalize()
        del padded_data
        encrypted_data = iv + ct
        del ct, compressed_data
        is_encrypted = True
    else:
        encrypted_data = compressed_data
        del compressed_data
        is_encrypted = False

    info = {
        "version": 1,
        "environment": environment(),
        "modules": modules(),
        "dump": {
            "checksum": checksum,
            "compression": compression,
            "encrypted": is_encrypted,
            "serializer": "pickle",
            "created_on": datetime.datetime.now(datetime.timezone.utc).isoformat(),
        },
        "meta": {},
    }
    info_json_bytes = json.dumps(info, indent=2).encode("utf-8")
    with open(path, "wb") as f:
        f.write(MAGIC_NUMBER)
        f.write(struct.pack("<Q", len(info_json_bytes)))
        f.write(info_json_bytes)
        f.write(struct.pack("<Q", len(encrypted_data)))
        f.write(encrypted_data)
    result = {"path": path, "checksum": checksum}
    if passphrase_b64:
        result["passphrase"] = passphrase_b64
    return result


# ---- load_dump ----

def load_dump(path, passphrase=None):
    """load_dump(path, passphrase) of a local pickle dump, passphrase None or
    32 key bytes."""
    with open(path, "rb") as f:
        magic = f.read(len(MAGIC_NUMBER))
        if magic != MAGIC_NUMBER:
            raise ValueError("Not a valid .mtd file.")
        info_len = struct.unpack("<Q", f.read(struct.calcsize("<Q")))[0]
        info = json.loads(f.read(info_len).decode("utf-8"))
        payload_len = struct.unpack("<Q", f.read(struct.calcsize("<Q")))[0]
        encrypted_data = f.read(payload_len)
    dump_info = info["dump"]
    is_encrypted = dump_info["encrypted"]

    if passphrase is None:
        key = None
    else:
        if not isinstance(passphrase, bytes) or len(passphrase) != 32:
            raise ValueError("bench floors take None or 32 key bytes")
        key = passphrase
    if is_encrypted and not key:
        raise ValueError("File is encrypted, but no passphrase was provided.")

    if is_encrypted:
        iv = encrypted_data[:16]
        ct = encrypted_data[16:]
        cipher = Cipher(algorithms.AES(key), modes.CBC(iv), backend=default_backend())
        decryptor = cipher.decryptor()
        padded_decrypted_data = decryptor.update(ct) + decryptor.finalize()
        del ct
        unpadder = padding.PKCS7(algorithms.AES.block_size).unpadder()
        compressed_data = unpadder.update(padded_decrypted_data) + unpadder.finalize()
        del padded_decrypted_data
    else:
        compressed_data = encrypted_data
    del encrypted_data

    compression = dump_info["compression"]
    if compression is None:
        serialized_data = compressed_data
    elif compression == "zstd":
        serialized_data = zstd.decompress(compressed_data)
    else:
        raise ValueError(compression)
    del compressed_data

    if hashlib.sha256(serialized_data).hexdigest() != dump_info["checksum"]:
        raise ValueError("Checksum mismatch")
    if dump_info["serializer"] != "pickle":
        raise ValueError(dump_info["serializer"])
    return pickle.loads(serialized_data)


# ---- obj_to_hash ----

def obj_to_hash(obj, size=5):
    obj_pkl = dill.dumps(obj)
    h = hashlib.blake2b(digest_size=size)
    h.update(obj_pkl)
    return base64.b32encode(h.digest()).decode("utf-8").replace("=", "0")


# ---- predict_curves_for_inputs ----

def _smoothstep(x, x_min, x_max, N):
    x = np.clip((x - x_min) / (x_max - x_min), 0, 1)
    result = 0
    for n in range(0, N + 1):
        result += comb(N + n, n) * comb(2 * N + 1, N - n) * (-x) ** n
    result *= x ** (N + 1)
    return result


def _submodel_rows(model, X):
    if isinstance(model, VotingRegressor):
        return np.array([est.predict(X) for est in model.estimators_])
    return np.array([model.predict(X)])


def nld_input_transform(d):
    return pd.Series({
        "W": 10,
        "Nf": 2,
        "A": d["A"],
        "B": d["B"],
        "C+D+E": d["C"] + d["D"] + d["E"],
        "C/(C+D+E)": d["C"] / (d["C"] + d["D"] + d["E"]),
        "(C+D)/(C+D+E)": (d["C"] + d["D"]) / (d["C"] + d["D"] + d["E"]),
        "S": d["D"] + d["E"],
        "HP": 0.77 + d["A"] + d["B"] + d["C"] + d["D"] + d["E"] + 0.1,
    })


def predict_curves_for_inputs(models, device_inputs, device_type, config):
    """predict_curves_for_inputs(models, device_inputs, device_type) with the
    package's own table entry as `config` (the grids are the table's data)."""
    pred_params = config.get("PREDICTION_PARAMS", {})
    auto_linear_blend = pred_params.get("auto_linear_blend", 0)
    curve_list = []
    for curve_type in config["CURVE_INFO"].keys():
        curve_info = config["CURVE_INFO"][curve_type]
        variants = curve_info["variants"]
        x_coords = curve_info["x_range"]
        for variant_label, variant_dict in variants.items():
            model = models[device_type][curve_type]
            if "INPUT_TRANSFORM" in config:
                static_inputs = nld_input_transform(device_inputs)
            else:
                static_inputs = device_inputs
            series_to_concat = [static_inputs[config["BASE_INPUT_COLS"]]]
            if variant_dict:
                series_to_concat.append(pd.Series(variant_dict))
            input_series = pd.concat(series_to_concat)
            repeated = np.tile(input_series.values, (len(x_coords), 1))
            X_query = np.hstack([repeated, x_coords.reshape(-1, 1)])
            y = _submodel_rows(model, X_query)
            linear_model_name = f"{curve_type}.linear"
            if auto_linear_blend > 0 and linear_model_name in models[device_type]:
                lin = _submodel_rows(models[device_type][linear_model_name], X_query)
                lin = np.log10(np.clip(lin, 1e-14, None))
                n_log, n_lin = y.shape[0], lin.shape[0]
                if n_log != n_lin:
                    if n_log < n_lin:
                        y = np.tile(y, (int(np.ceil(n_lin / n_log)), 1))[:n_lin, :]
                    else:
                        lin = np.tile(lin, (int(np.ceil(n_log / n_lin)), 1))[:n_log, :]
                weights = _smoothstep(np.linspace(0, 1, num=len(x_coords)), 0, 1,
                                      int(auto_linear_blend))
                y = np.array([a * (1 - weights) + b * weights for a, b in zip(y, lin)])
            curve_list.append({
                "curve_type": curve_type,
                "curve_variant": variant_label if variant_label != "default" else None,
                "_variant_dict": variant_dict,
                "x_coords": x_coords.tolist(),
                "y_coords": np.mean(y, axis=0).tolist(),
                "y_coords_std": np.std(y, axis=0).tolist(),
                "_y_coords": y.tolist(),
                "x_label": curve_info["x_label"],
                "x_unit": curve_info["x_unit"],
                "y_label": curve_info["y_label"],
                "y_unit": curve_info["y_unit"],
            })
    return curve_list
