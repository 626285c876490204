"""What the panels of the page share: the handle tests find elements by, a
panel's status row and instance chooser, and fields that check what is typed
as the command does, keeping a refused value with the reason beside it."""
from nicegui import ui

from vorn_bridge import values

from .session import CallError


def mark(element, name):
    """A stable handle for tests and for the docs' screenshots."""
    return element.props('data-test="%s"' % name)


def parse_bytes(text):
    """Hex as the command takes it: 01 02, 01:02, 0102, 0x01 (commas too)."""
    return values.byte_list(str(text or "").replace(",", " "))


def number(low, high, what, hexa=False):
    """A check for a field holding an integer low..high (80, 0x50, 0b1010000)."""
    convert = values.ranged(low, high, what, hexa)
    return lambda text: convert(str(text if text is not None else "").strip())


def _reason(check, text):
    try:
        check(text)
    except ValueError as e:
        return str(e)
    return None


def field(label, value, check, name=None, **kwargs):
    """A text input whose value `check` reads (ValueError: refused). A refused
    value stays as typed, the reason shown under it."""
    element = ui.input(label, value=value, validation=lambda text: _reason(element.check, text),
                       **kwargs)
    element.check = check
    return mark(element, name) if name else element


def read(element):
    """What `element` holds as its check reads it, or None when refused (the
    field then shows why)."""
    try:
        return element.check(element.value)
    except ValueError:
        element.validate()
        return None


class Panel:
    """One tab of the page. `build` draws it for a connected bridge; what
    changes later is redrawn by the functions given to `show`."""

    name = title = None

    def __init__(self, page):
        self.page = page
        self.s = page.s

    def build(self):
        raise NotImplementedError

    def show(self, update, keep=False):
        """Runs `update` at every refresh; with `keep`, also after the bridge
        changes (the panel's own rows, not its body)."""
        update.keep = keep
        self.page.updaters.append(update)

    def count(self, kind):
        return self.s.info["counts"].get(kind, 0) if self.s.info else 0

    async def act(self, method, *args, note=None):
        """A call from a control: the panel shows it busy, then its error."""
        try:
            result = await self.s.call(self.name, method, *args)
        except CallError as e:
            ui.notify(str(e), type="negative", multi_line=True)
            return None
        if note:
            ui.notify(note, type="positive")
        return result

    def failed(self):
        """Whether the panel's last call failed."""
        return bool(self.s.panels[self.name]["error"])

    def bad_input(self, e):
        self.s.panels[self.name]["error"] = str(e)
        ui.notify(str(e), type="warning")

    def instance_select(self, kind, on_change=None):
        n = max(self.count(kind), 1)
        return ui.select({i: "%s %d" % (kind, i) for i in range(n)}, value=0,
                         on_change=on_change).classes("w-28")

    def status_row(self):
        """Busy spinner and the panel's last error, kept current."""
        panel = self.name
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
        self.show(update, keep=True)
