"""Named counters and the record of reliable packets received from the host."""

import zlib

RECORD_MAX = 200000
RECORD_HEAD = 16
TYPE_CMD = 1


class Counters:
    def __init__(self):
        self.values = {}

    def inc(self, name, n=1):
        self.values[name] = self.values.get(name, 0) + n

    def get(self, name):
        return self.values.get(name, 0)

    def clear(self):
        self.values = {}

    def lines(self):
        return ["%s=%d" % (k, self.values[k]) for k in sorted(self.values)]


class Record:
    """Every reliable packet delivered (in sequence) from the host, in order."""

    def __init__(self, counters):
        self.counters = counters
        self.entries = []
        self.base = 0      # number of the first kept entry

    def add(self, seq, ptype, payload):
        if len(self.entries) >= RECORD_MAX:
            self.entries.pop(0)
            self.base += 1
            self.counters.inc("record_overflow")
        # Commands are kept whole (at most 258 bytes), so that their parameters can be checked.
        whole = payload.hex() if ptype == TYPE_CMD else None
        self.entries.append((seq, ptype, len(payload), zlib.crc32(payload),
                             payload[:RECORD_HEAD].hex(), whole))

    def total(self):
        return self.base + len(self.entries)

    def lines(self, start=0, limit=None):
        out = []
        first = max(start, self.base)
        for n in range(first, self.total()):
            if limit is not None and len(out) >= limit:
                break
            seq, ptype, length, crc, head, whole = self.entries[n - self.base]
            # The head stays the last word, as readers of the shorter line expect.
            data = " data=%s" % whole if whole is not None else ""
            out.append("%d seq=%d type=%d len=%d crc32=%08x%s head=%s" % (n, seq, ptype, length, crc, data, head))
        return out

    def clear(self):
        self.base += len(self.entries)
        self.entries = []
