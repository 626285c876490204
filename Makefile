# Quick start: `make demo` runs the demo against the virtual device,
# `make test` runs every test. Both set up what they need first: `make demo`
# only the build's needs, `make test` the test tools as well.
VENV   := .venv
PY     := $(VENV)/bin/python
CMAKE  := $(VENV)/bin/cmake
CTEST  := $(VENV)/bin/ctest
JOBS   ?= 2
# pip's builds of the module (scikit-build-core) run this many compile jobs too.
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)
VORN_USB ?= AUTO
CMAKE_FLAGS := -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The stages of `make test`, in order, one make target per line. Each runs with
# its output in build/logs/STAGE.log; scripts/run_tests.py prints one summary.
TEST_STAGES := \
	build \
	test-cpp \
	test-sanitize \
	test-serial-select \
	test-wine \
	test-python \
	test-ui \
	test-usb \
	check-stubs \
	check-build \
	check-wheel \
	test-fuzz \
	test-stress \
	test-faults-usb \
	test-labgrid \
	docs

.PHONY: all setup setup-build build build-cpp build-asan build-select demo test $(TEST_STAGES) \
        fuzz fuzz-build check-mingw wheel sdist bench bench-wine bench-observer bench-rack bench-remote bench-flash \
        bench-ui ui-shots clean

all: build

setup-build:
	@bash scripts/setup.sh build

setup:
	@bash scripts/setup.sh build test

# Builds and installs the module and the Python packages into .venv, exactly
# as `pip install .` does, with warnings as errors. Its build folder is kept
# (build/py) for quick rebuilds; plain pip builds use a fresh one each.
build: setup-build
	$(PY) -m pip install -q --no-build-isolation -Cbuild-dir=build/py \
	  -Ccmake.define.VORN_WERROR=ON -Ccmake.define.VORN_USB=$(VORN_USB) .

demo: build
	$(PY) scripts/demo.py

# Runs every stage even after a failure, then fails if any did.
test: setup
	@$(PY) scripts/run_tests.py --make-flag="-o setup -o setup-build" $(TEST_STAGES)

# The documentation site, from docs/ and the installed module's docstrings;
# any Sphinx warning fails it.
docs: setup build
	$(PY) -m sphinx -W --keep-going -q -b html docs build/docs/html
	@echo "docs: build/docs/html/index.html"

build-cpp: setup
	$(CMAKE) -S . -B build/cpp $(CMAKE_FLAGS) -DVORN_BUILD_TESTS=ON -DVORN_WERROR=ON >/dev/null
	$(CMAKE) --build build/cpp -j $(JOBS)

build-asan: setup
	$(CMAKE) -S . -B build/asan $(CMAKE_FLAGS) -DVORN_BUILD_TESTS=ON -DVORN_WERROR=ON \
	  -DVORN_SANITIZE=address,undefined >/dev/null
	$(CMAKE) --build build/asan -j $(JOBS)

test-cpp: build-cpp
	$(CTEST) --test-dir build/cpp --output-on-failure -j $(JOBS)

test-sanitize: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) --test-dir build/asan --output-on-failure -j $(JOBS)

# The serial layer as built for Apple, which must wait with select() (its
# poll() does not support ttys), here on Linux: the C++ serial tests, and the
# Python pty tests through a module built that way beside vorn-sim waiting
# the same way. A debug build of its own, to keep the stage cheap.
SELECT_PY_TESTS := tests/python/test_serial_port.py tests/python/test_sim_pty.py \
	tests/python/test_sim_vorn.py tests/python/test_sim_host_close.py tests/python/test_faults.py
build-select: setup
	$(CMAKE) -S . -B build/select -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Debug -DVORN_SERIAL_WAIT=select -DVORN_USB=OFF -DVORN_WERROR=ON \
	  -DVORN_BUILD_TESTS=ON -DVORN_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	$(CMAKE) --build build/select -j $(JOBS) --target test_serial vorn

