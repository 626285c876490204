"""The SPI panel's flash section and the I2C panel's EEPROM section of `vorn
ui`: identify, read to a file, write a file, verify, with progress.

The operations run in the bridge's worker (vorn_cli.ui.memory_worker),
which reports progress and keeps the live panels polling between the part's
commands; the page only waits for the answer, so it stays responsive.
"""
import time

from nicegui import events, ui

from vorn_bridge.values import byte_size

from .session import CallError
from .widgets import field, mark, number, read

# What a browser may upload to write or compare: the largest part driven.
UPLOAD_LIMIT = 16 << 20
EEPROM_CHOICES = ("24c01", "24c02", "24c04", "24c08", "24c16", "24c32", "24c64", "24c128",
                  "24c256", "24c512", "24c1024")


def _length(text):
    """A length field: empty for "to the end"."""
    return byte_size(text) if str(text or "").strip() else None


class _Section:
    """One part's controls in a panel: the fields, the buttons, a progress
    bar fed from the panel's call, and a line for the result."""

    def __init__(self, panel, kind, title):
        self.panel, self.kind = panel, kind
        self.name = "flash" if kind == "flash" else "eeprom"
        ui.separator().classes("mt-4")
        ui.label(title).classes("text-subtitle1 font-bold")
        self.fields = ui.row().classes("items-start gap-4")
        self.buttons = ui.row().classes("items-center gap-4")
        with ui.row().classes("items-center gap-4 w-full"):
            self.bar = mark(ui.linear_progress(value=0, show_value=False).classes("w-96"),
                            self.name + "-progress")
            self.stage = mark(ui.label().classes("text-sm text-grey-7"), self.name + "-stage")
        self.result = mark(ui.label().classes("font-mono whitespace-pre-wrap"), self.name + "-result")
        panel.show(lambda: self.show_progress())     # show() marks the function it keeps

    def range_fields(self):
        """offset and length, in the section's row of fields."""
        with self.fields:
            offset = field("offset", "0", byte_size, self.name + "-offset").classes("w-28")
            length = field("length", "", _length, self.name + "-length",
                           placeholder="to the end").classes("w-28")
        return offset, length

    def show_progress(self):
        progress = self.panel.s.panels[self.panel.name]["progress"]
        self.bar.set_visibility(progress is not None)
        if progress is None:
            self.stage.set_text("")
            return
        stage, done, total = progress
        self.bar.set_value(done / total if total else 1.0)
        self.stage.set_text("%s %d of %d bytes" % (stage, done, total))

    def controls(self, identify_label, identify, read_file, on_file):
        """The buttons: identify, read to a file, and the two that take a file."""
        with self.buttons:
            mark(ui.button(identify_label, on_click=identify).props("outline"), self.name + "-identify")
            mark(ui.button("Read to a file", icon="download", on_click=read_file).props("outline"),
                 self.name + "-read")
            self.upload("Write a file", self.name + "-write", on_file("write"))
            self.upload("Verify against a file", self.name + "-verify-file", on_file("verify"))

    def upload(self, label, name, handler):
        async def received(e: events.UploadEventArguments):
            data = await e.file.read()
            e.sender.reset()
            await handler(e.file.name, data)

        def rejected():
            self.panel.bad_input("a file to write or compare holds at most %d MiB" % (UPLOAD_LIMIT >> 20))
        return mark(ui.upload(label=label, auto_upload=True, max_file_size=UPLOAD_LIMIT,
                              on_upload=received, on_rejected=rejected)
                    .props("flat bordered").classes("w-60").style("max-height: 56px"), name)

    async def run(self, op, bus, **options):
        """One operation in the worker; its answer, or None after showing why not."""
        self.result.set_text("")
        try:
            return await self.panel.s.call(self.panel.name, "memory", self.kind, op, bus, options)
        except CallError as e:
            ui.notify(str(e), type="negative", multi_line=True)
            self.result.set_text(str(e))
            return None

    def done(self, answer, text):
        rate = answer.get("bytes", 0) / answer["seconds"] if answer.get("seconds") else 0
        self.result.set_text(text + (" in %.2f s (%.1f KiB/s)" % (answer["seconds"], rate / 1024)
                                     if rate else ""))

    def file_done(self, op, answer, name, data, at, wrote):
        """The result line of a write (`wrote`: what it says) or a verify."""
        if op == "write":
            self.done(answer, "wrote %s (%d bytes) at 0x%x%s%s" % (
                name, len(data), at, wrote, ", verified" if answer.get("verified") else ""))
        else:
            self.done(answer, "%s matches 0x%x..0x%x" % (name, at, at + len(data)))


