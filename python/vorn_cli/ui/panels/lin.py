"""LIN: mode and rate, a frame to send or fetch, and the last frame's status."""
from nicegui import ui

from vorn_bridge import values

from ..session import enum
from ..widgets import Panel, field, mark, number, parse_bytes, read


def lin_data(text):
    data = parse_bytes(text)
    if len(data) > 8:
        raise ValueError("a LIN frame carries at most 8 bytes, not %d" % len(data))
    return data


class LinPanel(Panel):
    name, title = "lin", "LIN"

    def build(self):
        with ui.row().classes("items-start gap-4"):
            inst = self.instance_select("LIN")
            mode = ui.select(["COMMANDER", "RESPONDER"], value="COMMANDER", label="mode"
                             ).classes("w-36")
            ui.button("Set mode", on_click=lambda: self.act(
                "lin_set_mode", enum("LINMode", mode.value), inst.value)).props(
                "outline").classes("self-center")
            rate = field("bit rate", "19200", number(1, 0x7FFFFFFF, "a bit rate")).classes("w-24")

            async def set_rate():
                r = read(rate)
                if r is not None:
                    await self.act("lin_set_rate", r, inst.value)
            ui.button("Set rate", on_click=set_rate).props("outline").classes("self-center")
        with ui.row().classes("items-start gap-4"):
            ident = field("id", "0x21", number(0, 0x3F, "a LIN id"), "lin-id").classes("w-24")
            data = field("data (hex)", "01 02", lin_data, "lin-data").classes("w-48")
            checksum = ui.select(["ENHANCED", "CLASSIC"], value="ENHANCED", label="checksum"
                                 ).classes("w-32")
        result = mark(ui.label().classes("font-mono"), "lin-result")

        async def send():
            i, payload = read(ident), read(data)
            if i is None or payload is None:
                return
            frame = {"id": i, "data": payload, "type": checksum.value}
            if await self.act("lin_write", ("lin", frame), inst.value) is None and \
                    not self.failed():
                result.set_text("sent")

        async def receive():
            i = read(ident)
            if i is None:
                return
            got = await self.act("lin_read", i, inst.value)
            if not self.failed():
                result.set_text("no frame" if got is None else "id 0x%02x [%d] %s (%s)" % (
                    got["id"], len(got["data"]), values.hex_bytes(got["data"]),
                    got["type"].lower()))

        async def status():
            got = await self.act("lin_status", inst.value)
            if got is not None:
                result.set_text("last frame 0x%02x: %s" % (got["id"], got["outcome"]))
        with ui.row().classes("gap-4"):
            mark(ui.button("Send", on_click=send), "lin-send")
            mark(ui.button("Receive", on_click=receive), "lin-receive").props("outline")
            mark(ui.button("Status", on_click=status), "lin-status").props("outline")
