"""docs/labgrid.md's walkthrough, typed as a reader types it: its steps in
order in one shell, in a home directory of its own, the files it shows
written where it writes its others. Only the coordinator's port is changed,
to a free one. Its last step stops the lab; whatever is left is stopped
after."""
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "labgrid.md"
STEP = "tests/labgrid/test_walkthrough.py runs them in order"
FENCE = re.compile(r"^<!-- test: (?P<marker>.*?) -->\n```(?P<lang>\w+)\n(?P<code>.*?)^```$", re.M | re.S)


def steps():
    """(lang, code) of each step, in the page's order."""
    return [(m["lang"], m["code"]) for m in FENCE.finditer(PAGE.read_text()) if STEP in m["marker"]]


def script(found):
    """One shell script of the steps: a file the page shows (its first line
    names it) is written by the step that comes where it does."""
    lines = []
    for lang, code in found:
        if lang == "sh":
            lines.append(code)
        else:
            name = re.match(r"# (\S+)\n", code)[1]
            lines.append("cat > %s <<'__FILE__'\n%s__FILE__\n" % (name, code))
    return "\n".join(lines)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def group_gone(pgid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.2)
    return False


def test_walkthrough_runs_as_written(tmp_path):
    found = steps()
    assert [lang for lang, _ in found] == ["sh", "sh", "sh", "sh", "yaml", "python", "sh"]
    text = script(found)
    assert text.count("20408") == 1
    text = text.replace("20408", str(free_port()))
    env = dict(os.environ, HOME=str(tmp_path),
               PATH="%s:%s" % (os.path.dirname(sys.executable), os.environ["PATH"]))
    for name in ("LG_COORDINATOR", "LG_PLACE", "LG_ENV", "PYTEST_ADDOPTS"):
        env.pop(name, None)
    shell = subprocess.Popen(["bash", "-euo", "pipefail", "-c", text], cwd=tmp_path, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, start_new_session=True)

    def read_logs():
        return "".join("\n--- %s\n%s" % (log.name, log.read_text(errors="replace"))
                       for log in sorted((tmp_path / "vorn-lab").glob("*.log")))

    try:
        # Its own waits are bounded (30 s and 60 s); the rest takes seconds.
        try:
            out, _ = shell.communicate(timeout=240)
        except subprocess.TimeoutExpired as stuck:
            # communicate() hands back what it read as bytes, text mode or not
            said = stuck.output.decode(errors="replace") if isinstance(stuck.output, bytes) else stuck.output
            raise AssertionError("the walkthrough did not finish in 240 s:\n%s%s"
                                 % (said or "", read_logs())) from None
        logs = read_logs()
        assert shell.returncode == 0, out + logs
        assert re.search(r"\b2 passed\b", out), out + logs
        # The last step stopped the lab: the coordinator, the exporter (and
        # its vorn-serve with it) and the virtual bridge, whose link is gone.
        assert group_gone(shell.pid, 20), out + logs
        assert not os.path.lexists(tmp_path / "vorn-lab" / "bridge")
    finally:
        try:
            os.killpg(shell.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if shell.poll() is None:
            shell.wait()
