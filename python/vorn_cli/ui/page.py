"""The page of `vorn ui`: a tab per peripheral kind (vorn_cli.ui.panels) and
a trace pane (vorn_cli.ui.panels.trace).

Every tab of the browser that is open builds its own elements, all drawn
from the one Session, and redraws from it a few times a second: several tabs
show the same bridge. A control's handler acts only when its value differs
from the Session's, so a change that another tab made and this one merely
shows is not sent to the bridge twice.
"""
from nicegui import app, ui

from .panels import TABS
from .panels.trace import TracePane
from .widgets import mark

REFRESH = 0.25


class Page:
    """One browser tab's view of the session."""

    def __init__(self, session):
        self.s = session
        self.generation = None
        # What each refresh runs: the panels' own rows (kept), and what a
        # panel's body drew for the bridge connected (dropped with it).
        self.updaters = []
        self.panels = {tab.name: tab(self) for tab in TABS}
        self.trace = TracePane(self)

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
            for panel in self.panels.values():
                ui.tab(panel.name, panel.title).props('data-test="tab-%s"' % panel.name)
        with ui.tab_panels(self.tabs, value="connect").classes("w-full"):
            for panel in self.panels.values():
                with ui.tab_panel(panel.name):
                    if getattr(panel, "always", False):
                        panel.build()
                    else:
                        panel.status_row()
                        self.body(panel.name)
        self.trace.build()
        ui.timer(REFRESH, self.refresh)
        self.refresh()

    @ui.refreshable_method
    def body(self, name):
        if not self.s.connected:
            ui.label("Connect to a bridge first (the Connect tab).").classes("text-grey-7")
            return
        self.panels[name].build()

    def refresh(self):
        generation = (self.s.name, id(self.s.info))
        if generation != self.generation:
            self.generation = generation
            self.updaters = [u for u in self.updaters if getattr(u, "keep", False)]
            self.body.refresh()
        s = self.s
        if s.connected:
            self.head.set_text("%s · %s" % (s.info["serial"], s.name))
        else:
            self.head.set_text("connecting…" if s.connecting else "not connected")
        self.exchanges.set_text("%d exchanges" % s.exchanges)
        for update in self.updaters:
            update()
        self.trace.refresh()


def setup(session):
    # Building the page waits for nothing, but a loaded machine may take a while.
    @ui.page("/", response_timeout=30)
    def index():
        Page(session).build()
    return app