test-serial-select: build-select build
	build/select/tests/cpp/test_serial
	PYTHONPATH=$(abspath build/select) VORN_SIM_WAIT=select $(PY) -c \
	  'import vorn, sys; sys.exit(0 if vorn.__file__.startswith("$(abspath build/select)/") else "not the select build: " + vorn.__file__)'
	PYTHONPATH=$(abspath build/select) VORN_SIM_WAIT=select $(PY) -m pytest -q $(SELECT_PY_TESTS)

# The core library, the Win32 serial layer and its test program must compile
# for Windows.
check-mingw: setup
	$(CMAKE) -S . -B build/mingw $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DVORN_WERROR=ON -DVORN_USB=OFF -DVORN_BUILD_TESTS=ON >/dev/null
	$(CMAKE) --build build/mingw -j $(JOBS) --target vorn_core vorn_wine_serial

# The Win32 serial layer under Wine, in a prefix of its own, against native
# peers on ptys mapped to COM5 and COM12 (tests/wine).
test-wine: check-mingw
	$(PY) tests/wine/run_wine.py build/mingw/tests/wine/vorn_wine_serial.exe

# The tests marked `usb` need the emulated devices; test-usb and
# test-faults-usb run them.
test-python: setup build
	$(PY) -m pytest

# `vorn ui` in headless chromium (Debian's, driven by Playwright) against
# vorn-sim; screenshots of each panel land in build/ui-shots.
test-ui: setup build
	$(PY) -m pytest --timeout=300 tests/ui

# The docs show the screenshots test-ui took: copies them in.
ui-shots:
	cp build/ui-shots/connect.png build/ui-shots/gpio.png build/ui-shots/analog.png \
	  build/ui-shots/i2c.png build/ui-shots/spi.png build/ui-shots/uart.png \
	  build/ui-shots/can.png build/ui-shots/lin.png build/ui-shots/fault.png \
	  build/ui-shots/trace.png build/ui-shots/spi-flash.png build/ui-shots/i2c-eeprom.png \
	  build/ui-shots/can-dbc.png build/ui-shots/can-signals.png build/ui-shots/can-transmit.png \
	  docs/ui/

# How the page keeps up with CAN at 1000 frames/s; prints figures only.
bench-ui: setup build
	$(PY) bench/ui_can.py
	$(PY) bench/canview.py

# The committed type stubs match the installed module and pass mypy's checks.
check-stubs: setup build
	bash scripts/check_stubs.sh

# USB through real libusb against emulated devices: each test program runs
# under libumockdev-preload beside its own simulator (tests/usb).
test-usb: setup build build-cpp build-asan
	$(PY) tests/usb/with_sim.py -- build/cpp/tests/cpp/test_usb
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(PY) tests/usb/with_sim.py --asan -- build/asan/tests/cpp/test_usb
	$(PY) tests/usb/with_sim.py -- $(PY) -m pytest tests/python/test_usb.py tests/python/test_can_usb.py tests/python/test_cli_usb.py tests/python/test_naming_usb.py tests/python/test_usb_replay.py \
	  tests/python/test_remote_usb.py

# What the build itself decides: the VORN_USB switch, libusb missing,
# reconfiguring a build folder (CMake configure runs only, no compiling).
check-build: setup
	$(PY) -m pytest tests/build

# A manylinux wheel with libusb inside (auditwheel), and the sdist, into dist/.
wheel: setup
	bash scripts/make_wheel.sh

sdist: setup
	rm -f dist/vorn-*.tar.gz
	$(PY) -m build --sdist --no-isolation --outdir dist .

# Builds the wheel (as `make wheel`) beside a build without USB, and checks
# both and the sdist, each installed into a fresh Python 3.12 environment.
check-wheel: setup sdist
	bash scripts/check_wheel.sh

