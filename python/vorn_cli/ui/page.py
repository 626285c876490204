"""The page of `vorn ui`: a tab per peripheral kind and a trace pane.

Every tab that is open builds its own elements, all drawn from the one
Session, and redraws from it a few times a second: several tabs show the same
bridge. A control's handler acts only when its value differs from the
Session's, so a change that another tab made and this one merely shows is
not sent to the bridge twice.
"""
import argparse
import asyncio
import csv
import io
import json
import os
import subprocess
import sys
import time

from nicegui import app, ui

from .. import values
from ..device import parse_target
from .session import CallError, enum

REFRESH = 0.25
CAN_ROWS = 100
KIND_TABS = (("connect", "Connect"), ("gpio", "GPIO"), ("analog", "ADC · DAC · PWM"),
             ("i2c", "I2C"), ("spi", "SPI"), ("uart", "UART"), ("can", "CAN"), ("lin", "LIN"))
GPIO_DIRS = ("INPUT", "OUTPUT", "OPEN_DRAIN", "OPEN_SOURCE")
GPIO_PULLS = ("NONE", "UP", "DOWN", "BOTH")
TRACE_ROWS = 200
CAN_STATES = {0: "error active", 1: "error warning", 2: "error passive", 3: "bus off"}


def parse_bytes(text):
    """Hex as the command line takes it: 01 02, 01:02, 0102, 0x01."""
    try:
        return values.byte_list(text.replace(",", " "))
    except argparse.ArgumentTypeError as e:
        raise ValueError(str(e)) from None


def parse_number(text, low, high, what):
    try:
        return values.ranged(low, high, what)(str(text).strip())
    except argparse.ArgumentTypeError as e:
        raise ValueError(str(e)) from None


def mark(element, name):
    """A stable handle for tests and for the docs' screenshots."""
    return element.props('data-test="%s"' % name)