def flash_section(panel, bus):
    """The flash controls under the SPI panel; `bus` is the panel's SPI select."""
    section = _Section(panel, "flash", "SPI flash")
    offset, length = section.range_fields()
    with section.fields:
        verify = mark(ui.checkbox("verify after writing", value=True), "flash-verify")

    async def identify():
        about = await section.run("id", bus.value)
        if about is not None:
            section.result.set_text("%s, JEDEC ID %s, %d KiB, erases of %s (from %s)" % (
                about["name"], about["jedec_id"], about["size"] >> 10,
                ", ".join("%d KiB" % (s >> 10) for s in about["erase_sizes"]), about["source"]))

    async def read_file():
        at, n = read(offset), read(length)
        if at is None or (n is None and length.value.strip()):
            return
        answer = await section.run("read", bus.value, offset=at, length=n)
        if answer is not None:
            ui.download.content(answer["data"], "flash-%s-0x%x.bin" % (time.strftime("%Y%m%d-%H%M%S"), at))
            section.done(answer, "read %d bytes from 0x%x" % (answer["bytes"], at))

    def on_file(op):
        async def handler(name, data):
            at = read(offset)
            if at is None:
                return
            options = {"verify": verify.value} if op == "write" else {}
            answer = await section.run(op, bus.value, offset=at, data=data, **options)
            if answer is not None:
                section.file_done(op, answer, name, data, at, ": %d sectors erased" % answer.get(
                    "sectors_erased", 0))
        return handler

    section.controls("Identify", identify, read_file, on_file)


def eeprom_section(panel, bus):
    """The EEPROM controls under the I2C panel; `bus` is the panel's I2C select."""
    section = _Section(panel, "eeprom", "I2C EEPROM (24Cxx)")
    with section.fields:
        part = mark(ui.select(list(EEPROM_CHOICES), value="24c02", label="part").classes("w-28"),
                    "eeprom-part")
        addr = field("address", "0x50", number(0, 0x7F, "a 7-bit address", hexa=True),
                     "eeprom-addr").classes("w-24")
    offset, length = section.range_fields()

    def options():
        """The part, its address and the offset, or None when a field refuses."""
        a, at = read(addr), read(offset)
        return None if None in (a, at) else {"part": part.value, "addr": a, "offset": at}

    async def check():
        opts = options()
        about = opts and await section.run("id", bus.value, **opts)
        if about:
            section.result.set_text("0x%02x acknowledges: %s, %d bytes, %d-byte pages" % (
                about["addr"], about["name"], about["size"], about["page_size"]))

    async def read_file():
        opts, n = options(), read(length)
        if opts is None or (n is None and length.value.strip()):
            return
        answer = await section.run("read", bus.value, length=n, **opts)
        if answer is not None:
            ui.download.content(answer["data"], "eeprom-%s-0x%02x.bin" % (part.value, opts["addr"]))
            section.done(answer, "read %d bytes from 0x%x" % (answer["bytes"], opts["offset"]))

    def on_file(op):
        async def handler(name, data):
            opts = options()
            answer = opts and await section.run(op, bus.value, data=data, **opts)
            if answer:
                section.file_done(op, answer, name, data, opts["offset"], "")
        return handler

    section.controls("Check", check, read_file, on_file)
