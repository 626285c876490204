"""CAN: mode and rates, the frames received (a table, a log to save), and a
frame to send once or periodically."""
import os
import tempfile
import time

from nicegui import ui

from vorn_bridge import canframes, values

from ..session import CallError, enum
from ..widgets import Panel, field, mark, number, parse_bytes, read

ROWS = 100


def frame_row(n, f):
    t, idx, ident, ext, fd, brs, rtr, length, data = f
    flags = " ".join(name for name, on in (("EXT", ext), ("FD", fd), ("BRS", brs), ("RTR", rtr))
                     if on)
    return {"n": n, "time": time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % (
                (t % 1) * 1000),
            "ctl": idx, "id": ("%08X" if ext else "%03X") % ident, "flags": flags,
            "len": length, "data": values.hex_bytes(data)}


def log_message(f):
    """A received frame as python-can's Message, for its log writers."""
    import can

    t, idx, ident, ext, fd, brs, rtr, length, data = f
    return can.Message(timestamp=t, arbitration_id=ident, is_extended_id=ext,
                       is_remote_frame=rtr, is_fd=fd, bitrate_switch=brs, dlc=length,
                       data=None if rtr else bytes(data), channel="can%d" % idx, is_rx=True)


class CanPanel(Panel):
    name, title = "can", "CAN"

    def build(self):
        n = self.count("CAN")
        self.s.poll("can", range(n))
        self.s.poll("can_state", range(n))
        with ui.row().classes("items-start gap-4"):
            self.ctl = ctl = self.instance_select("CAN")
            mode = mark(ui.select(["NORMAL", "LOOPBACK", "LISTENONLY"], value="NORMAL",
                                  label="mode").classes("w-36"), "can-mode")
            mark(ui.button("Set mode", on_click=lambda: self.act(
                "can_set_mode", enum("CANMode", mode.value), ctl.value)).props("outline"),
                "can-set-mode").classes("self-center")
            rate = field("bit rate", "500000", number(1, 0x7FFFFFFF, "a bit rate")).classes("w-28")
            drate = field("data bit rate", "2000000", number(1, 0x7FFFFFFF, "a bit rate")
                          ).classes("w-28")

            async def set_rate():
                r, d = read(rate), read(drate)
                if r is not None and d is not None:
                    await self.act("can_set_rate", r, d, ctl.value)
            ui.button("Set rates", on_click=set_rate).props("outline").classes("self-center")
        self.received()
        ui.label("Send").classes("font-bold mt-4")
        self.sender()

    def received(self):
        # One line per controller.
        states = mark(ui.label().classes("font-mono whitespace-pre-line"), "can-state")
        with ui.row().classes("items-start gap-4"):
            count = mark(ui.label().classes("font-bold self-center"), "can-count")
            pause = mark(ui.switch("Pause"), "can-pause")
            mark(ui.button("Clear", on_click=self.s.clear_can).props("outline"), "can-clear")
            filt = field("filter ID:MASK", "", lambda t: values.can_filter(t.strip()) if t and
                         t.strip() else None, "can-filter", placeholder="123:7FF").classes("w-40")
            mark(ui.button("Save log", icon="download", on_click=lambda: self.save(fmt.value)),
                 "can-save").props("outline")
            fmt = ui.select(["asc", "blf"], value="asc").classes("w-20")
        table = mark(ui.table(rows=[], row_key="n", pagination={"rowsPerPage": 0},
                              pagination_controls=False, columns=[
            {"name": c, "label": c, "field": c, "align": "left"}
            for c in ("time", "ctl", "id", "flags", "len", "data")]).props(
            "dense flat virtual-scroll").classes("w-full h-80"), "can-table")

        def update():
            s = self.s
            count.set_text("frames received: %d" % s.can_count)
            states.set_text("\n".join(
                "CAN %d: %s, tx errors %d, rx errors %d" % (
                    i, canframes.STATE_NAMES.get(st["state"], "state %d" % st["state"]), st["tx_err"],
                    st["rx_err"]) for i, st in sorted(s.can_state.items())))
            if pause.value or self.page.tabs.value != self.name:
                return
            try:
                wanted = filt.check(filt.value)
            except ValueError:
                wanted = None
            rows = []
            start = s.can_count - len(s.can_frames)
            for n, f in zip(range(s.can_count - 1, start - 1, -1), reversed(s.can_frames)):
                if wanted and (f[2] ^ wanted[0]) & wanted[1]:
                    continue
                rows.append(frame_row(n, f))
                if len(rows) >= ROWS:
                    break
            table.rows = rows
            table.update()
        self.show(update)

    def sender(self):
        with ui.row().classes("items-start gap-4"):
            ident = field("id (hex)", "123", values.can_id, "can-id").classes("w-28")
            data = field("data (hex)", "01 02 03 04", parse_bytes, "can-data").classes("w-56")
            ext = ui.checkbox("ext")
            fd = ui.checkbox("FD")
            brs = ui.checkbox("BRS")
            remote = ui.checkbox("remote")
            period = field("every (ms)", "100", number(1, 3600000, "a period in ms"),
                           "can-period").classes("w-24")

            def spec():
                """The frame to send, or None (a field or the panel says why)."""
                i, payload = read(ident), read(data)
                if i is None or payload is None:
                    return None
                wrong = canframes.problem(len(payload), fd.value, brs.value, remote.value,
                                          canframes.PAGE_WORDS)
                if wrong:
                    self.bad_input(wrong)
                    return None
                return {"id": i, "data": [] if remote.value else payload, "ext": ext.value,
                        "fd": fd.value, "brs": brs.value, "remote": remote.value,
                        "dlc": min(len(payload), 8) if remote.value else None}

            async def send_once():
                frame = spec()
                if frame is not None:
                    await self.act("can_write", ("can", frame), self.ctl.value)

            def start():
                frame, ms = spec(), read(period)
                if frame is None or ms is None:
                    return
                self.s.panels["can"]["error"] = None
                try:
                    self.s.periodic_send("page", frame, ms / 1e3, self.ctl.value)
                except CallError as e:
                    self.bad_input(e)

            def stop():
                try:
                    self.s.periodic_send("page", None, None, 0)
                except CallError as e:
                    self.bad_input(e)
        with ui.row().classes("items-center gap-4"):
            mark(ui.button("Send", on_click=send_once), "can-send")
            mark(ui.button("Start", on_click=start), "can-periodic-start").props("outline")
            mark(ui.button("Stop", on_click=stop), "can-periodic-stop").props("outline")
            job = mark(ui.label(), "can-periodic")

        def show_job():
            p = self.s.periodic.get("page")
            job.set_text("" if p is None else "%s: %d sent" % (
                "sending" if p["running"] else "stopped", p["sent"]))
        self.show(show_job)

    def save(self, fmt):
        """The frames kept (the newest CAN_KEEP) as a python-can log file."""
        try:
            import can
        except ImportError:
            return self.bad_input("saving a log needs python-can: pip install 'vorn[ui]'")
        frames = list(self.s.can_frames)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "trace." + fmt)
            writer = can.Logger(path)
            try:
                for f in frames:
                    writer.on_message_received(log_message(f))
            finally:
                writer.stop()
            with open(path, "rb") as fh:
                content = fh.read()
        ui.download.content(content, "vorn-can-%s.%s" % (time.strftime("%Y%m%d-%H%M%S"), fmt))
