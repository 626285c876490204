"""CAN: mode and rates; the frames seen as a trace and as a row per
identifier, named and decoded with the CAN databases loaded; the bus load;
a plot of chosen signals; a transmit list; a continuous log to a file."""
import os
import time

from nicegui import ui

from vorn_bridge import candb, canframes, values

from .. import canview
from ..canbus import MODES
from ..session import CallError, enum
from ..widgets import Panel, field, mark, number, parse_bytes, read

# Trace rows on screen at once; older ones are a page back.
ROWS = 200
# Rows of the per-id view on screen: a bus of random identifiers has thousands.
ID_ROWS = 300
# The signal plot shows the newest values within this many seconds.
WINDOWS = (5, 10, 30, 60)


def frame_row(n, f, name=""):
    t, idx, ident, ext, fd, brs, rtr, length, data, tx = f
    flags = " ".join(word for word, on in (("EXT", ext), ("FD", fd), ("BRS", brs), ("RTR", rtr))
                     if on)
    return {"n": n, "time": time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % (
                (t % 1) * 1000),
            "ctl": idx, "dir": "Tx" if tx else "Rx", "id": canframes.id_text(ident, ext),
            "name": name, "flags": flags, "len": length, "data": values.hex_bytes(data),
            "signals": []}


def signal_lines(decoded):
    """A decoded frame as the lines its expanded row shows."""
    if decoded.error is not None:
        return ["not decoded: " + decoded.error]
    return decoded.lines()


def filter_check(text):
    """The filter field: empty for every frame, else ID:MASK."""
    text = str(text or "").strip()
    return values.can_filter(text) if text else None


def load_text(load, idx):
    """Controller idx's bus load, and the bit rates it was worked out with."""
    rates = "%g and %g kbit/s" % tuple(r / 1e3 for r in load.rates(idx))
    if load.assumed(idx):
        rates = "rates not set here: %s assumed" % rates
    return "bus load %.1f %% (%s)" % (100.0 * load.load(idx), rates)


UNACKED = ("CAN %d: the frames it sends are not acknowledged (tx errors rising, nothing "
           "received): no other node is on its bus. Choose LOOPBACK mode to try it alone, or wire "
           "a second controller to it and set that one to NORMAL.")


