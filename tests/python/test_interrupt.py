"""Ctrl-C while a call waits for the bridge: the call ends as it would have,
KeyboardInterrupt follows, and the same Device works afterwards."""
import signal
import subprocess
import sys
import textwrap
import time

CHILD = textwrap.dedent("""
    import sys, vorn

    def describe(exc):
        # Python raises a pending KeyboardInterrupt at a function call at the
        # latest, so it lands in the handler below.
        return repr(exc)

    dev = vorn.UARTInterface.get_device(sys.argv[1], 115200)
    print("opened", flush=True)
    sys.stdin.readline()            # the parent has armed the fault
    print("calling", flush=True)
    try:
        try:
            dev.echo("anyone?")
            print("returned")
        except RuntimeError as failure:
            describe(failure)
            print("not interrupted")
    except KeyboardInterrupt as interrupt:
        print("interrupted after:", repr(interrupt.__context__))
    print("next call:", dev.echo("again"))
""")


def test_ctrl_c_during_a_wait_comes_after_the_call(sim):
    child = subprocess.Popen([sys.executable, "-c", CHILD, sim.port], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "opened\n"
        sim.fault("drop")
        child.stdin.write("go\n")
        child.stdin.flush()
        assert child.stdout.readline() == "calling\n"
        time.sleep(0.5)             # well inside the 2 s the call waits
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert out.splitlines() == ["interrupted after: RuntimeError('UART timeout')",
                                "next call: again"]
