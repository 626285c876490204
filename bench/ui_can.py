"""How `vorn ui` keeps up with CAN traffic of database messages: the real
page (served by `vorn ui`, drawn by headless Chromium on its CAN tab)
against vorn-sim putting a database's messages on the bus at 1,000
frames/s, the database loaded in the page and a log being written.

    .venv/bin/python bench/ui_can.py [--seconds 10] [--messages 20] [--cycle 20] [--format blf]
    (or: make bench-ui)

Prints the frames the simulator put on the bus and those it dropped because
its receive FIFO was full (the host did not read fast enough); once the
traffic is stopped and the page has caught up, every frame the bridge handed
to the host against those the page counted, decoded and logged (the log read
back with python-can); and the CPU time the page's two processes took over
the window. Asserts nothing: the machine may be shared, which the load line
shows.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from vorn_sim.testing import SimProcess, first_line

CHROMIUM = os.environ.get("VORN_CHROMIUM", shutil.which("chromium") or "/usr/bin/chromium")
TICK = os.sysconf("SC_CLK_TCK")


def database(path, messages, cycle):
    """A database of `messages` 8-byte messages sent every `cycle` ms, each
    with a ramp, a signal with choices and a counter."""
    lines = ['VERSION ""', "", "NS_ :", "\tBA_DEF_", "\tBA_", "\tVAL_", "\tBA_DEF_DEF_", "",
             "BS_:", "", "BU_: Node", ""]
    for i in range(messages):
        lines += ["BO_ %d Bench%02d: 8 Node" % (0x200 + i, i),
                  ' SG_ Speed%02d : 0|16@1+ (0.1,0) [0|6000] "km/h" Node' % i,
                  ' SG_ Mode%02d : 16|2@1+ (1,0) [0|3] "" Node' % i,
                  ' SG_ Temp%02d : 24|8@1+ (1,-40) [-40|200] "degC" Node' % i,
                  ' SG_ Count%02d : 32|8@1+ (1,0) [0|255] "" Node' % i, ""]
    lines += ['BA_DEF_ BO_ "GenMsgCycleTime" INT 0 65535;', 'BA_DEF_DEF_ "GenMsgCycleTime" 0;']
    lines += ['BA_ "GenMsgCycleTime" BO_ %d %d;' % (0x200 + i, cycle) for i in range(messages)]
    lines += ['VAL_ %d Mode%02d 0 "Off" 1 "Eco" 2 "Normal" 3 "Sport" ;' % (0x200 + i, i)
              for i in range(messages)]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def worker_of(server):
    out = subprocess.run(["pgrep", "-P", str(server), "-f", "vorn_cli.ui.worker"],
                         capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None


def handed_out(can):
    """Frames the bridge has given the host: all it took in, less its queue."""
    return can["received"] - can["pending"]


def text_of(page, name):
    return page.locator('[data-test="%s"]' % name).first.inner_text()


def wait_for(page, name, pattern, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        text = text_of(page, name)
        m = re.search(pattern, text)
        if m:
            return m
        page.wait_for_timeout(100)
    raise SystemExit("bench: %s never said %r (it said %r)" % (name, pattern, text))


def choose(page, name, option):
    page.locator('[data-test="%s"]' % name).click()
    page.get_by_role("option", name=option, exact=True).click()


def measure(args, sim, dbc, logs):
    from playwright.sync_api import sync_playwright

    server = subprocess.Popen(
        [sys.executable, "-m", "vorn_cli", "ui", "--no-browser", "--port", sim.port, "--dbc", dbc,
         "--log-dir", logs, "--listen", "127.0.0.1:0"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        url = first_line(server, "vorn ui", "URL", lambda: "", SystemExit, 30.0)
        with sync_playwright() as p:
            browser = p.chromium.launch(executable_path=CHROMIUM, headless=True,
                                        args=["--no-sandbox", "--disable-gpu"])
            page = browser.new_page(viewport={"width": 1280, "height": 900})
            page.set_default_timeout(30000)
            page.goto(url)
            page.locator('[data-test="tab-can"]').click()
            wait_for(page, "can-count", r"frames received: [1-9]")
            # Quiet first (LOOPBACK takes nothing from the bus), so that the
            # log holds exactly the frames of the window.
            set_mode(page, sim, "LOOPBACK")
            before_log = catch_up(page, sim)
            page.locator('[data-test="can-log-name"] input, input[data-test="can-log-name"]'
                         ).fill("bench." + args.format)
            page.locator('[data-test="can-log-start"]').click()
            wait_for(page, "can-log", "logging to")
            worker = worker_of(server.pid)
            set_mode(page, sim, "NORMAL")
            before = sim.state()["can"][0]
            cpu0 = (cpu_seconds(server.pid), cpu_seconds(worker))
            started = time.monotonic()
            page.wait_for_timeout(args.seconds * 1000)
            took = time.monotonic() - started
            cpu1 = (cpu_seconds(server.pid), cpu_seconds(worker))
            after = sim.state()["can"][0]
            set_mode(page, sim, "LOOPBACK")
            total, counted = catch_up(page, sim)
            decoded, undecoded = (int(n) for n in wait_for(
                page, "can-dbc-files", r"frames decoded (\d+), not decoded (\d+)").groups())
            page.locator('[data-test="can-log-stop"]').click()
            logged = int(wait_for(page, "can-log", r"logged to .*: (\d+) frames").group(1))
            browser.close()
    finally:
        os.killpg(server.pid, signal.SIGINT)
        try:
            server.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()
    cpu = (cpu1[0] - cpu0[0], cpu1[1] - cpu0[1])
    return before, after, took, total, counted, decoded, undecoded, logged, cpu, before_log[1]


def set_mode(page, sim, mode):
    choose(page, "can-mode", mode)
    page.locator('[data-test="can-set-mode"]').click()
    deadline = time.monotonic() + 20
    while sim.state()["can"][0]["mode"] != ("NORMAL", "LOOPBACK").index(mode):
        if time.monotonic() > deadline:
            raise SystemExit("bench: the bridge never took %s" % mode)
        time.sleep(0.05)


def catch_up(page, sim):
    """(frames the bridge handed out, frames the page counted) once the
    bridge holds none and the page has counted them all (or 20 s passed)."""
    deadline = time.monotonic() + 20
    while True:
        page.wait_for_timeout(300)
        state = sim.state()["can"][0]
        total = handed_out(state)
        counted = int(wait_for(page, "can-count", r"frames received: (\d+)").group(1))
        if (state["pending"] == 0 and counted == total) or time.monotonic() > deadline:
            return total, counted


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--messages", type=int, default=20, help="messages in the database")
    parser.add_argument("--cycle", type=int, default=20, help="each message's cycle time, ms")
    parser.add_argument("--format", default="blf", choices=("asc", "blf", "log", "csv"),
                        help="the log's format")
    args = parser.parse_args()
    import can

    with tempfile.TemporaryDirectory() as tmp:
        dbc = os.path.join(tmp, "bench.dbc")
        database(dbc, args.messages, args.cycle)
        with SimProcess(can_dbc=[dbc]) as sim:
            (before, after, took, total, counted, decoded, undecoded, logged, cpu,
             before_log) = measure(args, sim, dbc, tmp)
        read_back = sum(1 for _ in can.LogReader(os.path.join(tmp, "bench." + args.format)))
    offered = (after["received"] + after["overruns"]) - (before["received"] + before["overruns"])
    dropped = after["overruns"] - before["overruns"]
    print("vorn ui, %d database messages every %d ms (%d frames/s), page on its CAN tab, "
          "logging to .%s, for %.1f s" % (args.messages, args.cycle,
                                          args.messages * 1000 // args.cycle, args.format, took))
    print("  %-40s %8d  (%7.0f/s)" % ("frames on the bus in the window", offered, offered / took))
    print("  %-40s %8d  (%5.1f %%)" % ("dropped by a full bridge FIFO", dropped,
                                       100.0 * dropped / max(offered, 1)))
    print("  %-40s %8d" % ("handed to the host, all told", total))
    print("  %-40s %8d" % ("seen (counted) by the page, all told", counted))
    print("  %-40s %8d  (not decoded: %d)" % ("decoded by the page, all told", decoded,
                                              undecoded))
    print("  %-40s %8d" % ("seen by the page while it logged", counted - before_log))
    print("  %-40s %8d  (read back with python-can: %d)" % ("written to the log", logged,
                                                            read_back))
    print("  %-40s %7.1f %%" % ("CPU of the page's worker process", 100.0 * cpu[1] / took))
    print("  %-40s %7.1f %%" % ("CPU of the page's web server", 100.0 * cpu[0] / took))
    print("  load average %.2f %.2f %.2f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),)))


if __name__ == "__main__":
    main()
