#!/usr/bin/env bash
# Builds the wheel as `pip wheel .` does and installs it into a fresh Python
# 3.12 environment: the extension, the stubs, vorn-sim and the python-can
# plugin must all be in it and work from there.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/wheel
rm -rf "$out"
mkdir -p "$out"
.venv/bin/python -m pip wheel -q --no-build-isolation --no-deps -w "$out/dist" .
wheel=$(realpath "$out"/dist/vorn-*.whl)

python=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
"$python" -m venv "$out/venv"
"$out/venv/bin/python" -m pip install -q --no-deps "$wheel"

cd "$out"   # away from the source tree, so nothing is imported from it
venv/bin/python - "$wheel" <<'PY'
import importlib.metadata as md
import pathlib
import subprocess
import sys
import zipfile

names = set(zipfile.ZipFile(sys.argv[1]).namelist())
expected = {"vorn-stubs/__init__.pyi", "vorn_sim/__main__.py", "vorn_can/__init__.py",
            "vorn_cli/__main__.py", "vorn_trace/observer.py"}   # VORN_TRACE and VORN_RECORD need vorn_trace at import
missing = expected - names
assert not missing, f"wheel lacks {missing}"
assert any(n.startswith("vorn.cpython-312") and n.endswith(".so") for n in names), names

meta = md.metadata("vorn")
assert meta["Version"] == md.version("vorn")
assert "License :: OSI Approved :: MIT License" in meta.get_all("Classifier")
assert any(n.endswith("LICENSE") for n in names), names
eps = md.entry_points(group="can.interface")
assert [ep.value for ep in eps if ep.name == "vorn"] == ["vorn_can:VornBus"]

import vorn
assert pathlib.Path(vorn.__file__).parent.name == "site-packages", vorn.__file__
from vorn_sim.testing import SimProcess
with SimProcess() as sim:
    dev = vorn.UARTInterface.get_device(sim.port, 115200)
    assert dev.serial() == "VORN-SIM-0001"
    del dev
help_text = subprocess.run([pathlib.Path(sys.executable).parent / "vorn-sim", "--help"],
                           capture_output=True, text=True, check=True).stdout
assert "pseudo-terminal" in help_text
import json
info = subprocess.run([pathlib.Path(sys.executable).parent / "vorn", "info", "--sim", "--json"],
                      capture_output=True, text=True, check=True).stdout
assert json.loads(info)["serial"] == "VORN-SIM-0001", info
print(f"check_wheel: OK, vorn {md.version('vorn')}, {len(names)} files in {pathlib.Path(sys.argv[1]).name}")
PY