class CanPanel(Panel):
    name, title = "can", "CAN"

    def build(self):
        n = self.count("CAN")
        self.s.poll("can", range(n))
        self.s.poll("can_state", range(n))
        self.settings()
        self.status()
        self.databases()
        with ui.row().classes("w-full gap-4 items-start no-wrap"):
            with ui.column().classes("min-w-0").style("width: 46%"):
                self.trace()
            with ui.column().classes("min-w-0").style("width: 54%"):
                self.by_id()
        self.plot()
        ui.label("Send").classes("font-bold mt-4")
        self.sender()
        self.transmit_list()
        ui.label("Log to a file").classes("font-bold mt-4")
        self.logger()

    # -- mode, rates, state

    def settings(self):
        with ui.row().classes("items-start gap-4"):
            self.ctl = ctl = mark(self.instance_select("CAN"), "can-ctl")
            modes = self.s.can.modes
            mode = mark(ui.select(list(MODES), value=modes.get(ctl.value), label="mode").props(
                'hint="as this page set it"').classes("w-36"), "can-mode")
            shown = {"ctl": ctl.value, "mode": modes.get(ctl.value)}

            def follow():
                # The mode another tab set, or this controller's: shown unless
                # the list is being changed here.
                now = modes.get(ctl.value)
                if (ctl.value, now) != (shown["ctl"], shown["mode"]):
                    shown.update(ctl=ctl.value, mode=now)
                    mode.set_value(now)
            self.show(follow)

            async def set_mode():
                if mode.value is None:
                    return self.bad_input("choose a mode first")
                await self.act("can_set_mode", enum("CANMode", mode.value), ctl.value)
            mark(ui.button("Set mode", on_click=set_mode).props("outline"),
                 "can-set-mode").classes("self-center")
            rate = field("bit rate", "500000", number(1, 0x7FFFFFFF, "a bit rate"),
                         "can-rate").classes("w-28")
            drate = field("data bit rate", "2000000", number(1, 0x7FFFFFFF, "a bit rate"),
                          "can-data-rate").classes("w-28")

            async def set_rate():
                r, d = read(rate), read(drate)
                if r is not None and d is not None:
                    await self.act("can_set_rate", r, d, ctl.value)
            mark(ui.button("Set rates", on_click=set_rate).props("outline"),
                 "can-set-rates").classes("self-center")

    def status(self):
        # One line per controller, and what a controller's counts mean.
        states = mark(ui.label().classes("font-mono whitespace-pre-line"), "can-state")
        hint = mark(ui.label().classes("text-warning whitespace-pre-line"), "can-hint")

        def update():
            s = self.s
            states.set_text("\n".join(
                "CAN %d: %s, tx errors %d, rx errors %d; %s" % (
                    i, canframes.STATE_NAMES.get(st["state"], "state %d" % st["state"]),
                    st["tx_err"], st["rx_err"], load_text(s.can.load, i))
                for i, st in sorted(s.can.state.items())))
            text = "\n".join(UNACKED % i for i, on in sorted(s.can.unacked.items()) if on)
            hint.set_text(text)
            hint.set_visibility(bool(text))
        self.show(update)

    # -- databases

    def databases(self):
        can = self.s.can
        with ui.row().classes("items-center gap-4"):
            files = mark(ui.label(), "can-dbc-files")
            # The uploader itself stays hidden: a button opens its file picker.
            upload = mark(ui.upload(auto_upload=True, on_upload=self.uploaded,
                                    max_file_size=32 << 20).props(
                'accept=".dbc,.kcd,.sym,.arxml"').classes("hidden"), "can-dbc-upload")
            mark(ui.button("Load a database…", icon="upload_file",
                           on_click=lambda: upload.run_method("pickFiles")).props("outline dense"),
                 "can-dbc-load")
            self.upload = upload

        def update():
            if can.dbc.files:
                files.set_text("databases: %s (%d messages); frames decoded %d, not decoded %d" % (
                    ", ".join(os.path.basename(f) for f in can.dbc.files), len(can.dbc.messages),
                    can.decoded, can.undecoded))
            else:
                files.set_text("no CAN database loaded: frames show as identifiers and bytes")
        self.show(update)

    async def uploaded(self, e):
        try:
            self.s.can.load_upload(e.file.name, await e.file.read())
        except candb.DatabaseError as err:
            self.bad_input(err)
            return
        finally:
            self.upload.reset()
        self.s.panels[self.name]["error"] = None

    # -- the trace

    def trace(self):
        can = self.s.can
        view = {"before": None, "rows": []}
        with ui.row().classes("items-center gap-3"):
            count = mark(ui.label().classes("font-bold"), "can-count")
            pause = mark(ui.switch("Pause"), "can-pause")
            mark(ui.button("Clear", on_click=can.clear).props("outline dense"), "can-clear")
            filt = field("filter ID:MASK", "", filter_check, "can-filter",
                         placeholder="123:7FF").props("dense").classes("w-40")
        with ui.row().classes("items-center gap-2"):
            def older():
                rows = view["rows"]
                if rows:
                    view["before"] = rows[-1]["n"]
                    pause.set_value(True)

            def newer():
                rows = view["rows"]
                if rows and view["before"] is not None:
                    end = can.oldest_after(ROWS, wanted(), rows[0]["n"])
                    view["before"] = end
                    if end is None:
                        pause.set_value(False)

            def newest():
                view["before"] = None
                pause.set_value(False)
            mark(ui.button("Older", icon="chevron_left", on_click=older).props("dense flat"),
                 "can-older")
            mark(ui.button("Newer", icon="chevron_right", on_click=newer).props("dense flat"),
                 "can-newer")
            mark(ui.button("Newest", icon="last_page", on_click=newest).props("dense flat"),
                 "can-newest")
            where = mark(ui.label().classes("text-sm text-grey-8"), "can-where")
        refused = mark(ui.label().classes("text-negative"), "can-filter-refused")
        columns = [{"name": c, "label": c, "field": c, "align": "left"}
                   for c in ("time", "ctl", "dir", "id", "name", "flags", "len", "data")]
        # 64 bytes of CAN FD wrap rather than widen the table.
        columns[-1]["style"] = "white-space: normal; min-width: 12em"
        table = mark(ui.table(rows=[], columns=columns, row_key="n", pagination={"rowsPerPage": 0})
                     .props("dense flat hide-bottom").classes("w-full h-96"), "can-table")
        table.add_slot("header", r'''
            <q-tr :props="props"><q-th auto-width />
              <q-th v-for="col in props.cols" :key="col.name" :props="props">{{ col.label }}</q-th>
            </q-tr>''')
        table.add_slot("body", r'''
            <q-tr :props="props">
              <q-td auto-width>
                <q-btn v-if="props.row.signals.length" size="xs" flat round dense
                  data-test="can-row-expand" @click="props.expand = !props.expand"
                  :icon="props.expand ? 'expand_less' : 'expand_more'" />
              </q-td>
              <q-td v-for="col in props.cols" :key="col.name" :props="props">{{ col.value }}</q-td>
            </q-tr>
            <q-tr v-if="props.expand" :props="props">
              <q-td colspan="100%">
                <div data-test="can-row-signals" class="font-mono text-xs pl-8">
                  <div v-for="line in props.row.signals" :key="line">{{ line }}</div>
                </div>
              </q-td>
            </q-tr>''')
        self.filter = filt

        def wanted():
            """What the filter lets through (None: everything); raises
            ValueError for a filter it cannot read."""
            spec = filt.check(filt.value)
            if spec is None:
                return None
            ident, mask = spec
            return lambda f: not (f[2] ^ ident) & mask

        def update():
            count.set_text("frames received: %d, sent: %d" % (can.received, can.sent))
            try:
                accept = wanted()
                refused.set_visibility(False)
            except ValueError as e:
                # Showing every frame would look as if the filter took.
                refused.set_text("filter not used: %s; no frame is shown until it reads" % e)
                refused.set_visibility(True)
                if table.rows:
                    table.rows = view["rows"] = []
                    table.update()
                return
            where.set_text("%s; %d frames kept" % (
                "newest" if view["before"] is None else "from frame %d back" % view["before"],
                len(can.frames)))
            # Live: redrawn when frames came; paused or scrolled back: when
            # moved or filtered anew.
            live = not pause.value and view["before"] is None
            shown = (view["before"], filt.value, can.total if live else None)
            if self.page.tabs.value != self.name or view.get("shown") == shown:
                return
            view["shown"] = shown
            # Rows already on screen are kept, not decoded again: live, only
            # the frames since the last redraw are new.
            built = view.get("built", {}) if view.get("files") == len(can.dbc.files) else {}
            pairs = can.newest(ROWS, accept, view["before"])
            rows = [built[n][1] if n in built and built[n][0] is f else self._row(n, f)
                    for n, f in pairs]
            view["built"] = {n: (f, row) for (n, f), row in zip(pairs, rows)}
            view["files"] = len(can.dbc.files)
            view["rows"] = rows
            table.rows = rows
            table.update()
        self.show(update)

    def _row(self, n, f):
        dbc = self.s.can.dbc
        row = frame_row(n, f, self.s.can.name_of(f[2], f[3]) if dbc.files else "")
        if row["name"] and not f[6]:
            decoded = dbc.decode(f[2], f[3], f[8])
            if decoded is not None:
                row["signals"] = signal_lines(decoded)
        return row

    # -- a row per identifier

    def by_id(self):
        can = self.s.can
        with ui.row().classes("items-center gap-3"):
            ui.label("By identifier").classes("font-bold")
            ui.label("changed bytes highlighted; cycle times over the last 50 frames").classes(
                "text-sm text-grey-8")
        columns = [{"name": c, "label": label, "field": c, "align": "left"} for c, label in (
            ("ctl", "ctl"), ("dir", "dir"), ("id", "id"), ("name", "name"), ("count", "count"),
            ("data", "data"), ("cycle", "cycle ms (min–max)"), ("rate", "/s"))]
        table = mark(ui.table(rows=[], columns=columns, row_key="key", pagination={
            "rowsPerPage": 0}).props("dense flat hide-bottom").classes("w-full h-96"), "can-ids")
        table.add_slot("body-cell-data", r'''
            <q-td :props="props" class="font-mono" style="white-space: normal; min-width: 13em">
              <span v-for="(b, i) in props.row.bytes" :key="i"
                :class="'mr-1 ' + (props.row.changed[i] ? 'bg-amber-300 font-bold' : '')">{{ b }}</span>
            </q-td>''')

        more = mark(ui.label().classes("text-sm text-grey-8"), "can-ids-more")

        def update():
            if self.page.tabs.value != self.name:
                return
            try:
                spec = self.filter.check(self.filter.value)
            except ValueError:
                rows = []                   # the trace says why
            else:
                accept = None if spec is None else (
                    lambda ident: not (ident ^ spec[0]) & spec[1])
                rows = can.ids.rows(name_of=can.name_of if can.dbc.files else None,
                                    accept=accept, limit=ID_ROWS)
                for row in rows:
                    if row["cycle"]:
                        row["cycle"] += " (%s–%s)" % (row["cycle_min"], row["cycle_max"])
            more.set_text("the first %d rows of %d: a filter narrows them" % (ID_ROWS, len(can.ids))
                          if len(rows) >= ID_ROWS else "")
            table.rows = rows
            table.update()
        self.show(update)

    # -- signals

    def plot(self):
        can = self.s.can
        section = ui.column().classes("w-full")
        with section, ui.row().classes("items-center gap-4 mt-4"):
            ui.label("Signals").classes("font-bold")
            chosen = mark(ui.select([], multiple=True, value=[],
                                    label="signals to plot", with_input=True).props(
                "use-chips dense").classes("min-w-96"), "can-signals")
            chosen.on_value_change(lambda e: can.signals.choose(e.value or []))
            pause = mark(ui.switch("Pause"), "can-signals-pause")
            window = mark(ui.select({w: "last %d s" % w for w in WINDOWS}, value=10).props(
                "dense").classes("w-28"), "can-signals-window")

            def csv():
                ui.download.content(can.signals.csv(window.value, time.time()),
                                    "signals-%s.csv" % time.strftime("%Y%m%d-%H%M%S"), "text/csv")
            mark(ui.button("CSV", icon="download", on_click=csv).props("outline"),
                 "can-signals-csv")
        with section:
            chart = mark(ui.echart({
                "animation": False, "legend": {"top": 0}, "tooltip": {"trigger": "axis"},
                "xAxis": {"type": "value", "name": "s", "scale": True},
                "yAxis": {"type": "value", "scale": True}, "series": [],
            }).classes("w-full h-72"), "can-signals-chart")
        known = {"files": None}

        def draw():
            # A database loaded (in any tab) brings its signals to the list.
            if known["files"] != len(can.dbc.files):
                known["files"] = len(can.dbc.files)
                chosen.set_options(can.signal_names(), value=sorted(can.signals.chosen))
                section.set_visibility(bool(can.dbc.files))
            if pause.value or self.page.tabs.value != self.name:
                return
            chart.set_visibility(bool(can.signals.chosen))
            series = can.signals.series(window.value, time.time())
            chart.options["series"] = [
                {"name": name, "type": "line", "showSymbol": False, "data": points}
                for name, points in sorted(series.items())]
            chart.options["xAxis"].update(min=-window.value, max=0)
            chart.update()
        self.show(draw)

    # -- sending

    def sender(self):
        can = self.s.can
        with ui.row().classes("items-start gap-4"):
            message = mark(ui.select(["(bytes)"] + can.message_names(), value="(bytes)",
                                     label="message").classes("w-48"), "can-message")
            known = {"files": None}

            def follow():
                if known["files"] != len(can.dbc.files):
                    known["files"] = len(can.dbc.files)
                    message.set_options(["(bytes)"] + can.message_names(), value=message.value)
                    message.set_visibility(bool(can.dbc.files))
            self.show(follow)
            sigs = field("signals NAME=VALUE …", "", str, "can-signal-values").classes("w-72")
            sigs.set_visibility(False)
            ident = field("id (hex)", "123", values.can_id, "can-id").classes("w-28")
            data = field("data (hex)", "01 02 03 04", parse_bytes, "can-data").classes("w-56")
            ext = mark(ui.checkbox("ext"), "can-ext")
            fd = mark(ui.checkbox("FD"), "can-fd")
            brs = mark(ui.checkbox("BRS"), "can-brs")
            remote = mark(ui.checkbox("remote"), "can-remote")

            def by_message(e):
                named = e.value != "(bytes)"
                sigs.set_visibility(named)
                # The database says the rest; BRS is the bus's choice.
                for element in (ident, data, ext, fd, remote):
                    element.set_visibility(not named)
            message.on_value_change(by_message)

        def spec():
            """(frame, label) to send, or None (a field or the panel says why)."""
            if message.value != "(bytes)":
                return self._encoded(message.value, sigs.value, brs.value)
            i, payload = read(ident), read(data)
            if i is None or payload is None:
                return None
            wrong = canframes.problem(len(payload), fd.value, brs.value, remote.value,
                                      canframes.PAGE_WORDS)
            if wrong:
                self.bad_input(wrong)
                return None
            frame = {"id": i, "data": [] if remote.value else payload, "ext": ext.value,
                     "fd": fd.value, "brs": brs.value, "remote": remote.value,
                     "dlc": min(len(payload), 8) if remote.value else None}
            return frame, canframes.id_text(i, frame["ext"] or i > 0x7FF)

        async def send_once():
            got = spec()
            if got is not None:
                await self.act("can_write", ("can", got[0]), self.ctl.value)

        with ui.row().classes("items-start gap-4"):
            mark(ui.button("Send", on_click=send_once), "can-send").classes("self-center")
            period = field("every (ms)", "100", number(1, 3600000, "a period in ms"),
                           "can-period").classes("w-24")
            counter = field("counter: byte or signal", "", str, "can-counter",
                            placeholder="none").classes("w-48")

            def add():
                got, ms = spec(), read(period)
                if got is None or ms is None:
                    return
                frame, label = got
                try:
                    frame = dict(frame, counter=self._counter(counter.value, frame, message.value))
                except ValueError as e:
                    return self.bad_input(e)
                self.s.panels[self.name]["error"] = None
                can.add_entry(self.ctl.value, frame, ms / 1e3, label)
            mark(ui.button("Add to transmit list", icon="playlist_add", on_click=add).props(
                "outline"), "can-add").classes("self-center")

    def _encoded(self, name, text, brs=False):
        """The frame of database message `name` with the signal values typed."""
        given = {}
        for word in str(text or "").split():
            signal, sep, value = word.partition("=")
            if not sep or not signal:
                self.bad_input("signal values are NAME=VALUE, e.g. EngineSpeed=1250, not %r" % word)
                return None
            given[signal] = value
        try:
            msg, data = self.s.can.dbc.encode(name, given)
        except candb.SignalError as e:
            self.bad_input(e)
            return None
        if brs and not msg.is_fd:
            self.bad_input("BRS needs FD: %s is a classic CAN message" % name)
            return None
        frame = {"id": msg.frame_id, "data": list(data), "ext": bool(msg.is_extended_frame),
                 "fd": bool(msg.is_fd), "brs": brs, "remote": False, "dlc": None,
                 "values": given}
        return frame, "%s (%X)" % (name, msg.frame_id)

    def _counter(self, text, frame, message):
        """The worker's counter for a transmit entry: None, a byte or a signal;
        ValueError, as the worker would say it, for one that cannot count."""
        text = str(text or "").strip()
        if not text or text == "none":
            return None
        if text.isdigit():
            counter = {"byte": int(text)}
        elif message == "(bytes)":
            raise ValueError("a counter is a byte's index (0 is the first), or a signal of the "
                             "message chosen")
        else:
            counter = {"signal": text, "message": message, "values": frame.get("values", {}),
                       "databases": list(self.s.can.dbc.files)}
        canview.Counter(counter, frame)
        return counter

    def transmit_list(self):
        can = self.s.can
        box = mark(ui.column().classes("gap-1"), "can-transmit")
        shown = {"keys": None}

        def act(key, run):
            try:
                self.s.transmit(key, run)
            except CallError as e:
                self.bad_input(e)

        def remove(key):
            if can.transmit[key]["running"]:
                act(key, False)
            can.transmit.pop(key, None)

        def draw():
            box.clear()
            with box:
                for key, entry in can.transmit.items():
                    counter = entry["spec"].get("counter") or {}
                    what = ("counter byte %d" % counter["byte"] if "byte" in counter else
                            "counter %s" % counter["signal"] if counter else "")
                    with ui.row().classes("items-center gap-3"):
                        ui.label("CAN %d · %s · every %g ms %s" % (
                            entry["idx"], entry["label"], entry["period"] * 1e3, what)).classes(
                            "font-mono")
                        mark(ui.button("Start", on_click=lambda k=key: act(k, True)).props(
                            "dense outline"), "can-tx-start-" + key)
                        mark(ui.button("Stop", on_click=lambda k=key: act(k, False)).props(
                            "dense outline"), "can-tx-stop-" + key)
                        mark(ui.button(icon="delete", on_click=lambda k=key: remove(k)).props(
                            "dense flat"), "can-tx-remove-" + key)
                        entry_label = mark(ui.label(), "can-tx-" + key)
                        entry_label.key = key
                        labels.append(entry_label)

        labels = []

        def update():
            keys = tuple(can.transmit)
            if keys != shown["keys"]:
                shown["keys"] = keys
                labels.clear()
                draw()
            for label in labels:
                entry = can.transmit.get(label.key)
                if entry is not None:
                    label.set_text("%s: %d sent" % ("sending" if entry["running"] else "stopped",
                                                    entry["sent"]))
        self.show(update)

    # -- the log

    def logger(self):
        can = self.s.can
        with ui.row().classes("items-start gap-4"):
            name = field("file name (.asc, .blf, .log, .csv)", "", str, "can-log-name",
                         placeholder="vorn-can.asc").classes("w-72")

            def start():
                chosen = str(name.value or "").strip() or "vorn-can-%s.asc" % time.strftime(
                    "%Y%m%d-%H%M%S")
                try:
                    can.start_log(chosen)
                except (ValueError, OSError) as e:
                    return self.bad_input(e)
                self.s.panels[self.name]["error"] = None
            mark(ui.button("Start log", icon="fiber_manual_record", on_click=start),
                 "can-log-start").classes("self-center")
            mark(ui.button("Stop log", icon="stop", on_click=can.stop_log).props("outline"),
                 "can-log-stop").classes("self-center")
            mark(ui.button("Save the frames kept", icon="download",
                           on_click=lambda: self.save(fmt.value)).props("outline"),
                 "can-save").classes("self-center")
            fmt = ui.select([suffix[1:] for suffix in canview.LOG_FORMATS], value="asc").classes(
                "w-20")
        with ui.row().classes("items-center gap-4"):
            status = mark(ui.label().classes("font-mono"), "can-log")
            # A finished log, for a page opened from another machine.
            fetch = mark(ui.button("Download", icon="download", on_click=lambda: ui.download.file(
                can.log.status()["path"])).props("dense flat"), "can-log-download")
        ui.label("Logs are written in %s" % can.log_dir).classes("text-sm text-grey-8")

        def update():
            st = can.log.status()
            fetch.set_visibility(bool(st["path"]) and not st["running"])
            if not st["path"]:
                status.set_text("not logging")
                return
            status.set_text("%s %s: %d frames, %s bytes%s" % (
                "logging to" if st["running"] else "logged to", st["path"], st["frames"],
                format(st["size"], ","), "; " + st["error"] if st["error"] else ""))
        self.show(update)

    def save(self, fmt):
        """The frames kept (the newest canbus.HISTORY) as a python-can log file."""
        import tempfile

        with tempfile.TemporaryDirectory() as tmp:
            log = canview.CanLog(tmp)
            try:
                log.start("trace." + fmt)
            except ValueError as e:
                return self.bad_input(e)
            log.write(list(self.s.can.frames))
            log.stop()
            with open(log.status()["path"], "rb") as fh:
                content = fh.read()
        ui.download.content(content, "vorn-can-%s.%s" % (time.strftime("%Y%m%d-%H%M%S"), fmt))
