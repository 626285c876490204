"""The SPI panel's flash section and the I2C panel's EEPROM section of `vorn
ui`: identify, read to a file, write a file, verify, with progress.

The operations run in the bridge's worker (vorn_cli.ui.memory_worker),
which reports progress and keeps the live panels polling between the part's
commands; the page only waits for the answer, so it stays responsive.
"""
import argparse
import time

from nicegui import events, ui

from ..memory import byte_size
from .page import mark as _mark
from .page import parse_number
from .session import CallError

# What a browser may upload to write or compare: the largest part driven.
UPLOAD_LIMIT = 16 << 20
EEPROM_CHOICES = ("24c01", "24c02", "24c04", "24c08", "24c16", "24c32", "24c64", "24c128",
                  "24c256", "24c512", "24c1024")


def _bytes_field(text, what, empty=None):
    text = (text or "").strip()
    if not text:
        return empty
    try:
        return byte_size(text)
    except argparse.ArgumentTypeError:
        raise ValueError("%s: expected a byte count such as 4096, 0x1000 or 64K, not %r"
                         % (what, text)) from None


class _Section:
    """One part's controls in a panel: the fields, the buttons, a progress
    bar fed from the panel's call, and a line for the result."""

    def __init__(self, page, panel, kind, title):
        self.page, self.panel, self.kind = page, panel, kind
        self.name = "flash" if kind == "flash" else "eeprom"
        ui.separator().classes("mt-4")
        ui.label(title).classes("text-subtitle1 font-bold")
        self.fields = ui.row().classes("items-end gap-4")
        self.buttons = ui.row().classes("items-center gap-4")
        with ui.row().classes("items-center gap-4 w-full"):
            self.bar = _mark(ui.linear_progress(value=0, show_value=False).classes("w-96"),
                             self.name + "-progress")
            self.stage = _mark(ui.label().classes("text-sm text-grey-7"), self.name + "-stage")
        self.result = _mark(ui.label().classes("font-mono whitespace-pre-wrap"), self.name + "-result")
        page.updaters.append(self.show_progress)

    def show_progress(self):
        progress = self.page.s.panels[self.panel]["progress"]
        self.bar.set_visibility(progress is not None)
        if progress is None:
            self.stage.set_text("")
            return
        stage, done, total = progress
        self.bar.set_value(done / total if total else 1.0)
        self.stage.set_text("%s %d of %d bytes" % (stage, done, total))

    def controls(self, identify_label, identify, read, on_file):
        """The buttons: identify, read to a file, and the two that take a file."""
        with self.buttons:
            _mark(ui.button(identify_label, on_click=identify).props("outline"), self.name + "-identify")
            _mark(ui.button("Read to a file", icon="download", on_click=read).props("outline"),
                  self.name + "-read")
            self.upload("Write a file", self.name + "-write", on_file("write"))
            self.upload("Verify against a file", self.name + "-verify-file", on_file("verify"))

    def upload(self, label, name, handler):
        async def received(e: events.UploadEventArguments):
            data = await e.file.read()
            e.sender.reset()
            await handler(e.file.name, data)
        def rejected():
            self.page.bad_input(self.panel, "a file to write or compare holds at most %d MiB"
                                % (UPLOAD_LIMIT >> 20))
        return _mark(ui.upload(label=label, auto_upload=True, max_file_size=UPLOAD_LIMIT,
                               on_upload=received, on_rejected=rejected).props("flat bordered").classes("w-60").style("max-height: 56px"),
                     name)

    async def run(self, op, bus, **options):
        """One operation in the worker; its answer, or None after showing why not."""
        self.result.set_text("")
        try:
            return await self.page.s.call(self.panel, "memory", self.kind, op, bus, options)
        except CallError as e:
            ui.notify(str(e), type="negative", multi_line=True)
            self.result.set_text(str(e))
            return None

    def done(self, answer, text):
        rate = answer.get("bytes", 0) / answer["seconds"] if answer.get("seconds") else 0
        self.result.set_text(text + (" in %.2f s (%.1f KiB/s)" % (answer["seconds"], rate / 1024)
                                     if rate else ""))


