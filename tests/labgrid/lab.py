"""A labgrid lab on loopback for tests: a coordinator, vorn's exporter and
clients, each a process of its own, on free ports, all stopped again."""
import os
import re
import signal
import subprocess
import sys
import time

import yaml

from vorn_sim.testing import end_process

BIN = os.path.dirname(sys.executable)
START_TIMEOUT = 30.0
CLIENT_TIMEOUT = 180.0


class LabError(RuntimeError):
    pass


class Service:
    """A long-running process whose output goes to a file, read while it runs."""

    def __init__(self, name, cmd, workdir, env=None):
        self.name = name
        self.log_path = os.path.join(workdir, name + ".log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(cmd, cwd=workdir, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=env)

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, timeout=START_TIMEOUT):
        """The first match of `pattern` in the output; fails when the process
        exits or the time is up first."""
        deadline = time.monotonic() + timeout
        while True:
            match = re.search(pattern, self.output())
            if match:
                return match
            if self.proc.poll() is not None:
                raise LabError("%s exited with %s before printing %r:\n%s"
                               % (self.name, self.proc.returncode, pattern, self.output()))
            if time.monotonic() > deadline:
                raise LabError("%s printed no %r within %.0f s:\n%s"
                               % (self.name, pattern, timeout, self.output()))
            time.sleep(0.05)

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        end_process(self.proc, sig, timeout)
        return self.proc.returncode


class Lab:
    """`Lab(workdir)`: start_coordinator(), start_exporter(exports, name), then
    client(...) runs labgrid-client against them; stop() ends everything."""

    def __init__(self, workdir):
        self.workdir = str(workdir)
        self.services = []
        self.coordinator = None
        self.address = None
        self.exporters = {}

    def start_coordinator(self):
        self.coordinator = self._start("coordinator", [os.path.join(BIN, "labgrid-coordinator"),
                                                       "-l", "127.0.0.1:0"])
        port = self.coordinator.wait_for(r"listening on 127\.0\.0\.1:(\d+)").group(1)
        self.address = "127.0.0.1:" + port
        return self.address

    def start_exporter(self, exports, name, env=None):
        """Runs vorn-labgrid-exporter `name` on `exports` (a dict, as its
        YAML file) and waits until it is connected, its resources announced.
        Its vorn-serve listens on loopback (not on every address, the
        default) unless an entry says otherwise."""
        path = os.path.join(self.workdir, "exports-%s.yaml" % name)
        entries = {group: {cls: dict({"listen": "127.0.0.1"}, **params) for cls, params in resources.items()}
                   for group, resources in exports.items()}
        with open(path, "w") as f:
            yaml.safe_dump(entries, f)
        exporter = self.exporters[name] = self._start("exporter-" + name, [
            os.path.join(BIN, "vorn-labgrid-exporter"), "-c", self.address, "-n", name,
            "--hostname", "127.0.0.1", path], env=env)
        exporter.wait_for(r"Exporter ready")
        return exporter

    def _start(self, name, cmd, env=None):
        service = Service(name, cmd, self.workdir, env)
        self.services.append(service)
        return service

    def client(self, *args, place=None, check=True, timeout=CLIENT_TIMEOUT, env_file=None):
        """Runs labgrid-client; returns the CompletedProcess (stdout and stderr
        together in .stdout). check=True fails on a non-zero status."""
        cmd = [os.path.join(BIN, "labgrid-client"), "-x", self.address]
        if env_file:
            cmd += ["-c", str(env_file)]
        if place:
            cmd += ["-p", place]
        result = subprocess.run(cmd + list(args), cwd=self.workdir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise LabError("labgrid-client %s failed (%s):\n%s"
                           % (" ".join(args), result.returncode, result.stdout))
        return result

    def create_place(self, place, *matches):
        self.client("create", place=place)
        for match in matches:
            self.client("add-match", match, place=place)

    def env_file(self, name, targets):
        """An environment file naming vorn_labgrid in `imports`, with this
        lab's coordinator."""
        path = os.path.join(self.workdir, name + ".yaml")
        with open(path, "w") as f:
            yaml.safe_dump({"targets": targets, "imports": ["vorn_labgrid"],
                            "options": {"coordinator_address": self.address}}, f)
        return path

    def stop(self):
        for service in reversed(self.services):
            service.stop()


def children_of(pid):
    """Process ids whose parent is `pid` (from /proc)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and brackets: the fields follow its last ')'.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry))
    return found


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []
