"""I2C: the bus's speed, a scan of its addresses, reads and writes."""
from nicegui import ui

from vorn_bridge import values

from ..session import enum
from ..widgets import Panel, field, mark, number, parse_bytes, read

SPEEDS = ["STANDARD", "FAST", "FAST_PLUS", "HIGH", "ULTRA"]


class I2cPanel(Panel):
    name, title = "i2c", "I2C"

    def build(self):
        with ui.row().classes("items-end gap-4"):
            bus = self.instance_select("I2C")
            freq = ui.select(SPEEDS, value="STANDARD", label="speed").classes("w-36")
            ui.button("Set speed", on_click=lambda: self.act(
                "i2c_set_freq", enum("I2CFreq", freq.value), bus.value)).props("outline")
            mark(ui.button("Scan", on_click=lambda: self.scan(bus.value)), "i2c-scan")
        self.grid()
        with ui.row().classes("items-start gap-4 mt-4"):
            addr = field("address", "0x50", number(0, 0x7F, "a 7-bit address", hexa=True),
                         "i2c-addr").classes("w-28")
            data = field("write (hex)", "", parse_bytes, "i2c-data", placeholder="00 01"
                         ).classes("w-56")
            n = field("read length", "4", number(0, 65535, "a length"), "i2c-len").classes("w-28")
            result = mark(ui.label().classes("font-mono self-center"), "i2c-result")

            async def run(kind):
                a, payload, length = read(addr), read(data), read(n)
                if None in (a, payload, length):
                    return
                if kind == "write":
                    if await self.act("i2c_write", a, payload, bus.value) is None and \
                            not self.failed():
                        result.set_text("wrote %d bytes" % len(payload))
                    return
                if kind == "read":
                    got = await self.act("i2c_read", a, length, bus.value)
                else:
                    got = await self.act("i2c_transceive", a, payload, length, bus.value)
                if got is not None:
                    result.set_text(values.hex_bytes(got) or "(no bytes)")
        with ui.row().classes("gap-4"):
            mark(ui.button("Read", on_click=lambda: run("read")), "i2c-read").props("outline")
            mark(ui.button("Write", on_click=lambda: run("write")), "i2c-write").props("outline")
            mark(ui.button("Write, then read", on_click=lambda: run("transceive")),
                 "i2c-transceive").props("outline")

    def grid(self):
        """The addresses 0x08-0x77 as i2cdetect shows them, once scanned."""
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
        self.show(draw)

    async def scan(self, bus):
        found = await self.act("i2c_scan", bus)
        if found is not None:
            self.s.i2c_found = found
