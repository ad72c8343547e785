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
ASAN_OPTS = detect_leaks=0:allocator_may_return_null=1:abort_on_error=1
SAN_ENV   = LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
            ASAN_OPTIONS=$(ASAN_OPTS) UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Instrumented frames are several times larger than normal ones, so a
# recursion that the normal build ends with RecursionError at the interpreter's
# limits would run off the default 8 MiB stack first. The sanitizer runs get a
# larger stack (child interpreters inherit it), so they report real faults only.
SAN_STACK    = ulimit -s 262144 &&

FUZZ_CASES   ?= 20000
FUZZ_SECONDS ?= 600
# Damaged length fields make the interpreter's file reads ask for buffers of
# up to 2**64 bytes. Under the sanitizer a multi-gigabyte buffer costs a second
# of shadow memory set-up, so the fuzz runs refuse allocations above this
# size: the read then fails with MemoryError, as on a machine with less memory.
FUZZ_ENV     = $(SAN_ENV) ASAN_OPTIONS=$(ASAN_OPTS):max_allocation_size_mb=64

.PHONY: setup demo test bench sanitize fuzz fuzz-long memory clean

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
	$(SAN_STACK) $(SAN_ENV) $(SAN_PY) -m pytest -q -p no:cacheprovider

# Damaged dumps into both readers, under the sanitizer build: a bounded run,
# and one that goes on for FUZZ_SECONDS.
fuzz: $(SAN_VENV)/.installed
	$(SAN_STACK) $(FUZZ_ENV) $(SAN_PY) tools/fuzz_readers.py --cases $(FUZZ_CASES)

fuzz-long: $(SAN_VENV)/.installed
	$(SAN_STACK) $(FUZZ_ENV) $(SAN_PY) tools/fuzz_readers.py --seconds $(FUZZ_SECONDS)

# Resident memory over many save/load cycles and curve predictions.
memory: setup
	$(PY) bench/memory_growth.py

$(SAN_PY):
	@python=$$(tools/find-python) && "$$python" -m venv $(SAN_VENV)
	$(SAN_PY) -m pip install --quiet --upgrade pip

$(SAN_VENV)/.installed: $(SAN_PY) $(SOURCES)
	$(SAN_PY) -m pip install --quiet -C cmake.define.QUELM_SANITIZE=address,undefined \
	    -C build-dir=build/sanitize -C cmake.build-type=RelWithDebInfo ".[curve,test]"
	@touch $@

clean:
	rm -rf build $(VENV) $(SAN_VENV)
