"""Control interface: a UNIX stream socket taking one command per line.
Every reply is zero or more data lines followed by "OK" or "ERR <reason>"."""

import os

import faults as flt
import unixsock

LINE_MAX = 4096
WAIT_DEFAULT_MS = 5000


class ControlError(Exception):
    pass


class Client:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.waiting = None     # (key, value, deadline) of a pending WAIT


class Control:
    def __init__(self, path, emu):
        self.path = path
        self.emu = emu
        self.listener = unixsock.listen(path, 8)
        self.clients = []

    def close(self):
        for cl in self.clients:
            cl.sock.close()
        self.listener.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def read_socks(self):
        return [self.listener] + [cl.sock for cl in self.clients if cl.waiting is None]

    def readable(self, sock):
        if sock is self.listener:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.setblocking(True)
            self.clients.append(Client(conn))
            return
        cl = next((x for x in self.clients if x.sock is sock), None)
        if cl is None:
            return
        try:
            data = sock.recv(LINE_MAX)
        except OSError:
            data = b""
        if not data:
            self._drop(cl)
            return
        cl.buf += data
        while b"\n" in cl.buf and cl.waiting is None:
            line, cl.buf = cl.buf.split(b"\n", 1)
            self._command(cl, line.decode("utf-8", "replace").strip())
        if len(cl.buf) > LINE_MAX:
            self._reply(cl, [], "ERR line too long")
            self._drop(cl)

    def _drop(self, cl):
        cl.sock.close()
        if cl in self.clients:
            self.clients.remove(cl)

    def _reply(self, cl, lines, last="OK"):
        text = "".join(x + "\n" for x in lines) + last + "\n"
        try:
            cl.sock.sendall(text.encode())
        except OSError:
            self._drop(cl)

    def _command(self, cl, line):
        if not line:
            return
        words = line.split()
        fn = COMMANDS.get(words[0].upper())
        if fn is None:
            self._reply(cl, [], "ERR unknown command %s" % words[0])
            return
        try:
            out = fn(self, cl, words[1:])
        except (ControlError, flt.FaultError, ValueError) as e:
            self._reply(cl, [], "ERR %s" % e)
            return
        if out is not None:
            self._reply(cl, out)

    # ---- WAIT ------------------------------------------------------------
    def check_waiters(self):
        now = self.emu.timers.now()
        for cl in list(self.clients):
            if cl.waiting is None:
                continue
            key, value, deadline = cl.waiting
            cur = self.emu.value_of(key)
            if _satisfied(cur, value):
                cl.waiting = None
                self._reply(cl, ["%s=%s" % (key, cur)])
            elif now >= deadline:
                cl.waiting = None
                self._reply(cl, ["%s=%s" % (key, cur)], "ERR timeout")
            else:
                continue
            # Commands that arrived behind the WAIT.
            while b"\n" in cl.buf and cl.waiting is None:
                line, cl.buf = cl.buf.split(b"\n", 1)
                self._command(cl, line.decode("utf-8", "replace").strip())

    def next_deadline(self):
        ds = [cl.waiting[2] for cl in self.clients if cl.waiting is not None]
        return min(ds) if ds else None


def _satisfied(cur, value):
    if cur is None:
        return False
    try:
        return int(cur, 0) >= int(value, 0)
    except ValueError:
        return cur == value


def _params(words):
    out = {}
    for w in words:
        if "=" not in w:
            raise ControlError("parameter %s is not key=value" % w)
        k, v = w.split("=", 1)
        out[k] = v
    return out


def cmd_ping(ctl, cl, args):
    return []


def cmd_status(ctl, cl, args):
    return ctl.emu.status_lines()


def cmd_counters(ctl, cl, args):
    return ctl.emu.counters.lines()


def cmd_record(ctl, cl, args):
    start = int(args[0]) if args else 0
    limit = int(args[1]) if len(args) > 1 else None
    rec = ctl.emu.record
    return ["total=%d" % rec.total()] + rec.lines(start, limit)


def cmd_fault(ctl, cl, args):
    if not args:
        raise ControlError("FAULT needs a kind")
    kind = args[0].lower()
    if kind == "sync":
        ctl.emu.link.inject_sync()
        return []
    rule = ctl.emu.faults.add(kind, _params(args[1:]))
    return ["id=%d" % rule.id]


