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

# The dump layout, the AES-CBC steps and the curve formulas are the tests'
# references (tests/helpers.py; bench/run.py puts tests/ on sys.path).
from helpers import MAGIC as MAGIC_NUMBER
from helpers import container_parts, ref_curve, reference_decrypt, reference_encrypt
PROBED = ("scipy", "numpy", "pandas", "sklearn", "torch", "xgboost")
PYTHON_TEXT = sys.version  # the package stores a build-time constant of this form


def _key(passphrase):
    """The key of a passphrase: None, or the 32 key bytes themselves after the
    type and length tests."""
    if passphrase is None:
        return None
    if not isinstance(passphrase, bytes) or len(passphrase) != 32:
        raise ValueError("bench floors take None or 32 key bytes")
    return passphrase


def _zstd_step(data, compression, step):
    """`step` (zstd.compress or zstd.decompress) of the data; the data itself
    without compression."""
    if compression is None:
        return data
    if compression == "zstd":
        return step(data)
    raise ValueError(compression)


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
    key = os.urandom(32) if passphrase == "auto" else _key(passphrase)
    passphrase_b64 = base64.b64encode(key).decode("ascii") if key else None

    serialized_data = pickle.dumps(obj, protocol=protocol)
    checksum = hashlib.sha256(serialized_data).hexdigest()
    compressed_data = _zstd_step(serialized_data, compression, zstd.compress)
    del serialized_data

    if key:
        encrypted_data = reference_encrypt(compressed_data, key)
        del compressed_data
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
        for part in container_parts(info_json_bytes, encrypted_data):
            f.write(part)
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

    key = _key(passphrase)
    if is_encrypted and not key:
        raise ValueError("File is encrypted, but no passphrase was provided.")

    if is_encrypted:
        compressed_data = reference_decrypt(encrypted_data, key)
    else:
        compressed_data = encrypted_data
    del encrypted_data

    compression = dump_info["compression"]
    serialized_data = _zstd_step(compressed_data, compression, zstd.decompress)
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
            # Submodel rows, blended toward the log of the linear model's.
            y = ref_curve(model, models[device_type].get(f"{curve_type}.linear"), X_query, auto_linear_blend)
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
