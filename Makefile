# Entry points: `make demo` runs the package's self-test, `make test` the test
# suite. Both create the virtual environment and install the package first.
VENV      := .venv
PY        := $(VENV)/bin/python
SOURCES   := $(shell find src cmake -type f) CMakeLists.txt pyproject.toml

.PHONY: setup demo test clean

setup: $(VENV)/.installed

$(PY):
	@python=$$(tools/find-python) && "$$python" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

$(VENV)/.installed: $(PY) $(SOURCES)
	$(PY) -m pip install --quiet ".[curve,test]"
	@touch $@

demo: setup
	$(PY) -m quelm.utils.mtdump

test: setup
	$(PY) -m pytest -q

clean:
	rm -rf build $(VENV)
