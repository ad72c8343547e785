# Entry points: `make demo` runs the package's self-test, `make test` the test
# suite, `make bench` the benchmark against the library-call floor
# (BENCH_ARGS=--quick for a shorter run). All create the virtual environment
# and install the package first.
VENV      := .venv
PY        := $(VENV)/bin/python
SOURCES   := $(shell find src cmake -type f) CMakeLists.txt pyproject.toml

SAN_VENV  := .venv-asan
SAN_PY    := $(SAN_VENV)/bin/python
# The interpreter is not built with the sanitizers, so their runtime is
# preloaded; leak checks would only report the interpreter's exit-time state.
SAN_ENV   = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
            ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
            UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

FUZZ_CASES   ?= 20000
FUZZ_SECONDS ?= 600

.PHONY: setup demo test bench sanitize fuzz fuzz-long clean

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

BENCH_ARGS ?=
bench: setup
	$(PY) bench/run.py $(BENCH_ARGS)

# The test suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: $(SAN_VENV)/.installed
	$(SAN_ENV) $(SAN_PY) -m pytest -q -p no:cacheprovider

# Damaged dumps into both readers, under the sanitizer build: a bounded run,
# and one that goes on for FUZZ_SECONDS.
fuzz: $(SAN_VENV)/.installed
	$(SAN_ENV) $(SAN_PY) tools/fuzz_readers.py --cases $(FUZZ_CASES)

fuzz-long: $(SAN_VENV)/.installed
	$(SAN_ENV) $(SAN_PY) tools/fuzz_readers.py --seconds $(FUZZ_SECONDS)

$(SAN_PY):
	@python=$$(tools/find-python) && "$$python" -m venv $(SAN_VENV)
	$(SAN_PY) -m pip install --quiet --upgrade pip

$(SAN_VENV)/.installed: $(SAN_PY) $(SOURCES)
	$(SAN_PY) -m pip install --quiet -C cmake.define.QUELM_SANITIZE=address,undefined \
	    -C build-dir=build/sanitize -C cmake.build-type=RelWithDebInfo ".[curve,test]"
	@touch $@

clean:
	rm -rf build $(VENV) $(SAN_VENV)
