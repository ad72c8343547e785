"""Feeds damaged dumps to both dump readers and checks that every failure is
an ordinary Python exception: no crash, no hang, nothing left open.

    python tools/fuzz_readers.py --cases 20000 [--seed 1] [--seconds N]

Seeds are valid dumps of the four payload forms (plain, compressed, encrypted,
both), built with the dump writer. Each case mutates one seed (bit flips, cut
files, length fields set to small, huge and off-by-one values, damaged or
retyped JSON members, appended, inserted or removed bytes) and loads it with
`quelm.utils.mtdump.load_dump` and `quelm.utils.mtd_loader.load_dump`, with
the right key, a wrong key, a malformed one or none, from a local file or as
an HTTP response body (the modules' `urlopen` rebound to one that answers
from memory). Run it under the sanitizer build to catch memory errors; a
crash ends the process with a signal, which the caller sees. A SystemError
(a native function that failed without saying why) counts as a fault.
"""
import argparse
import contextlib
import json
import os
import random
import sys
import tempfile
import time

# The dump layout and the descriptor listing come from tests/helpers.py.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from helpers import LENGTH, container_parts, open_fds, parse  # noqa: E402
from quelm.utils import mtd_loader, mtdump  # noqa: E402

SAMPLE = {"string": "hello world", "integer": 42, "list": [1, 2, 3, "a"], "bytes": b"\x00\xff" * 40}
HUGE = [2**63 - 1, 2**64 - 1, 2**62, 2**40, 2**32, 2**31 - 1, 2**20]


def make_seeds(directory):
    seeds = []
    for serializer in ("pickle", "dill"):
        for compression in (None, "zstd"):
            for passphrase in (None, "auto"):
                path = os.path.join(directory, "seed.mtd")
                result = mtdump.save_dump(SAMPLE, path, compression=compression, passphrase=passphrase,
                                          serializer=serializer)
                with open(path, "rb") as f:
                    seeds.append((f.read(), result.get("passphrase")))
    return seeds


class _Response:
    """What urlopen returns, answering from memory."""

    def __init__(self, body):
        self.body = body

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def read(self):
        return self.body


@contextlib.contextmanager
def served_from_memory(cases):
    """Rebinds `urlopen` in both reader modules to answer with cases[0]."""
    saved = mtdump.urlopen, mtd_loader.urlopen

    def urlopen(request):
        return _Response(cases[0])

    mtdump.urlopen = mtd_loader.urlopen = urlopen
    try:
        yield
    finally:
        mtdump.urlopen, mtd_loader.urlopen = saved


def set_length(data, offset, value):
    return data[:offset] + LENGTH.pack(value) + data[offset + 8:]


def mutate_json(info, rng):
    choices = [None, 0, 1, -1, True, False, "", "zstd", "pickle", "dill", "x" * 64, [], {}, 1.5, [1, 2]]
    target = rng.choice(["top", "dump", "delete"])
    if target == "top":
        if rng.random() < 0.3:
            info = rng.choice(choices)
        else:
            info[rng.choice(list(info))] = rng.choice(choices)
    elif target == "dump" and isinstance(info.get("dump"), dict):
        info["dump"][rng.choice(list(info["dump"]))] = rng.choice(choices)
    else:
        key = rng.choice(["dump", "version", "meta"])
        info.pop(key, None)
        if isinstance(info.get("dump"), dict) and rng.random() < 0.5:
            info["dump"].pop(rng.choice(["checksum", "compression", "encrypted", "serializer"]), None)
    return json.dumps(info, indent=rng.choice([None, 2])).encode()


def mutate(data, rng):
    info, info_json, payload, _ = parse(data)
    info_len = len(info_json)
    payload_len_at = 12 + info_len
    kind = rng.randrange(10)
    if kind == 0:  # bit flips anywhere
        b = bytearray(data)
        for _ in range(rng.randint(1, 8)):
            i = rng.randrange(len(b))
            b[i] ^= 1 << rng.randrange(8)
        return bytes(b)
    if kind == 1:  # cut the file
        return data[: rng.randrange(len(data))]
    if kind == 2:  # info length: small, huge, off by one
        value = rng.choice([0, 1, info_len - 1, info_len + 1, *HUGE, rng.randrange(len(data))])
        return set_length(data, 4, max(0, value))
    if kind == 3:  # payload length: small, huge, off by one
        value = rng.choice([0, 1, 15, 16, 17, len(payload) - 1, len(payload) + 1, *HUGE])
        return set_length(data, payload_len_at, max(0, value))
    if kind == 4:  # damaged or retyped JSON members, lengths fitted to the text
        return b"".join(container_parts(mutate_json(info, rng), payload))
    if kind == 5:  # raw damage inside the JSON text, length kept
        b = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            i = 12 + rng.randrange(max(1, info_len))
            b[i] = rng.randrange(256)
        return bytes(b)
    if kind == 6:  # appended bytes
        return data + rng.randbytes(rng.randint(1, 64))
    if kind == 7:  # damaged payload bytes
        b = bytearray(data)
        start = payload_len_at + 8
        for _ in range(rng.randint(1, 16)):
            if start < len(b):
                b[rng.randrange(start, len(b))] = rng.randrange(256)
        return bytes(b)
    if kind == 8:  # bytes inserted or removed, shifting what follows
        at = rng.randrange(len(data))
        if rng.random() < 0.5:
            return data[:at] + rng.randbytes(rng.randint(1, 16)) + data[at:]
        return data[:at] + data[at + rng.randint(1, 16):]
    # kind 9: wrong magic or a short header
    return rng.choice([b"", b"MTD", b"MTD2" + data[4:], b"MTD1", b"MTD1\x00\x00", data[:12]])


def run(cases, seed, seconds):
    rng = random.Random(seed)
    failures = {}
    faults = []
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as tmp:
        seeds = make_seeds(tmp)
        path = os.path.join(tmp, "case.mtd")
        wrong_key = mtdump._generate_key()
        served = [b""]
        fds_before = open_fds()
        start = time.monotonic()
        done = 0
        with served_from_memory(served):
            for done in range(1, cases + 1):
                data, key = rng.choice(seeds)
                case = mutate(data, rng)
                if rng.random() < 0.25:
                    served[0] = case
                    source = "http://fuzz.invalid/case.mtd"
                else:
                    with open(path, "wb") as f:
                        f.write(case)
                    source = path
                passphrase = rng.choice([key, key, key, None, wrong_key, "not base64!", b"short", 7])
                for reader in (mtdump.load_dump, mtd_loader.load_dump):
                    try:
                        reader(source, passphrase)
                    except SystemError as e:
                        faults.append((done, reader.__module__, repr(e)))
                    except Exception as e:  # every failure must be an ordinary exception
                        failures[type(e).__name__] = failures.get(type(e).__name__, 0) + 1
                if seconds and time.monotonic() - start > seconds:
                    break
        leaked = set(open_fds().items()) - set(fds_before.items())
    return done, failures, faults, len(leaked)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long (0: no limit)")
    args = parser.parse_args()
    cases = args.cases if not args.seconds else sys.maxsize
    done, failures, faults, leaked = run(cases, args.seed, args.seconds)
    print(f"fuzz: {done} cases, 2 readers each, 0 crashes, {len(faults)} faults, "
          f"{leaked} file descriptors left open")
    print("fuzz: exceptions raised: " + ", ".join(f"{k} {v}" for k, v in sorted(failures.items())))
    for fault in faults[:20]:
        print("fuzz: fault in case %d (%s): %s" % fault)
    if leaked or faults:
        sys.exit(1)


if __name__ == "__main__":
    main()
