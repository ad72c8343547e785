"""Helpers shared by the frame tests: running Python in a fresh interpreter
with some packages made unimportable."""
import subprocess
import sys
import textwrap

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

BLOCKER = textwrap.dedent(
    """
    import sys

    class _Blocker:
        # Makes the named modules (and their submodules) unimportable.
        def __init__(self, names):
            self.names = names

        def find_spec(self, name, path=None, target=None):
            for blocked in self.names:
                if name == blocked or name.startswith(blocked + "."):
                    raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
            return None

    sys.meta_path.insert(0, _Blocker({names!r}))
    """
)


def run_python(code, *, block=(), cwd=None, args=(), flags=()):
    """Runs `code` in a new interpreter with the modules in `block` hidden,
    `flags` given to the interpreter (e.g. "-X", "frozen_modules=off").
    Returns the CompletedProcess (text mode)."""
    source = BLOCKER.format(names=tuple(block)) + textwrap.dedent(code)
    return subprocess.run(
        [sys.executable, *flags, "-c", source, *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=300,
    )
