"""The shared fixtures fail a test whose simulator died behind it."""
import os
import signal
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

INNER = """
import os, signal, time

def test_the_simulator_goes(sim):
    if {sig}:
        os.kill(sim.pid, {sig})
        while sim.running():
            time.sleep(0.01)
"""

# Signal sent to the simulator during an otherwise passing test -> what
# pytest reports for it.
ENDINGS = [
    ("alive", 0, "1 passed"),
    ("died", signal.SIGABRT, "1 passed, 1 error"),
    ("killed_on_purpose", signal.SIGKILL, "1 passed"),
]


@pytest.mark.parametrize("sig, outcome", [e[1:] for e in ENDINGS], ids=[e[0] for e in ENDINGS])
def test_a_dead_simulator_fails_the_test(tmp_path, sig, outcome):
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    (tmp_path / "test_inner.py").write_text(INNER.format(sig=int(sig)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "conftest",
                             "-p", "no:cacheprovider", str(tmp_path)],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert outcome in result.stdout.splitlines()[-1], result.stdout
    if sig == signal.SIGABRT:
        assert "vorn-sim exited with status -6" in result.stdout