# libFuzzer harnesses (tests/fuzz) built by clang with ASan and UBSan in their
# own build dir. `make fuzz` runs each for FUZZ_SECONDS, growing a corpus in
# build/fuzz/corpus from the committed seeds; `make test-fuzz` runs the seeds
# and a few seconds of fuzzing each. Crash inputs land in build/fuzz.
FUZZERS      := fuzz_device fuzz_serial fuzz_usb_response
FUZZ_SECONDS ?= 60
run_fuzzers = for f in $(FUZZERS); do mkdir -p build/fuzz/corpus/$$f && \
	  build/fuzz/tests/fuzz/$$f -max_total_time=$(1) -print_final_stats=1 -artifact_prefix=build/fuzz/$$f- \
	    build/fuzz/corpus/$$f tests/fuzz/corpus/$$f || exit 1; done

fuzz-build: setup
	$(CMAKE) -S . -B build/fuzz $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++ -DVORN_FUZZ=ON \
	  -DVORN_SANITIZE=address,undefined -DVORN_WERROR=ON >/dev/null
	$(CMAKE) --build build/fuzz -j $(JOBS) --target $(FUZZERS)

fuzz: fuzz-build
	@$(call run_fuzzers,$(FUZZ_SECONDS))

test-fuzz: fuzz-build
	@$(call run_fuzzers,5)

# Eight threads on one transport: the USB stress test against the emulated
# devices, then both stress tests built with ThreadSanitizer. (The serial one
# also runs in test-cpp and test-sanitize.)
TSAN_FLAGS := halt_on_error=1 suppressions=$(abspath tests/cpp/tsan_libusb.supp)
test-stress: setup build-cpp
	$(PY) tests/usb/with_sim.py -- build/cpp/tests/cpp/test_stress_usb
	$(CMAKE) -S . -B build/tsan $(CMAKE_FLAGS) -DVORN_BUILD_TESTS=ON -DVORN_WERROR=ON \
	  -DVORN_SANITIZE=thread >/dev/null
	$(CMAKE) --build build/tsan -j $(JOBS) --target test_stress test_stress_usb
	TSAN_OPTIONS="$(TSAN_FLAGS)" build/tsan/tests/cpp/test_stress
	TSAN_OPTIONS="$(TSAN_FLAGS)" $(PY) tests/usb/with_sim.py -- build/tsan/tests/cpp/test_stress_usb

# Faults of the emulated USB device, from Python.
test-faults-usb: setup build
	$(PY) tests/usb/with_sim.py -- $(PY) -m pytest -q tests/python/test_faults_usb.py

# vorn bridges in a labgrid lab: a real coordinator, vorn-labgrid-exporter and
# clients over loopback, serving a virtual bridge and an emulated USB bridge
# (tests/labgrid). Every service is started on a free port and stopped again.
# Then the tests marked usb, which use the emulated bridge in their own process.
test-labgrid: setup build
	$(PY) -m pytest -q tests/labgrid
	$(PY) tests/usb/with_sim.py -- $(PY) -m pytest -q -m usb tests/labgrid

# Figures against the C limit, pyserial and raw libusb; prints one table
# (bench/bench.py). Asserts nothing; a few minutes.
bench: setup build check-mingw
	$(PY) bench/bench.py

# The Wine row alone: CPU while the Win32 layer waits for a silent device.
bench-wine: setup build check-mingw
	$(PY) bench/bench.py --wine-only

# Only the remote row: an exchange through vorn-serve against a local one plus a TCP round trip.
bench-remote: setup build
	$(PY) bench/bench.py --only remote

# Only the exchange observer's row: off, tracing, recording, and built without it.
bench-observer: setup build
	$(PY) bench/bench.py --only observer

# Only the SPI flash rows: vorn_parts' read and write against the bare
# spi_transceive rate on the same link (vorn-sim's flash).
bench-flash: setup build
	$(PY) bench/bench.py --no-build --only flash

# Many bridges on one host: 1, 4, 8 and 16 native peers answering after 1 ms,
# driven from threads, from processes and round-robin from one thread, side by
# side; prints one table (bench/rack.py). Asserts nothing; about a minute and a half.
# It needs only the build (its peer is built with the build's compiler).
bench-rack: build
	$(PY) bench/rack.py

clean:
	rm -rf build
