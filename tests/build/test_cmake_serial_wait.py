"""How the POSIX serial layer waits, as a configure decides it: poll() by
default on Linux, select() (the Apple way) when VORN_SERIAL_WAIT says so, in
any letter case, and a clear refusal of anything else (CMake configure runs
only)."""
import pytest

from test_cmake_usb import configure

WAITS = {"poll": "src/transport/serial_wait_poll.cpp", "select": "src/transport/serial_wait_select.cpp"}


@pytest.mark.parametrize("value, way", [(None, "poll"), ("auto", "poll"), ("Poll", "poll"), ("SELECT", "select")])
def test_switch_picks_the_wait(tmp_path, value, way):
    defines = ["VORN_USB=OFF"] + ([] if value is None else [f"VORN_SERIAL_WAIT={value}"])
    result = configure(tmp_path / "b", *defines)
    assert result.returncode == 0, result.stderr
    built = [w for w, source in WAITS.items() if source in (tmp_path / "b" / "build.ninja").read_text()]
    assert built == [way]


def test_other_values_are_refused(tmp_path):
    result = configure(tmp_path / "b", "VORN_USB=OFF", "VORN_SERIAL_WAIT=epoll")
    assert result.returncode != 0
    assert 'VORN_SERIAL_WAIT is "epoll": use poll, select or AUTO' in " ".join(result.stderr.split())
