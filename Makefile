# Quick start: `make demo` runs the demo against the virtual device,
# `make test` runs every test. Both set up what they need first.
VENV   := .venv
PY     := $(VENV)/bin/python
CMAKE  := $(VENV)/bin/cmake
CTEST  := $(VENV)/bin/ctest
JOBS   ?= 2
CMAKE_FLAGS := -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all setup build demo test test-cpp test-sanitize check-mingw test-python test-usb check-stubs check-wheel clean

all: build

setup:
	@bash scripts/setup.sh

# Builds and installs the module and the Python packages into .venv, exactly
# as `pip install .` does, with warnings as errors.
build: setup
	$(PY) -m pip install -q --no-build-isolation -Ccmake.define.VORN_WERROR=ON .

demo: build
	$(PY) scripts/demo.py

test: build test-cpp test-sanitize check-mingw test-python test-usb check-stubs check-wheel

test-cpp: setup
	$(CMAKE) -S . -B build/cpp $(CMAKE_FLAGS) -DVORN_BUILD_TESTS=ON -DVORN_WERROR=ON >/dev/null
	$(CMAKE) --build build/cpp -j $(JOBS)
	$(CTEST) --test-dir build/cpp --output-on-failure -j $(JOBS)

test-sanitize: setup
	$(CMAKE) -S . -B build/asan $(CMAKE_FLAGS) -DVORN_BUILD_TESTS=ON -DVORN_WERROR=ON \
	  -DVORN_SANITIZE=address,undefined >/dev/null
	$(CMAKE) --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) --test-dir build/asan --output-on-failure -j $(JOBS)

# The core library and the Win32 serial layer must compile for Windows.
check-mingw: setup
	$(CMAKE) -S . -B build/mingw $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DVORN_WERROR=ON -DVORN_USB=OFF >/dev/null
	$(CMAKE) --build build/mingw -j $(JOBS) --target vorn_core

test-python: build
	$(PY) -m pytest

# The committed type stubs match the installed module and pass mypy's checks.
check-stubs: build
	bash scripts/check_stubs.sh

# USB through real libusb against emulated devices: each test program runs
# under libumockdev-preload beside its own simulator (tests/usb).
test-usb: build test-cpp test-sanitize
	$(PY) tests/usb/with_sim.py -- build/cpp/tests/cpp/test_usb
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(PY) tests/usb/with_sim.py --asan -- build/asan/tests/cpp/test_usb
	$(PY) tests/usb/with_sim.py -- $(PY) -m pytest tests/python/test_usb.py

# `pip wheel .` gives a wheel that installs and runs in a fresh environment.
check-wheel: build
	bash scripts/check_wheel.sh

clean:
	rm -rf build
