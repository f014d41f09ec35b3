"""Reassembly of the patch download from its fragments, and the check
against the download the host should have built."""

import rtkfw

FRAG = rtkfw.FRAGMENT_LEN


class Download:
    def __init__(self, log, counters):
        self.log = log
        self.counters = counters
        self.buf = bytearray()
        self.count = 0              # fragments taken
        self.last_number = None
        self.errors = []
        self.done = False

    def fragment(self, number, data):
        """Takes one fragment (number byte, data). Returns True when it was the last one."""
        plain = number & 0x7F
        last = bool(number & rtkfw.LAST_FLAG)
        if len(data) > FRAG:
            self._error("fragment %02x carries %d bytes" % (number, len(data)))
            return False
        if self.count and number == self.last_number:
            # The host sent the previous fragment again (lost or refused answer).
            self.counters.inc("fragments_resent")
            at = (self.count - 1) * FRAG
            if bytes(self.buf[at:at + FRAG]) != bytes(data):
                self._error("fragment %02x resent with other data" % number)
            del self.buf[at:]
            self.buf += data
            return last
        expected = rtkfw.fragment_number(self.count, 1 << 30) & 0x7F
        if plain != expected:
            self._error("fragment %d numbered %02x, expected %02x" % (self.count, number, expected))
        if not last and len(data) != FRAG:
            self._error("fragment %02x is %d bytes, not the last one" % (number, len(data)))
        self.buf += data
        self.count += 1
        self.last_number = number
        self.counters.inc("fragments")
        if last:
            self.done = True
        return last

    def _error(self, text):
        if len(self.errors) < 8:
            self.errors.append(text)
        self.counters.inc("fragment_errors")
        self.log("error: download: " + text)

    def check(self, expected, config_len, layout):
        """Compares the whole download; returns (ok, detail)."""
        if self.errors:
            return False, self.errors[0]
        got = bytes(self.buf)
        if got == expected:
            return True, "%d bytes in %d fragments" % (len(got), self.count)
        if len(got) != len(expected):
            return False, "download is %d bytes, expected %d" % (len(got), len(expected))
        at = next(i for i in range(len(got)) if got[i] != expected[i])
        patch_len = len(expected) - config_len
        if at < patch_len:
            where = "patch byte %d (fragment %d)" % (at, at // FRAG)
        else:
            off = at - patch_len
            baud_off, baud_w, addr_off = layout
            if baud_off <= off < baud_off + baud_w:
                what = "baud code"
            elif addr_off <= off < addr_off + 6:
                what = "device address"
            else:
                what = "fixed setting"
            where = "configuration byte %d (%s)" % (off, what)
        return False, "differs at %s: %02x, expected %02x" % (where, got[at], expected[at])
