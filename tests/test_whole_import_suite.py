"""The interpreter's own import-system tests give the same result with the
package loaded at start-up as without it: its finder and path hook stay in
sys.meta_path and sys.path_hooks and take part in every import of the run."""
import importlib.util
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from helpers import run_python

SUITES = ["test_import", "test_importlib", "test_pkgutil", "test_runpy", "test_zipimport"]

SITECUSTOMIZE = """\
try:
    import quelm, quelm.utils, quelm.curve
except ImportError:
    pass  # a subinterpreter gets an ImportError
"""


def _has_test_package():
    try:
        return importlib.util.find_spec("test.libregrtest") is not None
    except ImportError:
        return False


pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(
        not _has_test_package(),
        reason="the interpreter's test package is not installed (Debian ships it separately)",
    ),
]


def _start(directory, pythonpath):
    """Starts one regrtest run of SUITES in `directory`; results go to its
    JUnit file."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    directory.mkdir()
    workers = str(min(len(SUITES), os.cpu_count() or 1))
    process = subprocess.Popen(
        [sys.executable, "-m", "test", *SUITES, "-j", workers, "--junit-xml", str(directory / "results.xml")],
        cwd=directory,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    return process, directory / "results.xml"


def _outcomes(xml_file):
    """Test id -> "ok", "skipped", "failure" or "error"."""
    outcomes = {}
    for case in ET.parse(xml_file).iter("testcase"):
        kinds = [child.tag for child in case if child.tag in ("failure", "error", "skipped")]
        outcomes[case.get("name")] = kinds[0] if kinds else "ok"
    return outcomes


def test_import_suites_give_the_same_result_with_the_package_loaded(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SITECUSTOMIZE)
    loaded = run_python("import sys; print('quelm.utils' in sys.modules, 'quelm.curve' in sys.modules)",
                        env={**os.environ, "PYTHONPATH": str(site)})
    assert loaded.stdout.split() == ["True", "True"], loaded.stderr

    runs = {"without": _start(tmp_path / "without", None), "with": _start(tmp_path / "with", str(site))}
    results = {}
    for label, (process, xml_file) in runs.items():
        output, _ = process.communicate(timeout=900)
        assert xml_file.exists(), f"{label} the package: no results\n{output[-4000:]}"
        results[label] = (process.returncode, _outcomes(xml_file), output)

    code_without, without, _ = results["without"]
    code_with, with_package, output_with = results["with"]
    only_without = sorted(set(without) - set(with_package))
    only_with = sorted(set(with_package) - set(without))
    changed = {
        test: f"{without[test]} -> {with_package[test]}"
        for test in set(without) & set(with_package)
        if (without[test] in ("failure", "error")) != (with_package[test] in ("failure", "error"))
    }
    report = "\n".join(
        [f"exit status without {code_without}, with {code_with}"]
        + [f"  {t}: {k} (without -> with the package)" for t, k in sorted(changed.items())]
        + [f"  not run with the package: {t}" for t in only_without[:50]]
        + [f"  run only with the package: {t}" for t in only_with[:50]]
        + ["", output_with[-4000:]]
    )
    assert any(kind == "ok" for kind in without.values()), report
    assert not changed and not only_without and not only_with and code_with == code_without, report