class Page:
    """One browser tab's view of the session."""

    def __init__(self, session):
        self.s = session
        self.generation = None
        self.uart_seen = {}
        self.updaters = []

    # ------------------------------------------------------------ helpers

    async def act(self, panel, method, *args, note=None):
        """A call from a control: the panel shows it busy, then its error."""
        try:
            result = await self.s.call(panel, method, *args)
        except CallError as e:
            ui.notify(str(e), type="negative", multi_line=True)
            return None
        if note:
            ui.notify(note, type="positive")
        return result

    def bad_input(self, panel, e):
        self.s.panels[panel]["error"] = str(e)
        ui.notify(str(e), type="warning")

    def count(self, kind):
        return self.s.info["counts"].get(kind, 0) if self.s.info else 0

    def status_row(self, panel):
        """Busy spinner and the panel's last error, kept current."""
        with ui.row().classes("items-center w-full gap-2"):
            spinner = mark(ui.spinner(size="sm"), panel + "-busy")
            busy = mark(ui.label("working…").classes("text-grey-7"), panel + "-working")
            error = mark(ui.label().classes("text-negative whitespace-pre-wrap"), panel + "-error")

        def update():
            state = self.s.panels[panel]
            working = state["busy"] > 0 or (panel == "connect" and self.s.connecting)
            spinner.set_visibility(working)
            busy.set_visibility(working)
            text = state["error"] or (self.s.connect_error if panel == "connect" else None)
            error.set_text(text or "")
            error.set_visibility(bool(text))
        update.keep = True
        self.updaters.append(update)

    def instance_select(self, kind, label, on_change=None):
        n = max(self.count(kind), 1)
        return ui.select({i: "%s %d" % (label, i) for i in range(n)}, value=0,
                         on_change=on_change).classes("w-28")

    # -------------------------------------------------------------- build

    def build(self):
        ui.page_title("vorn ui")
        with ui.header().classes("items-center gap-4 bg-slate-800"):
            ui.label("vorn ui").classes("text-lg font-bold")
            self.head = mark(ui.label(), "status")
            ui.space()
            if self.s.shared:
                mark(ui.label("shared at " + self.s.shared), "shared").classes("text-sm font-mono").tooltip(
                    "vorn-serve serves this bridge: python-can's logger, a test or another program opens "
                    "this name beside the page")
            self.exchanges = mark(ui.label(), "exchanges").classes("text-sm")
        with ui.tabs().classes("w-full") as self.tabs:
            for name, title in KIND_TABS:
                ui.tab(name, title).props('data-test="tab-%s"' % name)
        with ui.tab_panels(self.tabs, value="connect").classes("w-full"):
            with ui.tab_panel("connect"):
                self.connect_panel()
            for name, _ in KIND_TABS[1:]:
                with ui.tab_panel(name):
                    self.status_row(name)
                    self.body(name)
        with mark(ui.expansion("Trace", icon="list").classes("w-full"), "trace-pane") as self.trace_pane:
            with ui.row().classes("items-center gap-4"):
                ui.label("Every exchange with the bridge, as VORN_TRACE writes it (newest last)."
                         ).classes("text-sm text-grey-7")
                self.trace_filter = mark(ui.input("only lines with").props("dense").classes(
                    "w-48"), "trace-filter")
                self.trace_polls = mark(ui.checkbox("with polling (live panels)", value=False),
                                        "trace-polls")
            with ui.scroll_area().classes("w-full h-64 border") as self.trace_scroll:
                self.trace_log = mark(ui.label().classes(
                    "whitespace-pre font-mono text-xs"), "trace")
        ui.timer(REFRESH, self.refresh)
        self.refresh()

    @ui.refreshable_method
    def body(self, name):
        if not self.s.connected:
            ui.label("Connect to a bridge first (the Connect tab).").classes("text-grey-7")
            return
        getattr(self, name + "_panel")()

    def refresh(self):
        generation = (self.s.name, id(self.s.info))
        if generation != self.generation:
            self.generation = generation
            self.updaters = [u for u in self.updaters if getattr(u, "keep", False)]
            self.body.refresh()
            self.uart_seen = {}
        s = self.s
        if s.connected:
            self.head.set_text("%s · %s" % (s.info["serial"], s.name))
        else:
            self.head.set_text("connecting…" if s.connecting else "not connected")
        self.exchanges.set_text("%d exchanges" % s.exchanges)
        for update in self.updaters:
            update()
        self._refresh_trace()

    def _refresh_trace(self):
        self.trace_pane.set_text("Trace (%d exchanges)" % self.s.exchanges)
        if not self.trace_pane.value:
            return
        wanted = self.trace_filter.value or ""
        lines = list(self.s.trace)
        if self.trace_polls.value:
            # Each line starts with its time of day: merged in order.
            lines = sorted(lines + list(self.s.trace_polls))
        text = "\n".join([line for line in lines if wanted in line][-TRACE_ROWS:])
        if text != self.trace_log.text:
            self.trace_log.set_text(text)
            self.trace_scroll.scroll_to(percent=1.0)

    # ------------------------------------------------------------ connect

    def connect_panel(self):
        self.status_row("connect")
        with ui.row().classes("items-end gap-4"):
            target = mark(ui.input("Device", placeholder="/dev/ttyACM0, socket://HOST:PORT, "
                                   "usb, usb:0, usb:SERIAL, sim").classes("w-96"),
                          "connect-target")
            mark(ui.button("Connect", on_click=lambda: self.connect(target.value)),
                 "connect-button")
            mark(ui.button("Virtual bridge", on_click=lambda: self.connect("sim")), "connect-sim"
                 ).props("outline")
            mark(ui.button("Disconnect", on_click=self.disconnect), "disconnect").props("flat")
        with ui.row().classes("items-center gap-4"):
            mark(ui.button("Search for bridges", on_click=self.search), "search").props("outline")
            self.found = ui.column()
        self.info_box = ui.column()
        last = {}

        def update():
            key = id(self.s.info)
            if last.get("key") == key:
                return
            last["key"] = key
            self.info_box.clear()
            with self.info_box:
                if self.s.info:
                    info = self.s.info
                    rows = [{"what": "device", "value": self.s.name},
                            {"what": "serial", "value": info["serial"]},
                            {"what": "largest request", "value": "%d bytes" % info["req_max"]},
                            {"what": "largest response", "value": "%d bytes" % info["resp_max"]}]
                    rows += [{"what": kind, "value": str(n)} for kind, n in info["counts"].items()]
                    mark(ui.table(rows=rows, row_key="what",
                                  columns=[{"name": "what", "label": "", "field": "what",
                                            "align": "left"},
                                           {"name": "value", "label": "", "field": "value",
                                            "align": "left"}]).props("dense flat hide-header"),
                         "info")
        update.keep = True
        self.updaters.append(update)

    async def connect(self, text):
        text = (text or "").strip()
        if not text:
            self.s.connect_error = "name a device: a port, socket://HOST:PORT, usb, usb:N or sim"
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

    # --------------------------------------------------------------- GPIO

    def gpio_panel(self):
        n = self.count("GPIO")
        self.s.poll("gpio", range(n))
        modes = self.s.gpio_modes
        with ui.grid(columns=5).classes("items-center gap-x-6 gap-y-1"):
            for head in ("line", "direction", "pull", "output", "level"):
                ui.label(head).classes("font-bold")
            for idx in range(n):
                mode = modes.setdefault(idx, {"dir": "INPUT", "pull": "NONE", "out": False})
                ui.label("GPIO %d" % idx)
                d = mark(ui.select(list(GPIO_DIRS), value=mode["dir"]).classes("w-40"),
                         "gpio-dir-%d" % idx)
                p = mark(ui.select(list(GPIO_PULLS), value=mode["pull"]).classes("w-28"),
                         "gpio-pull-%d" % idx)
                out = mark(ui.switch(value=mode["out"]), "gpio-out-%d" % idx)
                level = mark(ui.badge("?"), "gpio-level-%d" % idx)
                d.on_value_change(lambda e, i=idx: self.gpio_mode(i, dir=e.value))
                p.on_value_change(lambda e, i=idx: self.gpio_mode(i, pull=e.value))
                out.on_value_change(lambda e, i=idx: self.gpio_out(i, e.value))

                def show(level=level, i=idx, d=d, p=p, out=out, mode=mode):
                    # What another tab set shows here too; the handlers above
                    # see it equals the Session's and send nothing.
                    for element, value in ((d, mode["dir"]), (p, mode["pull"]), (out, mode["out"])):
                        if element.value != value:
                            element.set_value(value)
                    out.set_enabled(mode["dir"] != "INPUT")
                    v = self.s.gpio.get(i)
                    text = "?" if v is None else ("HIGH" if v else "low")
                    if level.text != text:
                        level.set_text(text)
                        level.props("color=%s" % ("green" if v else "grey"))
                self.updaters.append(show)

    async def gpio_mode(self, idx, **change):
        mode = self.s.gpio_modes[idx]
        if all(mode[k] == v for k, v in change.items()):
            return
        mode.update(change)
        await self.act("gpio", "gpio_set_mode", idx, enum("GPIODir", mode["dir"]),
                       enum("GPIOPull", mode["pull"]), mode["out"])

    async def gpio_out(self, idx, value):
        mode = self.s.gpio_modes[idx]
        if mode["out"] == value:
            return
        mode["out"] = value
        await self.act("gpio", "gpio_write", idx, value)

    # ------------------------------------------------- ADC, DAC and PWM

    def analog_panel(self):
        n_adc, n_dac, n_pwm = self.count("ADC"), self.count("DAC"), self.count("PWM")
        shown = self.s.polls.get("adc", [0] if n_adc else [])
        self.s.poll("adc", shown)
        with ui.row().classes("items-center gap-4"):
            ui.label("ADC channels")
            boxes = {}
            for ch in range(n_adc):
                boxes[ch] = mark(ui.checkbox("ADC %d" % ch, value=ch in shown), "adc-on-%d" % ch)
                boxes[ch].on_value_change(lambda e: self.s.poll(
                    "adc", [c for c, b in boxes.items() if b.value]))
            pause = mark(ui.switch("Pause"), "adc-pause")
            mark(ui.button("CSV", icon="download", on_click=self.adc_csv), "adc-csv").props("outline")
        chart = mark(ui.echart({
            "animation": False,
            "legend": {"top": 0},
            "tooltip": {"trigger": "axis"},
            "xAxis": {"type": "value", "name": "s", "scale": True},
            "yAxis": {"type": "value", "scale": True, "name": "raw"},
            "series": [],
        }).classes("w-full h-72"), "adc-chart")
        latest = ui.row().classes("gap-6")
        labels = {}
        with latest:
            for ch in range(n_adc):
                labels[ch] = mark(ui.label(), "adc-value-%d" % ch)

        def draw():
            for ch, label in labels.items():
                buf = self.s.adc.get(ch)
                label.set_text("ADC %d: %s" % (ch, buf[-1][1] if buf else "–"))
            if pause.value or self.tabs.value != "analog":
                return
            now = time.time()
            chart.options["series"] = [
                {"name": "ADC %d" % ch, "type": "line", "showSymbol": False,
                 "data": [[round(t - now, 2), v] for t, v in self.s.adc.get(ch, ())]}
                for ch in sorted(c for c, b in boxes.items() if b.value)]
            chart.update()
        self.updaters.append(draw)

        with ui.row().classes("gap-8 items-start mt-4"):
            with ui.column():
                ui.label("DAC").classes("font-bold")
                for idx in range(n_dac):
                    self.dac_row(idx)
            with ui.column():
                ui.label("PWM (times in ms)").classes("font-bold")
                for idx in range(n_pwm):
                    self.pwm_row(idx)

    def dac_row(self, idx):
        shown, key = self.s.dac_values, "dac%d" % idx
        shown.setdefault(key, 0)
        with ui.row().classes("items-center"):
            ui.label("DAC %d" % idx).classes("w-14")
            number = mark(ui.number(value=shown[key], precision=0, step=1).classes("w-28"),
                          "dac-value-%d" % idx)
            slider = ui.slider(min=0, max=4095, value=shown[key]).classes("w-48")

            last = {"value": shown[key]}

            def show():
                # Only a value set since (here or in another tab) replaces
                # what is being typed.
                if shown[key] != last["value"]:
                    last["value"] = shown[key]
                    number.set_value(shown[key])
                    slider.set_value(shown[key])
            self.updaters.append(show)
            number.on("keydown.enter", lambda: self.dac_set(idx, number.value))
            slider.on("change", lambda: self.dac_set(idx, slider.value))
            mark(ui.button("Set", on_click=lambda: self.dac_set(idx, number.value)),
                 "dac-set-%d" % idx).props("dense")

    async def dac_set(self, idx, value):
        try:
            value = parse_number(int(value or 0), -0x80000000, 0x7FFFFFFF, "a 32-bit value")
        except (ValueError, TypeError) as e:
            return self.bad_input("analog", e)
        self.s.dac_values["dac%d" % idx] = value
        await self.act("analog", "dac_write", idx, value)

    def pwm_row(self, idx):
        with ui.row().classes("items-center"):
            ui.label("PWM %d" % idx).classes("w-14")
            a = ui.number("time a", value=1.0, min=0, max=2147, step=0.1).classes("w-24")
            b = ui.number("time b", value=1.0, min=0, max=2147, step=0.1).classes("w-24")

            async def apply():
                try:
                    ta, tb = (float(x.value) / 1e3 for x in (a, b))
                    if not (0 <= ta * 1e9 <= values.PWM_MAX_NS and 0 <= tb * 1e9 <= values.PWM_MAX_NS):
                        raise ValueError("PWM times run 0 to 2147 ms")
                except (ValueError, TypeError) as e:
                    return self.bad_input("analog", e)
                await self.act("analog", "pwm_write", idx, ta, tb)
            mark(ui.button("Set", on_click=apply), "pwm-set-%d" % idx).props("dense")

    def adc_csv(self):
        rows = sorted((t, ch, v) for ch, buf in self.s.adc.items() for t, v in buf)
        out = io.StringIO()
        writer = csv.writer(out)
        writer.writerow(["time", "channel", "raw"])
        for t, ch, v in rows:
            writer.writerow(["%.6f" % t, ch, v])
        ui.download.content(out.getvalue(), "adc-%s.csv" % time.strftime("%Y%m%d-%H%M%S"),
                            "text/csv")

    # ---------------------------------------------------------------- I2C

    def i2c_panel(self):
        with ui.row().classes("items-end gap-4"):
            bus = self.instance_select("I2C", "I2C")
            freq = ui.select(["STANDARD", "FAST", "FAST_PLUS", "HIGH", "ULTRA"], value="STANDARD",
                             label="speed").classes("w-36")
            ui.button("Set speed", on_click=lambda: self.act(
                "i2c", "i2c_set_freq", enum("I2CFreq", freq.value), bus.value)).props("outline")
            mark(ui.button("Scan", on_click=lambda: self.i2c_scan(bus.value)), "i2c-scan")
        grid = mark(ui.grid(columns=17).classes("gap-1 font-mono text-sm"), "i2c-grid")
        found_label = mark(ui.label(), "i2c-found")
        shown = {}

        def draw():
            found = self.s.i2c_found
            if shown.get("found") == found:
                return
            shown["found"] = found
            grid.clear()
            with grid:
                ui.label("")
                for c in range(16):
                    ui.label("%x" % c).classes("text-center")
                for base in range(0, 0x80, 16):
                    ui.label("%02x:" % base)
                    for addr in range(base, base + 16):
                        if not 0x08 <= addr <= 0x77 or found is None:
                            ui.label("  " if found is None else "").classes("text-center")
                        elif addr in found:
                            ui.label("%02x" % addr).classes("text-center bg-green-200 rounded")
                        else:
                            ui.label("--").classes("text-center text-grey-5")
            found_label.set_text("" if found is None else "found: " + (
                ", ".join("0x%02x" % a for a in found) or "nothing"))
        self.updaters.append(draw)

        with ui.row().classes("items-end gap-4 mt-4"):
            addr = mark(ui.input("address", value="0x50").classes("w-24"), "i2c-addr")
            data = mark(ui.input("write (hex)", placeholder="00 01").classes("w-56"), "i2c-data")
            n = mark(ui.input("read length", value="4").classes("w-24"), "i2c-len")
            result = mark(ui.label().classes("font-mono"), "i2c-result")

            async def run(kind):
                try:
                    a = parse_number(addr.value, 0, 0x7F, "a 7-bit address 0x00-0x7f")
                    payload = parse_bytes(data.value or "")
                    length = parse_number(n.value or "0", 0, 65535, "a length")
                except ValueError as e:
                    return self.bad_input("i2c", e)
                if kind == "read":
                    got = await self.act("i2c", "i2c_read", a, length, bus.value)
                elif kind == "write":
                    got = await self.act("i2c", "i2c_write", a, payload, bus.value)
                    if got is None and not self.s.panels["i2c"]["error"]:
                        result.set_text("wrote %d bytes" % len(payload))
                    return
                else:
                    got = await self.act("i2c", "i2c_transceive", a, payload, length, bus.value)
                if got is not None:
                    result.set_text(values.hex_bytes(got) or "(no bytes)")
            mark(ui.button("Read", on_click=lambda: run("read")), "i2c-read").props("outline")
            mark(ui.button("Write", on_click=lambda: run("write")), "i2c-write").props("outline")
            mark(ui.button("Write, then read", on_click=lambda: run("transceive")),
                 "i2c-transceive").props("outline")

    async def i2c_scan(self, bus):
        found = await self.act("i2c", "i2c_scan", bus)
        if found is not None:
            self.s.i2c_found = found

    # ---------------------------------------------------------------- SPI

    def spi_panel(self):
        with ui.row().classes("items-end gap-4"):
            bus = self.instance_select("SPI", "SPI")
            mode = ui.select([0, 1, 2, 3], value=0, label="mode").classes("w-20")
            freq = ui.input("clock", value="1M").classes("w-28")
            order = ui.select(["MSB first", "LSB first"], value="MSB first",
                              label="bit order").classes("w-32")

            async def apply():
                try:
                    hz = values.frequency(freq.value)
                except argparse.ArgumentTypeError as e:
                    return self.bad_input("spi", e)
                for call in (("spi_set_mode", mode.value), ("spi_set_freq", hz),
                             ("spi_set_bitorder", order.value == "MSB first")):
                    if await self.act("spi", call[0], call[1], bus.value) is None and \
                            self.s.panels["spi"]["error"]:
                        return
            ui.button("Apply", on_click=apply).props("outline")
        with ui.row().classes("items-end gap-4"):
            data = mark(ui.input("send (hex)", value="9f 00 00 00").classes("w-72"), "spi-data")
            result = mark(ui.label().classes("font-mono"), "spi-result")

            async def transceive():
                try:
                    payload = parse_bytes(data.value or "")
                except ValueError as e:
                    return self.bad_input("spi", e)
                got = await self.act("spi", "spi_transceive", payload, bus.value)
                if got is not None:
                    result.set_text("in: " + (values.hex_bytes(got) or "(no bytes)"))
            mark(ui.button("Transceive", on_click=transceive), "spi-transceive")

    # --------------------------------------------------------------- UART

    def uart_panel(self):
        n = self.count("UART")
        with ui.row().classes("items-end gap-4"):
            port = self.instance_select("UART", "UART", on_change=lambda e: self.s.poll(
                "uart", [e.value]))
            baud = ui.input("baud", value="115200").classes("w-24")
            bits = ui.select([5, 6, 7, 8, 9], value=8, label="bits").classes("w-16")
            parity = ui.select(list(values.PARITY.values()), value="NONE", label="parity"
                               ).classes("w-24")
            stop = ui.select(dict((v, k) for k, v in values.STOP.items()), value="B1",
                             label="stop").classes("w-16")

            async def apply():
                try:
                    rate = parse_number(baud.value, 1, 0x7FFFFFFF, "a baud rate")
                except ValueError as e:
                    return self.bad_input("uart", e)
                await self.act("uart", "uart_set_config", rate, bits.value,
                               enum("UARTParity", parity.value), enum("UARTStop", stop.value),
                               port.value)
            ui.button("Apply", on_click=apply).props("outline")
            as_hex = mark(ui.switch("hex"), "uart-hex")
        if n:
            self.s.poll("uart", [port.value])
        term = mark(ui.log(max_lines=500).classes("w-full h-48 font-mono"), "uart-rx")
        with ui.row().classes("items-end gap-4 w-full"):
            line = mark(ui.input("send", placeholder="text, or hex with the hex switch"
                                 ).classes("w-96"), "uart-send-text")
            crlf = ui.checkbox("add CR LF", value=True)

            async def send():
                try:
                    payload = parse_bytes(line.value or "") if as_hex.value else list(
                        ((line.value or "") + ("\r\n" if crlf.value else "")).encode())
                except ValueError as e:
                    return self.bad_input("uart", e)
                if await self.act("uart", "uart_write", payload, port.value) is None and \
                        not self.s.panels["uart"]["error"]:
                    line.set_value("")
            line.on("keydown.enter", send)
            mark(ui.button("Send", on_click=send), "uart-send")

        def show():
            buf = self.s.uart_rx.get(port.value)
            if buf is None:
                return
            seen = self.uart_seen.get(port.value, 0)
            total = self.s.uart_total.get(port.value, 0)
            new = bytes(buf[-min(total - seen, len(buf)):]) if total > seen else b""
            self.uart_seen[port.value] = total
            if new:
                term.push(values.hex_bytes(new) if as_hex.value else new.decode("utf-8", "replace"))
        self.updaters.append(show)

    # ---------------------------------------------------------------- CAN

    def can_panel(self):
        n = self.count("CAN")
        self.s.poll("can", range(n))
        self.s.poll("can_state", range(n))
        with ui.row().classes("items-end gap-4"):
            ctl = self.instance_select("CAN", "CAN")
            mode = mark(ui.select(["NORMAL", "LOOPBACK", "LISTENONLY"], value="NORMAL",
                                  label="mode").classes("w-36"), "can-mode")
            ui.button("Set mode", on_click=lambda: self.act(
                "can", "can_set_mode", enum("CANMode", mode.value), ctl.value)).props(
                "outline").props('data-test="can-set-mode"')
            rate = ui.input("bit rate", value="500000").classes("w-28")
            drate = ui.input("data bit rate", value="2000000").classes("w-28")

            async def set_rate():
                try:
                    r = parse_number(rate.value, 1, 0x7FFFFFFF, "a bit rate")
                    d = parse_number(drate.value, 1, 0x7FFFFFFF, "a bit rate")
                except ValueError as e:
                    return self.bad_input("can", e)
                await self.act("can", "can_set_rate", r, d, ctl.value)
            ui.button("Set rates", on_click=set_rate).props("outline")
        # One line per controller.
        states = mark(ui.label().classes("font-mono whitespace-pre-line"), "can-state")
        with ui.row().classes("items-end gap-4"):
            count = mark(ui.label().classes("font-bold"), "can-count")
            pause = mark(ui.switch("Pause"), "can-pause")
            ui.button("Clear", on_click=self.s.clear_can).props("outline").props(
                'data-test="can-clear"')
            filt = mark(ui.input("filter ID:MASK", placeholder="123:7FF").classes("w-40"),
                        "can-filter")
            mark(ui.button("Save log", icon="download", on_click=lambda: self.can_log(fmt.value)),
                 "can-save").props("outline")
            fmt = ui.select(["asc", "blf"], value="asc").classes("w-20")
        table = mark(ui.table(rows=[], row_key="n", pagination={"rowsPerPage": 0},
                              pagination_controls=False, columns=[
            {"name": c, "label": c, "field": c, "align": "left"}
            for c in ("time", "ctl", "id", "flags", "len", "data")]).props(
            "dense flat virtual-scroll").classes("w-full h-80"), "can-table")

        def show():
            s = self.s
            count.set_text("frames received: %d" % s.can_count)
            states.set_text("\n".join(
                "CAN %d: %s, tx errors %d, rx errors %d" % (
                    i, CAN_STATES.get(st["state"], "state %d" % st["state"]), st["tx_err"],
                    st["rx_err"]) for i, st in sorted(s.can_state.items())))
            if pause.value or self.tabs.value != "can":
                return
            wanted = None
            if filt.value:
                try:
                    wanted = values.can_filter(filt.value.strip())
                except argparse.ArgumentTypeError:
                    wanted = None
            rows = []
            start = s.can_count - len(s.can_frames)
            for n_, f in zip(range(s.can_count - 1, start - 1, -1), reversed(s.can_frames)):
                if wanted and (f[2] ^ wanted[0]) & wanted[1]:
                    continue
                rows.append(frame_row(n_, f))
                if len(rows) >= CAN_ROWS:
                    break
            table.rows = rows
            table.update()
        self.updaters.append(show)

        ui.label("Send").classes("font-bold mt-4")
        with ui.row().classes("items-end gap-4"):
            ident = mark(ui.input("id (hex)", value="123").classes("w-28"), "can-id")
            data = mark(ui.input("data (hex)", value="01 02 03 04").classes("w-56"), "can-data")
            ext = ui.checkbox("ext")
            fd = ui.checkbox("FD")
            brs = ui.checkbox("BRS")
            remote = ui.checkbox("remote")

            def spec():
                try:
                    i = int(ident.value.strip().removeprefix("0x").removeprefix("0X"), 16)
                except ValueError:
                    raise ValueError("id: expected hex, e.g. 123 or 18DAF110") from None
                if not 0 <= i <= 0x1FFFFFFF:
                    raise ValueError("id: 0 to 1FFFFFFF")
                payload = parse_bytes(data.value or "")
                frame = {"id": i, "data": [] if remote.value else payload, "ext": ext.value,
                         "fd": fd.value, "brs": brs.value, "remote": remote.value,
                         "dlc": min(len(payload), 8) if remote.value else None}
                from ..commands import can_frame
                import types
                can_frame(types.SimpleNamespace(**frame))   # the command's checks, same words
                return frame

            async def send_once():
                try:
                    frame = spec()
                except (ValueError, RuntimeError) as e:
                    return self.bad_input("can", e)
                await self.act("can", "can_write", ("can", frame), ctl.value)
            mark(ui.button("Send", on_click=send_once), "can-send")
            period = mark(ui.input("every (ms)", value="100").classes("w-24"), "can-period")

            def start():
                try:
                    frame = spec()
                    ms = parse_number(period.value, 1, 3600000, "a period in ms")
                except (ValueError, RuntimeError) as e:
                    return self.bad_input("can", e)
                self.s.panels["can"]["error"] = None
                try:
                    self.s.periodic_send("page", frame, ms / 1e3, ctl.value)
                except CallError as e:
                    self.bad_input("can", e)

            def stop():
                try:
                    self.s.periodic_send("page", None, None, 0)
                except CallError as e:
                    self.bad_input("can", e)
            mark(ui.button("Start", on_click=start), "can-periodic-start").props("outline")
            mark(ui.button("Stop", on_click=stop), "can-periodic-stop").props("outline")
            job = mark(ui.label(), "can-periodic")

            def show_job():
                p = self.s.periodic.get("page")
                job.set_text("" if p is None else "%s: %d sent" % (
                    "sending" if p["running"] else "stopped", p["sent"]))
            self.updaters.append(show_job)

    def can_log(self, fmt):
        """The frames kept (the newest CAN_KEEP) as a python-can log file."""
        import tempfile
        try:
            import can
        except ImportError:
            return self.bad_input("can", "saving a log needs python-can: pip install 'vorn[ui]'")
        from ..commands import _log_message
        frames = list(self.s.can_frames)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "trace." + fmt)
            writer = can.Logger(path)
            try:
                for f in frames:
                    writer.on_message_received(_log_message(frame_doc(f)))
            finally:
                writer.stop()
            with open(path, "rb") as fh:
                content = fh.read()
        ui.download.content(content, "vorn-can-%s.%s" % (time.strftime("%Y%m%d-%H%M%S"), fmt))

    # ---------------------------------------------------------------- LIN

    def lin_panel(self):
        with ui.row().classes("items-end gap-4"):
            inst = self.instance_select("LIN", "LIN")
            mode = ui.select(["COMMANDER", "RESPONDER"], value="COMMANDER", label="mode"
                             ).classes("w-36")
            ui.button("Set mode", on_click=lambda: self.act(
                "lin", "lin_set_mode", enum("LINMode", mode.value), inst.value)).props("outline")
            rate = ui.input("bit rate", value="19200").classes("w-24")

            async def set_rate():
                try:
                    r = parse_number(rate.value, 1, 0x7FFFFFFF, "a bit rate")
                except ValueError as e:
                    return self.bad_input("lin", e)
                await self.act("lin", "lin_set_rate", r, inst.value)
            ui.button("Set rate", on_click=set_rate).props("outline")
        with ui.row().classes("items-end gap-4"):
            ident = mark(ui.input("id", value="0x21").classes("w-20"), "lin-id")
            data = mark(ui.input("data (hex)", value="01 02").classes("w-48"), "lin-data")
            checksum = ui.select(["ENHANCED", "CLASSIC"], value="ENHANCED", label="checksum"
                                 ).classes("w-32")
            result = mark(ui.label().classes("font-mono"), "lin-result")

            def frame_id():
                return parse_number(ident.value, 0, 0x3F, "a LIN id 0-63")

            async def send():
                try:
                    frame = {"id": frame_id(), "data": parse_bytes(data.value or ""),
                             "type": checksum.value}
                    if len(frame["data"]) > 8:
                        raise ValueError("a LIN frame carries at most 8 bytes")
                except ValueError as e:
                    return self.bad_input("lin", e)
                if await self.act("lin", "lin_write", ("lin", frame), inst.value) is None and \
                        not self.s.panels["lin"]["error"]:
                    result.set_text("sent")

            async def receive():
                try:
                    i = frame_id()
                except ValueError as e:
                    return self.bad_input("lin", e)
                got = await self.act("lin", "lin_read", i, inst.value)
                if not self.s.panels["lin"]["error"]:
                    result.set_text("no frame" if got is None else "id 0x%02x [%d] %s (%s)" % (
                        got["id"], len(got["data"]), values.hex_bytes(got["data"]), got["type"].lower()))

            async def status():
                got = await self.act("lin", "lin_status", inst.value)
                if got is not None:
                    result.set_text("last frame 0x%02x: %s" % (
                        got["id"], "ok" if got["success"] else "failed"))
            mark(ui.button("Send", on_click=send), "lin-send")
            mark(ui.button("Receive", on_click=receive), "lin-receive").props("outline")
            ui.button("Status", on_click=status).props("outline")


def frame_row(n, f):
    t, idx, ident, ext, fd, brs, rtr, length, data = f
    flags = " ".join(name for name, on in (("EXT", ext), ("FD", fd), ("BRS", brs), ("RTR", rtr))
                     if on)
    return {"n": n, "time": time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % (
                (t % 1) * 1000),
            "ctl": idx, "id": ("%08X" if ext else "%03X") % ident, "flags": flags,
            "len": length, "data": values.hex_bytes(data)}


def frame_doc(f):
    t, idx, ident, ext, fd, brs, rtr, length, data = f
    return {"timestamp": t, "channel": "can%d" % idx, "id": ident, "ext": ext, "fd": fd,
            "brs": brs, "rtr": rtr, "len": length, "data": list(data)}


def setup(session):
    # Building the page waits for nothing, but a loaded machine may take a while.
    @ui.page("/", response_timeout=30)
    def index():
        Page(session).build()
    return app
