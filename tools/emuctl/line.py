"""The serial line on the pseudo-terminal master: the host's configured speed
(read from the slave's settings through the master), the controller's own rate,
and an optional pacing of the bytes as a real UART would carry them.

When the two rates differ the bytes would arrive garbled: the emulation drops
them in both directions and counts them.
"""

import errno
import os
import termios
from collections import deque

READ_CHUNK = 4096
RX_BACKLOG_MAX = 8192       # unprocessed paced input; beyond it the pty buffer holds the host back
TX_BACKLOG_MAX = 4 << 20
PACE_SLICE_S = 0.002        # bytes written per pacing step: this much line time

SPEEDS = {}
for _name in dir(termios):
    if _name.startswith("B") and _name[1:].isdigit():
        SPEEDS[getattr(termios, _name)] = int(_name[1:])
BAUD_TO_SPEED = {v: k for k, v in SPEEDS.items()}


def host_speed(fd):
    try:
        return SPEEDS.get(termios.tcgetattr(fd)[5], 0)
    except termios.error:
        return 0


def set_raw(fd, baud):
    attrs = termios.tcgetattr(fd)
    attrs[0] = 0
    attrs[1] = 0
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] = 0
    attrs[4] = attrs[5] = BAUD_TO_SPEED[baud]
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class Line:
    def __init__(self, fd, timers, counters, log, chip_baud=115200, baud_check=True,
                 pace=None, bits_per_byte=11):
        self.fd = fd
        self.timers = timers
        self.counters = counters
        self.log = log
        self.chip_baud = chip_baud
        self.baud_check = baud_check
        self.pace = pace                  # None, "auto" (the controller's rate) or a rate
        self.bits_per_byte = bits_per_byte
        self.txq = deque()                # bytes or callables (markers)
        self.tx_bytes = 0
        self.tx_busy_until = 0.0
        self.rxq = deque()                # [start time, bytes, consumed]
        self.rx_bytes = 0
        self.rx_busy_until = 0.0
        self.blocked = False

    # ---- rates -------------------------------------------------------
    def rate(self):
        if self.pace is None:
            return None
        return self.chip_baud if self.pace == "auto" else self.pace

    def byte_time(self):
        r = self.rate()
        return self.bits_per_byte / r if r else 0.0

    def mismatch(self):
        return self.baud_check and host_speed(self.fd) != self.chip_baud

    # ---- host to controller ------------------------------------------
    def wants_read(self):
        return self.rx_bytes < RX_BACKLOG_MAX

    def read(self):
        """Reads what the host wrote; the bytes become available through take()."""
        try:
            data = os.read(self.fd, READ_CHUNK)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EIO):
                return
            raise
        if not data:
            return
        self.counters.inc("line_rx_bytes", len(data))
        if self.mismatch():
            self.counters.inc("baud_mismatch_rx_bytes", len(data))
            return
        now = self.timers.now()
        start = max(now, self.rx_busy_until) if self.rate() else now
        self.rx_busy_until = start + len(data) * self.byte_time()
        self.rxq.append([start, data, 0])
        self.rx_bytes += len(data)

    def take(self):
        """Bytes whose transfer time on the line has passed."""
        out = bytearray()
        now = self.timers.now()
        bt = self.byte_time()
        while self.rxq:
            start, data, used = self.rxq[0]
            if bt:
                done = min(len(data), int((now - start) / bt + 1e-9))
            else:
                done = len(data)
            if done > used:
                out += data[used:done]
                self.rx_bytes -= done - used
                self.rxq[0][2] = done
            if done < len(data):
                break
            self.rxq.popleft()
        return bytes(out)

    def rx_next_due(self):
        # Wake per slice of line time, not per byte.
        bt = self.byte_time()
        if not self.rxq or not bt:
            return None
        start, data, used = self.rxq[0]
        step = max(1, int(PACE_SLICE_S / bt))
        return start + min(len(data), used + step) * bt

    # ---- controller to host ------------------------------------------
    def write(self, data):
        if self.tx_bytes + len(data) > TX_BACKLOG_MAX:
            self.counters.inc("line_tx_overflow")
            return
        self.txq.append(bytes(data))
        self.tx_bytes += len(data)
        self.flush()

    def discard_output(self):
        """Drops bytes not yet written (a reset chip does not finish old frames)."""
        if self.tx_bytes:
            self.counters.inc("line_tx_discarded", self.tx_bytes)
        self.txq.clear()
        self.tx_bytes = 0

    def marker(self, fn):
        self.txq.append(fn)
        self.flush()

    def flush(self):
        """Writes queued bytes as far as the pty and the pacing allow."""
        while self.txq:
            item = self.txq[0]
            if callable(item):
                self.txq.popleft()
                item()
                continue
            now = self.timers.now()
            bt = self.byte_time()
            n = len(item)
            if bt:
                if now < self.tx_busy_until:
                    return
                n = min(n, max(1, int(PACE_SLICE_S / bt)))
            chunk = item[:n]
            if self.mismatch():
                self.counters.inc("baud_mismatch_tx_bytes", len(chunk))
                written = len(chunk)
            else:
                try:
                    written = os.write(self.fd, chunk)
                    self.blocked = False
                except OSError as e:
                    if e.errno in (errno.EAGAIN, errno.EIO):
                        self.blocked = True
                        return
                    raise
                self.counters.inc("line_tx_bytes", written)
            if bt:
                self.tx_busy_until = max(now, self.tx_busy_until) + written * bt
            self.tx_bytes -= written
            if written == len(item):
                self.txq.popleft()
            else:
                self.txq[0] = item[written:]

    def tx_next_due(self):
        if self.txq and self.byte_time() and not self.blocked:
            return self.tx_busy_until
        return None

    def wants_write(self):
        return self.blocked
