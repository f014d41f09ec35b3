"""Fault rules armed through the control interface and taken by the link and the chip.

A rule has a kind, a filter (packet type and/or HCI opcode), an optional number
of matches to let pass first (`after`) and a count of matches to hit (`count`,
0 = until cleared). Each hit is counted in the rule and in `faults_applied`.
"""

# Frames sent to the host.
TX_KINDS = ("checksum", "crc", "length", "escape", "drop", "duplicate", "out_of_seq")
# Frames received from the host.
RX_KINDS = ("rx_drop", "withhold_ack")
# HCI commands from the host.
CMD_KINDS = ("status", "noanswer", "delay")
KINDS = TX_KINDS + RX_KINDS + CMD_KINDS

DEFAULT_STATUS = 0x1F     # unspecified error


class FaultError(Exception):
    pass


def _int(v):
    return int(v, 0)


class Rule:
    def __init__(self, rid, kind, params):
        self.id = rid
        self.kind = kind
        self.count = 1
        self.after = 0
        self.ptype = "rel" if kind in TX_KINDS + ("rx_drop",) else "any"
        self.opcode = None
        self.code = DEFAULT_STATUS
        self.ms = None
        self.cs = False
        self.hits = 0
        self.seen = 0
        for key, val in params.items():
            if key == "count":
                self.count = _int(val)
            elif key == "after":
                self.after = _int(val)
            elif key == "type":
                self.ptype = val if val in ("rel", "any") else _int(val)
            elif key == "opcode":
                self.opcode = None if val == "any" else _int(val)
            elif key == "code":
                self.code = _int(val) & 0xFF
            elif key == "ms":
                self.ms = _int(val)
            elif key == "event":
                if val not in ("cc", "cs"):
                    raise FaultError("event must be cc or cs")
                self.cs = val == "cs"
            else:
                raise FaultError("unknown parameter %s" % key)
        if kind in CMD_KINDS and "opcode" not in params:
            raise FaultError("%s needs opcode=XXXX (or opcode=any)" % kind)
        if kind == "delay" and self.ms is None:
            raise FaultError("delay needs ms=N")
        if self.code == 0 and kind == "status":
            raise FaultError("status code must be non-zero")

    def done(self):
        return self.count > 0 and self.hits >= self.count

    def matches(self, ptype, reliable, opcode):
        if self.ptype == "rel" and not reliable:
            return False
        if isinstance(self.ptype, int) and self.ptype != ptype:
            return False
        if self.opcode is not None and self.opcode != opcode:
            return False
        return True

    def describe(self):
        t = self.ptype if isinstance(self.ptype, str) else "%d" % self.ptype
        op = "any" if self.opcode is None else "0x%04X" % self.opcode
        return "id=%d kind=%s type=%s opcode=%s count=%d after=%d hits=%d" % (
            self.id, self.kind, t, op, self.count, self.after, self.hits)


class Faults:
    def __init__(self, counters):
        self.counters = counters
        self.rules = []
        self._next = 1

    def add(self, kind, params):
        if kind not in KINDS:
            raise FaultError("unknown fault kind %s" % kind)
        rule = Rule(self._next, kind, params)
        self._next += 1
        self.rules.append(rule)
        return rule

    def clear(self):
        self.rules = []

    def take(self, kinds, ptype=None, reliable=False, opcode=None):
        """The first armed rule of one of `kinds` matching the packet, counted as hit."""
        for rule in self.rules:
            if rule.kind not in kinds or not rule.matches(ptype, reliable, opcode):
                continue
            rule.seen += 1
            if rule.seen <= rule.after:
                continue
            rule.hits += 1
            self.counters.inc("faults_applied")
            if rule.done():
                self.rules.remove(rule)
            return rule
        return None
