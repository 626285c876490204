"""vorn ui's worker (vorn_cli.ui.worker) in a process of its own, as the page
runs it, against the test's virtual bridge: the worker reads VORN_TRACE when
it imports `vorn`, and the module holds the interpreter lock per exchange."""
import os
import subprocess
import sys

import pytest

pytest.importorskip("vorn")

# The page's LIN status, after a frame that came, one that did not, and one
# of the wrong length; `{setup}` runs before the worker starts.
PROGRAM = """
import sys
import vorn_trace.observer
{setup}
from vorn_cli.ui import worker
trace = worker.install_trace()
import vorn
worker.bridge_name = sys.argv[1]
dev = vorn.UARTInterface.get_device(sys.argv[1], 115200)
dev.lin_set_mode(vorn.LINMode.RESPONDER)
dev.lin_write(vorn.LINMessage(0x21, [1, 2], vorn.LINChecksum.ENHANCED))
dev.lin_set_mode(vorn.LINMode.COMMANDER)
w = worker.Worker(None, dev, trace)
for frame_id, length in ((0x21, 0), (0x22, 0), (0x21, 3)):
    if length:
        dev.lin_set_filter(frame_id, length)
    w.call("lin_read", [frame_id])
    print(w.call("lin_status", []))
"""

# (case, what runs before the worker, VORN_TRACE as the user set it)
SETUPS = [
    ("as_traced", "", None),
    ("the_user_traces_to_a_file", "", "{tmp}/trace.log"),
    # The status word comes from the exchange, whatever the trace line says.
    ("trace_lines_in_another_format",
     "vorn_trace.observer.format_exchange = lambda *a, **k: 'an exchange'", None),
]


@pytest.mark.parametrize("setup, trace", [s[1:] for s in SETUPS], ids=[s[0] for s in SETUPS])
def test_lin_status_says_what_failed(sim, tmp_path, setup, trace):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
    if trace:
        env["VORN_TRACE"] = trace.format(tmp=tmp_path)
    run = subprocess.run([sys.executable, "-c", PROGRAM.format(setup=setup), sim.port],
                         capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    word = "failed (status word 0x%04x; if this pseudo-terminal is vorn-sim's: %s)"
    assert run.stdout.splitlines() == [
        str({"id": 0x21, "success": True, "outcome": "ok"}),
        str({"id": 0x22, "success": False, "outcome": word % (1, "no response")}),
        str({"id": 0x21, "success": False, "outcome": word % (2, "wrong length")}),
    ]
    if trace:
        assert "LIN[0] status [] -> [21 02 00]" in (tmp_path / "trace.log").read_text()

