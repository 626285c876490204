#!/usr/bin/env bash
# What a user gets from dist/, each installed into a fresh Python 3.12
# environment and used from there:
#  1. two pip builds of this tree at once both succeed: the wheel of
#     `make wheel` and one without USB, which says so when asked for USB;
#  2. the manylinux wheel: everything in it works, it finds the emulated USB
#     bridges and serves one with vorn-serve, and the module and vorn-serve's
#     relay load the wheel's own libusb;
#  3. without libusb's development files a plain build fails, saying what to do;
#  4. the sdist (`make sdist`) builds and installs with pip alone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/check-wheel
rm -rf "$out"
mkdir -p "$out"
base_python=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
pip_wheel=(.venv/bin/python -m pip wheel -q --no-build-isolation --no-deps)

only() {  # the one file matching a pattern, or fail
  local matches=($1)
  if [ "${#matches[@]}" -ne 1 ] || [ ! -f "${matches[0]}" ]; then
    echo "check_wheel: expected one $1, found: ${matches[*]}" >&2
    exit 1
  fi
  realpath "${matches[0]}"
}
sdist=$(only "dist/vorn-*.tar.gz")

# Checks an installed vorn from inside its environment, away from the source
# tree so nothing is imported from there. Optional argument: the wheel file.
check_installed() {
  (cd "$out" && "$1/bin/python" - "${2:-}" <<'PY'
import importlib.metadata as md
import pathlib
import subprocess
import sys
import zipfile

meta = md.metadata("vorn")
assert meta["Version"] == md.version("vorn")
assert "License :: OSI Approved :: MIT License" in meta.get_all("Classifier")
assert meta["Description-Content-Type"] == "text/markdown" and "## Quick start" in meta["Description"]
assert any(url.startswith("Source, ") for url in meta.get_all("Project-URL")), meta.get_all("Project-URL")
assert meta.get_all("Provides-Extra") == ["can", "ui", "labgrid"]
assert any(r.startswith("python-can") and 'extra == "can"' in r for r in meta.get_all("Requires-Dist"))
assert any(r.startswith("cantools") and 'extra == "can"' in r for r in meta.get_all("Requires-Dist"))
assert any(r.startswith("labgrid") and 'extra == "labgrid"' in r for r in meta.get_all("Requires-Dist"))
assert [ep.value for ep in md.entry_points(group="console_scripts", name="vorn-labgrid-exporter")] \
    == ["vorn_labgrid.export:main"]
eps = md.entry_points(group="can.interface")
assert [ep.value for ep in eps if ep.name == "vorn"] == ["vorn_can:VornBus"]
files = {str(f) for f in md.files("vorn")}
# vorn_trace: VORN_TRACE and VORN_RECORD need it when the module is imported.
assert {"vorn-stubs/__init__.pyi", "vorn_sim/__main__.py", "vorn_can/__init__.py",
        "vorn_cli/__main__.py", "vorn_trace/observer.py", "vorn_serve/__main__.py",
        "vorn_labgrid/driver.py", "vorn_bridge/naming.py", "vorn_bridge/explain.py"} <= files, files
assert any(f.endswith("LICENSE") for f in files), files

import vorn
assert pathlib.Path(vorn.__file__).parent.name == "site-packages", vorn.__file__
from vorn_sim.testing import SimProcess
with SimProcess() as sim:
    dev = vorn.UARTInterface.get_device(sim.port, 115200)
    assert dev.serial() == "VORN-SIM-0001"
    del dev
    # vorn-serve, the installed command, in front of it; a client by its address.
    serve = subprocess.Popen([pathlib.Path(sys.executable).parent / "vorn-serve", "--port", sim.port,
                              "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
    address = serve.stdout.readline().strip()
    dev = vorn.UARTInterface.get_device("socket://" + address, 115200)
    assert dev.serial() == "VORN-SIM-0001"
    del dev
    serve.terminate()
    assert serve.wait(10) == 0
    serve.stdout.close()
help_text = subprocess.run([pathlib.Path(sys.executable).parent / "vorn-sim", "--help"],
                           capture_output=True, text=True, check=True).stdout
assert "pseudo-terminal" in help_text
import json
info = subprocess.run([pathlib.Path(sys.executable).parent / "vorn", "info", "--sim", "--json"],
                      capture_output=True, text=True, check=True).stdout
assert json.loads(info)["serial"] == "VORN-SIM-0001", info
if sys.argv[1]:
    names = zipfile.ZipFile(sys.argv[1]).namelist()
    print(f"check_wheel: {pathlib.Path(sys.argv[1]).name}: {len(names)} files, works")
else:
    print(f"check_wheel: vorn {md.version('vorn')} installed from the sdist works")
PY
  )
}

echo "check_wheel: 1. two builds at once: the wheel (make wheel) and one without USB"
bash scripts/make_wheel.sh >"$out/with-usb.log" 2>&1 & with_usb=$!
"${pip_wheel[@]}" -Ccmake.define.VORN_USB=off -w "$out/without-usb" . >"$out/without-usb.log" 2>&1 & without_usb=$!
status=0
wait $with_usb || { status=1; echo "check_wheel: the wheel's build failed:"; tail -30 "$out/with-usb.log"; }
wait $without_usb || { status=1; echo "check_wheel: the build without USB failed:"; tail -30 "$out/without-usb.log"; }
[ $status -eq 0 ]
"$base_python" -m venv "$out/venv"
"$out/venv/bin/python" -m pip install -q --no-deps "$out"/without-usb/vorn-*.whl
(cd "$out" && venv/bin/python - <<'PY'
import vorn
try:
    vorn.USBInterface.list_devices()
except RuntimeError as e:
    assert str(e) == "vorn was built without USB support", e
    print(f'check_wheel: without USB, list_devices() raises RuntimeError("{e}")')
else:
    raise AssertionError("list_devices() of a build without USB did not raise")
PY
)

wheel=$(only "dist/vorn-*-manylinux*.whl")
echo "check_wheel: 2. $(basename "$wheel") ($(du -k "$wheel" | cut -f1) KiB)"
"$out/venv/bin/python" -m pip install -q --no-deps --force-reinstall "$wheel"
check_installed "$out/venv" "$wheel"
# The module and vorn-serve's relay each load the wheel's own libusb.
for module in "$out"/venv/lib/python3.12/site-packages/vorn.cpython-312-*.so \
              "$out"/venv/lib/python3.12/site-packages/vorn_serve/_relay.cpython-312-*.so; do
  # The relay's RPATH climbs out of its package (vorn_serve/../vorn.libs).
  libusb=$(realpath -e "$(ldd "$module" | awk '/libusb/ {print $3}')" || true)
  echo "check_wheel: $(basename "$module") loads $libusb"
  case "$libusb" in
    "$out"/venv/lib/python3.12/site-packages/vorn.libs/libusb-1*) ;;
    *) echo "check_wheel: $(basename "$module")'s libusb is not the wheel's own copy" >&2; exit 1 ;;
  esac
