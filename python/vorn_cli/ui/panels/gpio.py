"""GPIO: each line's direction, pull and output, and the level it reads."""
from nicegui import ui

from ..session import enum
from ..widgets import Panel, mark

DIRECTIONS = ("INPUT", "OUTPUT", "OPEN_DRAIN", "OPEN_SOURCE")
PULLS = ("NONE", "UP", "DOWN", "BOTH")


class GpioPanel(Panel):
    name, title = "gpio", "GPIO"

    def build(self):
        n = self.count("GPIO")
        self.s.poll("gpio", range(n))
        with ui.grid(columns=5).classes("items-center gap-x-6 gap-y-1"):
            for head in ("line", "direction", "pull", "output", "level"):
                ui.label(head).classes("font-bold")
            for idx in range(n):
                self.line(idx)

    def line(self, idx):
        mode = self.s.gpio_modes.setdefault(idx, {"dir": "INPUT", "pull": "NONE", "out": False})
        ui.label("GPIO %d" % idx)
        d = mark(ui.select(list(DIRECTIONS), value=mode["dir"]).classes("w-40"), "gpio-dir-%d" % idx)
        p = mark(ui.select(list(PULLS), value=mode["pull"]).classes("w-28"), "gpio-pull-%d" % idx)
        out = mark(ui.switch(value=mode["out"]), "gpio-out-%d" % idx)
        level = mark(ui.badge("?"), "gpio-level-%d" % idx)
        d.on_value_change(lambda e: self.set_mode(idx, dir=e.value))
        p.on_value_change(lambda e: self.set_mode(idx, pull=e.value))
        out.on_value_change(lambda e: self.write(idx, e.value))

        def update():
            # What another tab set shows here too; the handlers above see it
            # equals the Session's and send nothing.
            for element, value in ((d, mode["dir"]), (p, mode["pull"]), (out, mode["out"])):
                if element.value != value:
                    element.set_value(value)
            out.set_enabled(mode["dir"] != "INPUT")
            v = self.s.gpio.get(idx)
            text = "?" if v is None else ("HIGH" if v else "low")
            if level.text != text:
                level.set_text(text)
                level.props("color=%s" % ("green" if v else "grey"))
        self.show(update)

    async def set_mode(self, idx, **change):
        mode = self.s.gpio_modes[idx]
        if all(mode[k] == v for k, v in change.items()):
            return
        mode.update(change)
        await self.act("gpio_set_mode", idx, enum("GPIODir", mode["dir"]),
                       enum("GPIOPull", mode["pull"]), mode["out"])

    async def write(self, idx, value):
        mode = self.s.gpio_modes[idx]
        if mode["out"] == value:
            return
        mode["out"] = value
        await self.act("gpio_write", idx, value)
