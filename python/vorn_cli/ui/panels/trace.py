"""The trace pane: every exchange with the bridge, as VORN_TRACE writes it."""
from nicegui import ui

from ..widgets import mark

ROWS = 200


class TracePane:
    """Below the tabs, on every page; folded until opened."""

    def __init__(self, page):
        self.s = page.s

    def build(self):
        with mark(ui.expansion("Trace", icon="list").classes("w-full"), "trace-pane") as self.pane:
            with ui.row().classes("items-center gap-4"):
                ui.label("Every exchange with the bridge, as VORN_TRACE writes it (newest last)."
                         ).classes("text-sm text-grey-7")
                self.filter = mark(ui.input("only lines with").props("dense").classes("w-48"),
                                   "trace-filter")
                self.polls = mark(ui.checkbox("with polling (live panels)", value=False),
                                  "trace-polls")
            with ui.scroll_area().classes("w-full h-64 border") as self.scroll:
                self.log = mark(ui.label().classes("whitespace-pre font-mono text-xs"), "trace")

    def refresh(self):
        self.pane.set_text("Trace (%d exchanges)" % self.s.exchanges)
        if not self.pane.value:
            return
        wanted = self.filter.value or ""
        lines = list(self.s.trace)
        if self.polls.value:
            # Each line starts with its time of day: merged in order.
            lines = sorted(lines + list(self.s.trace_polls))
        text = "\n".join([line for line in lines if wanted in line][-ROWS:])
        if text != self.log.text:
            self.log.set_text(text)
            self.scroll.scroll_to(percent=1.0)
