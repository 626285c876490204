"""ADC, DAC and PWM: a live plot of the ADC channels, the DAC outputs within
their converter's range, and the PWM outputs' two times."""
import csv
import io
import time

from nicegui import ui

from vorn_bridge import values

from ..widgets import Panel, field, mark, number, read

# The plot shows the newest readings within this many seconds.
WINDOWS = (5, 10, 30, 60)
# The bridge does not say its DAC's resolution: the page asks, 12 bits at first.
DAC_BITS = (8, 10, 12, 14, 16)


def pwm_ms(text):
    """A PWM time in the field's unit, ms, unless a unit is written (20us);
    seconds, as the command reads it."""
    text = str(text or "").strip()
    return values.pwm_time(text if text[-1:].isalpha() else text + "ms")


class AnalogPanel(Panel):
    name, title = "analog", "ADC · DAC · PWM"

    def build(self):
        self.plot()
        with ui.row().classes("gap-8 items-start mt-4"):
            with ui.column():
                with ui.row().classes("items-center"):
                    ui.label("DAC").classes("font-bold")
                    bits = mark(ui.select({b: "%d bits" % b for b in DAC_BITS},
                                          value=self.s.dac_values.setdefault("bits", 12)
                                          ).props("dense").classes("w-24"), "dac-bits")
                rows = [self.dac_row(idx) for idx in range(self.count("DAC"))]

                def resolution(e):
                    self.s.dac_values["bits"] = e.value
                    for row in rows:
                        row(e.value)
                bits.on_value_change(resolution)
            with ui.column():
                ui.label("PWM (times in ms, or with a unit: 20us)").classes("font-bold")
                for idx in range(self.count("PWM")):
                    self.pwm_row(idx)

    # -- ADC

    def plot(self):
        n_adc = self.count("ADC")
        shown = self.s.polls.get("adc", [0] if n_adc else [])
        self.s.poll("adc", shown)
        with ui.row().classes("items-center gap-4"):
            ui.label("ADC channels")
            boxes = {}
            for ch in range(n_adc):
                boxes[ch] = mark(ui.checkbox("ADC %d" % ch, value=ch in shown), "adc-on-%d" % ch)
                boxes[ch].on_value_change(lambda e: self.s.poll(
                    "adc", [c for c, b in boxes.items() if b.value]))
            pause = mark(ui.switch("Pause"), "adc-pause")
            window = mark(ui.select({w: "last %d s" % w for w in WINDOWS}, value=WINDOWS[-1]
                                    ).props("dense").classes("w-28"), "adc-window")
            mark(ui.button("CSV", icon="download", on_click=self.csv), "adc-csv").props("outline")
        chart = mark(ui.echart({
            "animation": False,
            "legend": {"top": 0},
            "tooltip": {"trigger": "axis"},
            "xAxis": {"type": "value", "name": "s", "scale": True},
            "yAxis": {"type": "value", "scale": True, "name": "raw"},
            "series": [],
        }).classes("w-full h-72"), "adc-chart")
        with ui.row().classes("gap-6"):
            labels = {ch: mark(ui.label(), "adc-value-%d" % ch) for ch in range(n_adc)}

        def draw():
            for ch, label in labels.items():
                buf = self.s.adc.get(ch)
                label.set_text("ADC %d: %s" % (ch, buf[-1][1] if buf else "–"))
            if pause.value or self.page.tabs.value != self.name:
                return
            now = time.time()
            # Only the readings in the window: the y axis (scaled to the data)
            # then follows them, and a spike that has left stretches it no more.
            chart.options["series"] = [
                {"name": "ADC %d" % ch, "type": "line", "showSymbol": False,
                 "data": [[round(t - now, 2), v] for t, v in self.s.adc.get(ch, ())
                          if now - t <= window.value]}
                for ch in sorted(c for c, b in boxes.items() if b.value)]
            chart.options["xAxis"].update(min=-window.value, max=0)
            chart.update()
        self.show(draw)

    def csv(self):
        rows = sorted((t, ch, v) for ch, buf in self.s.adc.items() for t, v in buf)
        out = io.StringIO()
        writer = csv.writer(out)
        writer.writerow(["time", "channel", "raw"])
        for t, ch, v in rows:
            writer.writerow(["%.6f" % t, ch, v])
        ui.download.content(out.getvalue(), "adc-%s.csv" % time.strftime("%Y%m%d-%H%M%S"),
                            "text/csv")

    # -- DAC

    def dac_row(self, idx):
        """Draws DAC idx's controls; returns what sets its range in bits."""
        shown, key = self.s.dac_values, "dac%d" % idx
        shown.setdefault(key, 0)
        top = (1 << shown["bits"]) - 1
        with ui.row().classes("items-center"):
            ui.label("DAC %d" % idx).classes("w-14")
            value = field("value", str(shown[key]), number(0, top, "a DAC value"),
                          "dac-value-%d" % idx).classes("w-36")
            slider = mark(ui.slider(min=0, max=top, value=min(shown[key], top)).classes("w-48"),
                          "dac-slider-%d" % idx)
            last = {"value": shown[key]}

            def update():
                # Only a value set since (here or in another tab) replaces
                # what is being typed.
                if shown[key] != last["value"]:
                    last["value"] = shown[key]
                    value.set_value(str(shown[key]))
                    slider.set_value(shown[key])
            self.show(update)
            value.on("keydown.enter", lambda: self.dac_set(idx, read(value)))
            slider.on("change", lambda: self.dac_set(idx, slider.value))
            mark(ui.button("Set", on_click=lambda: self.dac_set(idx, read(value))),
                 "dac-set-%d" % idx).props("dense")

        def resolution(bits):
            top = (1 << bits) - 1
            value.check = number(0, top, "a DAC value")
            value.validate()
            slider.props("max=%d" % top)
        return resolution

    async def dac_set(self, idx, value):
        if value is None:
            return
        self.s.dac_values["dac%d" % idx] = value
        await self.act("dac_write", idx, value)

    # -- PWM

    def pwm_row(self, idx):
        with ui.row().classes("items-center"):
            ui.label("PWM %d" % idx).classes("w-14")
            a = field("time a", "1", pwm_ms, "pwm-a-%d" % idx).classes("w-28")
            b = field("time b", "1", pwm_ms, "pwm-b-%d" % idx).classes("w-28")

            async def apply():
                ta, tb = read(a), read(b)
                if ta is not None and tb is not None:
                    await self.act("pwm_write", idx, ta, tb)
            mark(ui.button("Set", on_click=apply), "pwm-set-%d" % idx).props("dense")