def flash_section(page, bus):
    """The flash controls under the SPI panel; `bus` is the panel's SPI select."""
    section = _Section(page, "spi", "flash", "SPI flash")
    with section.fields:
        offset = _mark(ui.input("offset", value="0").classes("w-28"), "flash-offset")
        length = _mark(ui.input("length", placeholder="to the end").classes("w-28"), "flash-length")
        verify = _mark(ui.checkbox("verify after writing", value=True), "flash-verify")

    def where():
        return (_bytes_field(offset.value, "offset", 0), _bytes_field(length.value, "length"))

    async def identify():
        about = await section.run("id", bus.value)
        if about is not None:
            section.result.set_text("%s, JEDEC ID %s, %d KiB, erases of %s (from %s)" % (
                about["name"], about["jedec_id"], about["size"] >> 10,
                ", ".join("%d KiB" % (s >> 10) for s in about["erase_sizes"]), about["source"]))

    async def read():
        try:
            at, n = where()
        except ValueError as e:
            return page.bad_input("spi", e)
        answer = await section.run("read", bus.value, offset=at, length=n)
        if answer is not None:
            ui.download.content(answer["data"], "flash-%s-0x%x.bin" % (time.strftime("%Y%m%d-%H%M%S"), at))
            section.done(answer, "read %d bytes from 0x%x" % (answer["bytes"], at))

    def on_file(op):
        async def handler(name, data):
            try:
                at, _ = where()
            except ValueError as e:
                return page.bad_input("spi", e)
            options = {"verify": verify.value} if op == "write" else {}
            answer = await section.run(op, bus.value, offset=at, data=data, **options)
            if answer is None:
                return
            if op == "write":
                section.done(answer, "wrote %s (%d bytes) at 0x%x: %d sectors erased%s" % (
                    name, answer["bytes"], at, answer["sectors_erased"],
                    ", verified" if answer["verified"] else ""))
            else:
                section.done(answer, "%s matches 0x%x..0x%x" % (name, at, at + len(data)))
        return handler

    section.controls("Identify", identify, read, on_file)


def eeprom_section(page, bus):
    """The EEPROM controls under the I2C panel; `bus` is the panel's I2C select."""
    section = _Section(page, "i2c", "eeprom", "I2C EEPROM (24Cxx)")
    with section.fields:
        part = _mark(ui.select(list(EEPROM_CHOICES), value="24c02", label="part").classes("w-28"),
                     "eeprom-part")
        addr = _mark(ui.input("address", value="0x50").classes("w-24"), "eeprom-addr")
        offset = _mark(ui.input("offset", value="0").classes("w-28"), "eeprom-offset")
        length = _mark(ui.input("length", placeholder="to the end").classes("w-28"), "eeprom-length")

    def options():
        return {"part": part.value, "addr": parse_number(addr.value, 0, 0x7F, "a 7-bit address 0x00-0x7f"),
                "offset": _bytes_field(offset.value, "offset", 0)}

    async def check():
        try:
            opts = options()
        except ValueError as e:
            return page.bad_input("i2c", e)
        about = await section.run("id", bus.value, **opts)
        if about is not None:
            section.result.set_text("0x%02x acknowledges: %s, %d bytes, %d-byte pages" % (
                about["addr"], about["name"], about["size"], about["page_size"]))

    async def read():
        try:
            opts = dict(options(), length=_bytes_field(length.value, "length"))
        except ValueError as e:
            return page.bad_input("i2c", e)
        answer = await section.run("read", bus.value, **opts)
        if answer is not None:
            ui.download.content(answer["data"], "eeprom-%s-0x%02x.bin" % (part.value, opts["addr"]))
            section.done(answer, "read %d bytes from 0x%x" % (answer["bytes"], opts["offset"]))

    def on_file(op):
        async def handler(name, data):
            try:
                opts = options()
            except ValueError as e:
                return page.bad_input("i2c", e)
            answer = await section.run(op, bus.value, data=data, **opts)
            if answer is not None:
                section.done(answer, ("wrote %s (%d bytes) at 0x%x%s" % (
                    name, len(data), opts["offset"], ", verified" if answer.get("verified") else "")
                    if op == "write" else "%s matches 0x%x..0x%x" % (
                        name, opts["offset"], opts["offset"] + len(data))))
        return handler

    section.controls("Check", check, read, on_file)
