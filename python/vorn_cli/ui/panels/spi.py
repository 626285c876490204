"""SPI: mode, clock and bit order, and a transceive in hex."""
from nicegui import ui

from vorn_bridge import values

from ..widgets import Panel, field, mark, parse_bytes, read


class SpiPanel(Panel):
    name, title = "spi", "SPI"

    def build(self):
        with ui.row().classes("items-start gap-4"):
            bus = self.instance_select("SPI")
            mode = ui.select([0, 1, 2, 3], value=0, label="mode").classes("w-20")
            freq = field("clock", "1M", values.frequency).classes("w-28")
            order = ui.select(["MSB first", "LSB first"], value="MSB first",
                              label="bit order").classes("w-32")

            async def apply():
                hz = read(freq)
                if hz is None:
                    return
                for method, value in (("spi_set_mode", mode.value), ("spi_set_freq", hz),
                                      ("spi_set_bitorder", order.value == "MSB first")):
                    if await self.act(method, value, bus.value) is None and self.failed():
                        return
            ui.button("Apply", on_click=apply).props("outline").classes("self-center")
        with ui.row().classes("items-start gap-4"):
            data = field("send (hex)", "9f 00 00 00", parse_bytes, "spi-data").classes("w-72")
            result = mark(ui.label().classes("font-mono self-center"), "spi-result")

            async def transceive():
                payload = read(data)
                if payload is None:
                    return
                got = await self.act("spi_transceive", payload, bus.value)
                if got is not None:
                    result.set_text("in: " + (values.hex_bytes(got) or "(no bytes)"))
            mark(ui.button("Transceive", on_click=transceive), "spi-transceive").classes(
                "self-center")
