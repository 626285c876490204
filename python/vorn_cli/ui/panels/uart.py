"""UART: line settings, a terminal of what the port receives, and a line to send."""
from nicegui import ui

from vorn_bridge import values

from ..session import enum
from ..widgets import Panel, field, mark, number, parse_bytes, read


class UartPanel(Panel):
    name, title = "uart", "UART"

    def build(self):
        with ui.row().classes("items-start gap-4"):
            port = self.instance_select("UART", on_change=lambda e: self.s.poll("uart", [e.value]))
            baud = field("baud", "115200", number(1, 0x7FFFFFFF, "a baud rate")).classes("w-28")
            bits = ui.select([5, 6, 7, 8, 9], value=8, label="bits").classes("w-16")
            parity = ui.select(list(values.PARITY.values()), value="NONE", label="parity"
                               ).classes("w-24")
            stop = ui.select({v: k for k, v in values.STOP.items()}, value="B1",
                             label="stop").classes("w-16")

            async def apply():
                rate = read(baud)
                if rate is not None:
                    await self.act("uart_set_config", rate, bits.value,
                                   enum("UARTParity", parity.value), enum("UARTStop", stop.value),
                                   port.value)
            ui.button("Apply", on_click=apply).props("outline").classes("self-center")
            as_hex = mark(ui.switch("hex"), "uart-hex").classes("self-center")
        if self.count("UART"):
            self.s.poll("uart", [port.value])
        term = mark(ui.log(max_lines=500).classes("w-full h-48 font-mono"), "uart-rx")
        with ui.row().classes("items-start gap-4 w-full"):
            crlf = ui.checkbox("add CR LF", value=True)

            def payload(text):
                if as_hex.value:
                    return parse_bytes(text)
                return list((str(text or "") + ("\r\n" if crlf.value else "")).encode())
            line = field("send", "", payload, "uart-send-text",
                         placeholder="text, or hex with the hex switch").classes("w-96")

            async def send():
                data = read(line)
                if data is None:
                    return
                if await self.act("uart_write", data, port.value) is None and not self.failed():
                    line.set_value("")
            line.on("keydown.enter", send)
            mark(ui.button("Send", on_click=send), "uart-send").classes("self-center")
        seen = {}

        def update():
            buf = self.s.uart_rx.get(port.value)
            if buf is None:
                return
            total = self.s.uart_total.get(port.value, 0)
            before = seen.get(port.value, 0)
            new = bytes(buf[-min(total - before, len(buf)):]) if total > before else b""
            seen[port.value] = total
            if new:
                term.push(values.hex_bytes(new) if as_hex.value else new.decode("utf-8", "replace"))
        self.show(update)
