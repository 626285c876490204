"""What a configure decides about USB: the VORN_USB switch in any letter case,
a missing libusb failing the build with what to do, and one build folder
switched between builds with and without USB (CMake configure runs only)."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CMAKE = pathlib.Path(sys.executable).parent / "cmake"
NINJA = pathlib.Path(sys.executable).parent / "ninja"
STUB = "src/transport/usb_unavailable.cpp"
REAL = "src/transport/usb.cpp"


def configure(build, *defines, libusb=True):
    """Configures the core library in build; libusb=False hides it from pkg-config."""
    env = dict(os.environ)
    if not libusb:
        empty = build.parent / "no-pkgconfig"
        empty.mkdir(exist_ok=True)
        env.update(PKG_CONFIG_LIBDIR=str(empty), PKG_CONFIG_PATH="")
    return subprocess.run([CMAKE, "-S", ROOT, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}",
                           *(f"-D{d}" for d in defines)],
                          env=env, capture_output=True, text=True, timeout=120)


def usb_source(build):
    """The USB source file the generated build compiles."""
    ninja = (build / "build.ninja").read_text()
    assert (STUB in ninja) != (REAL in ninja), "exactly one USB source must be built"
    return STUB if STUB in ninja else REAL


@pytest.mark.parametrize("value, libusb, source", [
    (None, True, REAL),       # the default is AUTO
    ("auto", True, REAL),
    ("On", True, REAL),
    ("off", True, STUB),
    ("OFF", False, STUB),
])
def test_switch_picks_the_usb_transport(tmp_path, value, libusb, source):
    defines = [] if value is None else [f"VORN_USB={value}"]
    result = configure(tmp_path / "b", *defines, libusb=libusb)
    assert result.returncode == 0, result.stderr
    assert usb_source(tmp_path / "b") == source


@pytest.mark.parametrize("value", [None, "Auto", "ON"])
def test_missing_libusb_fails_saying_what_to_install_and_how_to_leave_usb_out(tmp_path, value):
    defines = [] if value is None else [f"VORN_USB={value}"]
    result = configure(tmp_path / "b", *defines, libusb=False)
    assert result.returncode != 0
    text = " ".join(result.stderr.split())
    for needed in ["libusb-1.0-0-dev", "libusb1-devel", "brew install pkg-config libusb",
                   "-Ccmake.define.VORN_USB=OFF"]:
        assert needed in text, result.stderr


def test_unknown_value_is_refused(tmp_path):
    result = configure(tmp_path / "b", "VORN_USB=yes")
    assert result.returncode != 0
    assert 'VORN_USB is "yes": use ON, OFF or AUTO' in result.stderr


def test_one_build_folder_switches_both_ways(tmp_path):
    # A folder configured with USB, then without, then with again: nothing
    # from an earlier configure may make the next one link a missing libusb
    # or drop USB.
    build = tmp_path / "b"
    for value, source in [("AUTO", REAL), ("OFF", STUB), ("auto", REAL), ("off", STUB), ("ON", REAL)]:
        result = configure(build, f"VORN_USB={value}")
        assert result.returncode == 0, (value, result.stderr)
        assert usb_source(build) == source, value
