"""The self-test that runs when quelm.utils.mtdump is the main program."""

import re

import pytest

from helpers import run_python

HEX = "[0-9a-f]{64}"
EXPECTED = [
    "Running mtdump test suite...",
    "",
    "--- Testing Case 1: Default Settings ---",
    f"Saved dump with result: {{'path': 'test_dump.mtd', 'checksum': '{HEX}'}}",
    "SUCCESS: Loaded object matches original object.",
    "",
    "--- Testing Case 2: Encryption with 'auto' passphrase ---",
    f"Saved encrypted dump with result: {{'path': 'test_dump.mtd', 'checksum': '{HEX}'}}",
    "SUCCESS: Loaded encrypted object matches original object.",
    "SUCCESS: Info confirms encryption: True",
    "",
    "--- Testing Case 3: Dill serializer and custom meta ---",
    f"Saved dump with dill and meta: {{'path': 'test_dump.mtd', 'checksum': '{HEX}'}}",
    "SUCCESS: Loaded object (with dill) matches original object.",
    "SUCCESS: Custom metadata loaded correctly: {'experiment_id': 'exp_123', 'user': 'test_user'}",
    "",
    "--- Testing Case 4: Checksum failure ---",
    "Testing with incorrect checksum...",
    f"SUCCESS: Correctly caught checksum error: Checksum mismatch: expected incorrect_checksum, got {HEX}",
    "",
    "--- Testing Case 5: Result passthrough ---",
    f"Saved dump with result for passthrough: {{'path': 'test_dump.mtd', 'checksum': '{HEX}'}}",
    "SUCCESS: Loaded object via result passthrough matches original.",
    "",
    "All tests completed.",
]


def matches(lines, patterns):
    return len(lines) == len(patterns) and all(
        re.fullmatch(p if "[0-9a-f]" in p else re.escape(p), line) for line, p in zip(lines, patterns))


@pytest.mark.slow
def test_run_as_main_program(tmp_path):
    (tmp_path / "test_dump.mtd").write_bytes(b"an old file that case 1 overwrites")
    result = run_python(module="quelm.utils.mtdump", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")
    assert lines[-1] == ""
    assert matches(lines[:-1], EXPECTED), result.stdout
    assert lines.count("") == 7  # six empty lines plus the final line break
    assert list(tmp_path.iterdir()) == []
    # The checksum of one sample object is the same in every case.
    assert len(set(re.findall(HEX, result.stdout))) == 1
    assert "Traceback" not in result.stderr


@pytest.mark.slow
def test_names_bound_by_the_run(tmp_path):
    result = run_python("""
        import runpy
        ns = runpy.run_module('quelm.utils.mtdump', run_name='__main__')
        print(ns['test_file'], ns['custom_meta'], sorted(ns['save_result']), 'e' in ns)
        print(ns['sample_obj'] == {"string": "hello world", "integer": 42, "float": 3.14159,
                                   "list": [1, 2, 3, "a", "b", "c"], "dict": {"nested_key": "nested_value"},
                                   "bytes": b"some binary data", "none": None},
              list(ns['sample_obj']) == ["string", "integer", "float", "list", "dict", "bytes", "none"])
        print(ns['loaded_obj'] == ns['sample_obj'], ns['info']['dump']['serializer'])
        import quelm.utils.mtdump as m
        print(not hasattr(m, 'sample_obj'))
    """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-4:] == [
        "test_dump.mtd {'experiment_id': 'exp_123', 'user': 'test_user'} ['checksum', 'passphrase', 'path'] False",
        "True True", "True dill", "True"]


@pytest.mark.slow
def test_without_zstandard_case_1_ends_the_run(tmp_path):
    result = run_python(blocked={"zstandard"}, cwd=tmp_path, module="quelm.utils.mtdump")
    assert result.returncode == 1
    assert result.stdout.split("\n") == EXPECTED[:3] + [""]
    assert result.stderr.rstrip().endswith(
        "ImportError: zstandard is not installed. Please install it with 'pip install zstandard'")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.slow
def test_without_cryptography_case_2_ends_the_run(tmp_path):
    result = run_python(blocked={"cryptography"}, cwd=tmp_path, module="quelm.utils.mtdump")
    assert result.returncode == 1
    assert matches(result.stdout.split("\n")[:-1], EXPECTED[:7])
    assert result.stderr.rstrip().endswith(
        "ImportError: cryptography is not installed. Please install it with 'pip install cryptography'")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.slow
def test_an_import_error_in_case_3_is_a_skip(tmp_path):
    # quelm.utils needs dill itself; hide it only from the self-test's own probe.
    result = run_python("""
        import sys, runpy
        import quelm.utils
        sys.modules['dill'] = None
        ns = runpy.run_module('quelm.utils.mtdump', run_name='__main__')
        print('e' in ns, ns['DILL_AVAILABLE'])
    """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split("\n")[:-1]
    expected = (EXPECTED[:12]
                + ["SKIPPED: dill is not installed. Please install it with 'pip install dill'"]
                + EXPECTED[15:] + ["False False"])
    assert matches(lines, expected), result.stdout
    assert list(tmp_path.iterdir()) == []