def cmd_faults(ctl, cl, args):
    return [r.describe() for r in ctl.emu.faults.rules]


def cmd_clear(ctl, cl, args):
    what = args[0].lower() if args else "all"
    if what not in ("counters", "record", "faults", "all"):
        raise ControlError("CLEAR counters|record|faults|all")
    if what in ("counters", "all"):
        ctl.emu.counters.clear()
    if what in ("record", "all"):
        ctl.emu.record.clear()
    if what in ("faults", "all"):
        ctl.emu.faults.clear()
    return []


def cmd_sync(ctl, cl, args):
    ctl.emu.link.inject_sync()
    return []


def cmd_reset_chip(ctl, cl, args):
    ctl.emu.chip.power_up("control request")
    return []


def cmd_set(ctl, cl, args):
    if len(args) != 2:
        raise ControlError("SET key value")
    ctl.emu.set_option(args[0].lower(), args[1])
    return []


def cmd_wait(ctl, cl, args):
    if len(args) not in (2, 3):
        raise ControlError("WAIT key value [timeout_ms]")
    ms = int(args[2]) if len(args) == 3 else WAIT_DEFAULT_MS
    cl.waiting = (args[0], args[1], ctl.emu.timers.now() + ms / 1000.0)
    ctl.check_waiters()
    return None


def _end(ctl, args):
    """The endpoint named by an end=hu|phoneN word (default hu) and the other words."""
    name = "hu"
    rest = []
    for w in args:
        if w.startswith("end="):
            name = w[4:]
        else:
            rest.append(w)
    ep = next((e for e in ctl.emu.air.endpoints if e.name == name), None)
    if ep is None:
        raise ControlError("no controller %s" % name)
    return ep, rest


def cmd_link_loss(ctl, cl, args):
    ep, rest = _end(ctl, args)
    if len(rest) > 1:
        raise ControlError("LINK_LOSS [address] [end=hu|phoneN]")
    ctl.emu.air.link_loss(ep, rest[0] if rest else None)
    return []


def cmd_fail_next(ctl, cl, args):
    ep, rest = _end(ctl, args)
    if len(rest) not in (1, 2):
        raise ControlError("FAIL_NEXT auth|conn [status] [end=hu|phoneN]")
    status = int(rest[1], 0) if len(rest) == 2 else 6
    ctl.emu.air.fail_next(ep, rest[0].lower(), status)
    return []


def _indexes(text):
    """0,5,9-14 -> [0, 5, 9, 10, 11, 12, 13, 14]."""
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo), int(hi or lo) + 1))
    return out


def cmd_sco_flags(ctl, cl, args):
    ep, rest = _end(ctl, args)
    params = _params(rest)
    if "at" not in params or set(params) - {"at", "flags"}:
        raise ControlError("SCO_FLAGS at=I,J-K [flags=1..3] [end=hu|phoneN]")
    try:
        indexes = _indexes(params["at"])
        ctl.emu.air.mark_sco(ep, indexes, int(params.get("flags", "1"), 0))
    except ValueError as e:
        raise ControlError(str(e))
    return ["marked=%d" % len(set(indexes))]


def cmd_links(ctl, cl, args):
    ep, _ = _end(ctl, args)
    return ["%s=%s" % (ep.name, ep.name_addr())] + ctl.emu.air.status_lines(ep)


def cmd_phones(ctl, cl, args):
    return [p.status_line() for p in ctl.emu.phones]


def cmd_quit(ctl, cl, args):
    ctl.emu.stop()
    return []


COMMANDS = {
    "PING": cmd_ping,
    "STATUS": cmd_status,
    "COUNTERS": cmd_counters,
    "RECORD": cmd_record,
    "FAULT": cmd_fault,
    "FAULTS": cmd_faults,
    "CLEAR": cmd_clear,
    "SYNC": cmd_sync,
    "RESET_CHIP": cmd_reset_chip,
    "SET": cmd_set,
    "WAIT": cmd_wait,
    "LINK_LOSS": cmd_link_loss,
    "FAIL_NEXT": cmd_fail_next,
    "SCO_FLAGS": cmd_sco_flags,
    "LINKS": cmd_links,
    "PHONES": cmd_phones,
    "QUIT": cmd_quit,
}