done
found=$(cd "$out" && "$root/.venv/bin/python" "$root/tests/usb/with_sim.py" -- "$out/venv/bin/python" -c \
        'import vorn; print(" ".join(sorted(d.serial() for d in vorn.USBInterface.list_devices())))')
echo "check_wheel: USB bridges found with the wheel: $found"
[ "$found" = "SIM-IN-FIRST SIM-MULTI-8 SIM-MULTI-9 SIM-PLAIN" ]
served=$(cd "$out" && "$root/.venv/bin/python" "$root/tests/usb/with_sim.py" -- "$out/venv/bin/python" -c '
import subprocess, sys, vorn
serve = subprocess.Popen([sys.prefix + "/bin/vorn-serve", "--usb", "SIM-PLAIN", "--listen", "127.0.0.1:0"],
                         stdout=subprocess.PIPE, text=True)
dev = vorn.UARTInterface.get_device("socket://" + serve.stdout.readline().strip(), 115200)
print(dev.serial())
del dev
serve.terminate()
assert serve.wait(10) == 0')
echo "check_wheel: vorn-serve --usb SIM-PLAIN from the wheel serves: $served"
[ "$served" = "SIM-PLAIN" ]

echo "check_wheel: 3. a plain build without libusb's development files"
mkdir -p "$out/no-pkgconfig"
if PKG_CONFIG_LIBDIR="$out/no-pkgconfig" PKG_CONFIG_PATH="" \
     "${pip_wheel[@]}" -w "$out/no-libusb" . >"$out/no-libusb.log" 2>&1; then
  echo "check_wheel: a build without libusb succeeded" >&2; exit 1
fi
for needed in libusb-1.0-0-dev libusb1-devel "brew install pkg-config libusb" -Ccmake.define.VORN_USB=OFF; do
  grep -qF -- "$needed" "$out/no-libusb.log" || { echo "check_wheel: pip's output lacks $needed" >&2; exit 1; }
done
sed -n '/libusb-1.0 not found/,/cmake: -DVORN_USB=OFF/p' "$out/no-libusb.log" | sed 's/^/    /'

echo "check_wheel: 4. $(basename "$sdist") ($(du -k "$sdist" | cut -f1) KiB)"
tar -tzf "$sdist" | sed 's|^[^/]*/||' >"$out/sdist.txt"
for needed in CMakeLists.txt pyproject.toml README.md LICENSE src/python/module.cpp include/vorn/interface.hpp \
              python/vorn_sim/__main__.py python/vorn_cli/__main__.py python/vorn_trace/observer.py \
              python/vorn-stubs/__init__.pyi python/vorn_serve/__main__.py src/serve/relay.cpp \
              python/vorn_labgrid/driver.py python/vorn_bridge/naming.py; do
  grep -qx -- "$needed" "$out/sdist.txt" || { echo "check_wheel: the sdist lacks $needed" >&2; exit 1; }
done
if grep -E '^(build|dist|\.venv)/' "$out/sdist.txt"; then
  echo "check_wheel: the sdist carries build products" >&2; exit 1
fi
"$base_python" -m venv "$out/sdist-venv"
"$out/sdist-venv/bin/python" -m pip install -q "$sdist" >"$out/sdist-install.log" 2>&1 \
  || { tail -30 "$out/sdist-install.log"; exit 1; }
check_installed "$out/sdist-venv"
echo "check_wheel: OK"
