"""The module frame: import, version check, registered names, constructors."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vorn

ATTRIBUTES = [
    "InstID", "CANMode", "CANState", "CANMessage", "I2CFreq", "GPIODir", "GPIOPull",
    "UARTParity", "UARTStop", "LINMode", "LINChecksum", "LINStatus", "LINMessage",
    "Device", "USBInterface", "UARTInterface",
]


def test_attributes_in_registration_order():
    public = [name for name in vars(vorn) if not name.startswith("__")]
    assert public == ATTRIBUTES
    assert all(isinstance(getattr(vorn, name), type) for name in public)


def test_module_has_no_docstring_and_is_a_plain_extension():
    assert vorn.__doc__ is None
    assert not hasattr(vorn, "__path__")
    assert Path(vorn.__file__).name.startswith("vorn.cpython-312")
    assert not hasattr(vorn, "Interface")


def test_no_member_reaches_the_module_namespace():
    with pytest.raises(AttributeError):
        vorn.NORMAL  # noqa: B018
    for name in ATTRIBUTES:
        for member in getattr(getattr(vorn, name), "__members__", {}):
            assert not hasattr(vorn, member), member


@pytest.mark.parametrize("name", ["Device", "USBInterface", "UARTInterface",
                                  "CANState", "LINStatus"])
def test_classes_without_constructor(name):
    with pytest.raises(TypeError) as err:
        getattr(vorn, name)()
    assert str(err.value) == f"vorn.{name}: No constructor defined!"


def test_factory_classes_are_unrelated():
    assert not issubclass(vorn.USBInterface, vorn.UARTInterface)
    assert not issubclass(vorn.UARTInterface, vorn.USBInterface)
    assert not issubclass(vorn.Device, (vorn.USBInterface, vorn.UARTInterface))


def test_device_keeps_identity_semantics_and_no_repr():
    own = vars(vorn.Device)
    for dunder in ("__repr__", "__str__", "__eq__", "__hash__", "__copy__", "__deepcopy__"):
        assert dunder not in own, dunder


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) not installed")
    out = subprocess.run([nm, "-D", "--defined-only", vorn.__file__],
                         capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_vorn"]


def _pyenv_python(version):
    root = os.environ.get("PYENV_ROOT") or str(Path.home() / ".pyenv")
    if shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    exe = Path(root) / "versions" / version / "bin" / ("python" + version.rsplit(".", 1)[0])
    return exe if exe.exists() else None


LOAD_DIRECTLY = """
import importlib.machinery, importlib.util, sys
path = sys.argv[1]
loader = importlib.machinery.ExtensionFileLoader("vorn", path)
spec = importlib.util.spec_from_file_location("vorn", path, loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as e:
    print("ImportError:", e.msg)
else:
    print("imported")
print("version:", sys.version)
"""


def test_other_interpreter_version_gets_the_version_mismatch_import_error():
    # The file name carries the cpython-312 tag, so it is loaded explicitly, with
    # the interpreter's default dlopen flags (RTLD_NOW).
    py313 = _pyenv_python("3.13.0")
    if py313 is None:
        pytest.skip("pyenv's Python 3.13.0 is not installed")
    out = subprocess.run([str(py313), "-I", "-c", LOAD_DIRECTLY, vorn.__file__],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    result, version = out.stdout.split("\nversion: ")
    version = version.rstrip("\n")
    assert version.startswith("3.13.")
    assert result == (
        "ImportError: Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}.")


def test_same_interpreter_loads_it_directly():
    out = subprocess.run([sys.executable, "-I", "-c", LOAD_DIRECTLY, vorn.__file__],
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.startswith("imported\nversion: 3.12"), out.stdout + out.stderr
