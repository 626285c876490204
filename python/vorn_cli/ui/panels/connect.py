"""Connect: which bridge the page drives, and what it is."""
import asyncio
import json
import subprocess
import sys

from nicegui import ui

from ...device import parse_target
from ..widgets import Panel, mark

TARGETS = "/dev/ttyACM0, socket://HOST:PORT, usb, usb:0, usb:SERIAL, sim"


class ConnectPanel(Panel):
    name, title = "connect", "Connect"
    # Shown whether or not a bridge is connected.
    always = True

    def build(self):
        self.status_row()
        with ui.row().classes("items-end gap-4"):
            target = mark(ui.input("Device", placeholder=TARGETS).classes("w-96"),
                          "connect-target")
            mark(ui.button("Connect", on_click=lambda: self.connect(target.value)),
                 "connect-button")
            mark(ui.button("Virtual bridge", on_click=lambda: self.connect("sim")),
                 "connect-sim").props("outline")
            mark(ui.button("Disconnect", on_click=self.disconnect), "disconnect").props("flat")
        with ui.row().classes("items-center gap-4"):
            mark(ui.button("Search for bridges", on_click=self.search), "search").props("outline")
            self.found = ui.column()
        info_box = ui.column()
        last = {}

        def update():
            key = id(self.s.info)
            if last.get("key") == key:
                return
            last["key"] = key
            info_box.clear()
            if self.s.info:
                with info_box:
                    self.info_table(self.s.info)
        self.show(update, keep=True)

    def info_table(self, info):
        rows = [{"what": "device", "value": self.s.name},
                {"what": "serial", "value": info["serial"]},
                {"what": "largest request", "value": "%d bytes" % info["req_max"]},
                {"what": "largest response", "value": "%d bytes" % info["resp_max"]}]
        rows += [{"what": kind, "value": str(n)} for kind, n in info["counts"].items()]
        columns = [{"name": c, "label": "", "field": c, "align": "left"} for c in ("what", "value")]
        mark(ui.table(rows=rows, row_key="what", columns=columns).props(
            "dense flat hide-header"), "info")

    async def connect(self, text):
        text = (text or "").strip()
        if not text:
            self.s.connect_error = "name a device: " + TARGETS
            return
        await self.s.connect(parse_target(text))

    async def disconnect(self):
        await self.s.disconnect()
        self.s.reset()

    async def search(self):
        """`vorn list --json` in a process of its own: probing takes seconds."""
        self.s.panels["connect"]["busy"] += 1
        try:
            proc = await asyncio.create_subprocess_exec(
                sys.executable, "-m", "vorn_cli", "list", "--json",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = await proc.communicate()
        finally:
            self.s.panels["connect"]["busy"] -= 1
        self.found.clear()
        with self.found:
            try:
                bridges = json.loads(out)["bridges"]
            except (ValueError, KeyError):
                ui.label(err.decode(errors="replace").strip() or "the search failed"
                         ).classes("text-negative")
                return
            if not bridges:
                ui.label("no bridge found on USB or serial ports")
            for b in bridges:
                with mark(ui.row().classes("items-center"), "found"):
                    ui.label("%s  %s" % (b["device"], b["serial"]))
                    ui.button("Connect", on_click=lambda d=b["device"]: self.connect(d)
                              ).props("flat dense")
