"""python-can's own back-to-back suite against two controllers of one bridge.

Back2BackTestCase (test/back2back_test.py of python-can's source distribution,
fetched for the installed version and cached under build/) tests two buses
on one CAN bus against each other. Here they are CAN0 and CAN1 of a virtual
bridge whose controllers are wired together (vorn-sim --can-wired). The
suite runs unchanged: once with CAN FD, as it comes, and once with its own
FD switch (test.config.TEST_CAN_FD) off.
"""
import importlib
import importlib.metadata
import importlib.util
import subprocess
import sys
import tarfile
from pathlib import Path

import can

from vorn_sim.testing import SimProcess

CACHE = Path(__file__).resolve().parents[2] / "build" / "python-can-sdist"


def _suite_dir() -> Path:
    version = importlib.metadata.version("python-can")
    tree = CACHE / f"python_can-{version}"
    if not (tree / "test" / "back2back_test.py").exists():
        archive = CACHE / f"python_can-{version}.tar.gz"
        if not archive.exists():
            subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps",
                            "--no-binary", ":all:", f"python-can=={version}", "-d", str(CACHE)],
                           check=True)
        with tarfile.open(archive) as tar:
            tests = [m for m in tar.getmembers() if m.name.startswith(f"{tree.name}/test/")]
            tar.extractall(CACHE, members=tests, filter="data")
    return tree / "test"


def _load_suite(package: str, can_fd: bool):
    """back2back_test imported as a module of `package` (python-can's test/
    directory), with the suite's FD switch set before it is read."""
    test_dir = _suite_dir()
    spec = importlib.util.spec_from_file_location(
        package, test_dir / "__init__.py", submodule_search_locations=[str(test_dir)])
    sys.modules[package] = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(sys.modules[package])
    importlib.import_module(f"{package}.config").TEST_CAN_FD = can_fd
    return importlib.import_module(f"{package}.back2back_test")


_with_fd = _load_suite("python_can_suite_fd", can_fd=True)
_without_fd = _load_suite("python_can_suite_classic", can_fd=False)


class _WiredBridge:
    """What the suite leaves to a subclass: the interface and the two channels,
    here CAN0 and CAN1 of one simulator per class."""

    INTERFACE_1 = INTERFACE_2 = "vorn"

    @classmethod
    def setUpClass(cls):
        cls.sim = SimProcess(can_wired=True)
        cls.CHANNEL_1 = f"{cls.sim.port}#0"
        cls.CHANNEL_2 = f"{cls.sim.port}#1"

    @classmethod
    def tearDownClass(cls):
        status = cls.sim.stop()
        assert status == 0 and not cls.sim.errors(), \
            f"vorn-sim exited with {status}: {cls.sim.errors()}"


class TestBackToBackFD(_WiredBridge, _with_fd.Back2BackTestCase):
    pass


class TestBackToBackClassic(_WiredBridge, _without_fd.Back2BackTestCase):
    # Buses opened without FD refuse FD frames, as the suite's udp_multicast
    # subclasses expect a refusal for what their interface cannot do.
    def test_fd_message(self):
        with self.assertRaisesRegex(can.CanOperationError, "not opened for CAN FD"):
            super().test_fd_message()

    def test_fd_message_with_brs(self):
        with self.assertRaisesRegex(can.CanOperationError, "not opened for CAN FD"):
            super().test_fd_message_with_brs()
