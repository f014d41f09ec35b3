"""Controller side of the three-wire link: link establishment, the reliable
channel (sequence and acknowledgement numbers, window, go-back-N
retransmission), pure acknowledgements and unreliable packets.

Bytes come in through feed(); framed bytes go out through the `out` callable;
packets are handed up through `deliver(ptype, payload, reliable, seq)`.
Time is the injected Timers' clock, so tests can drive it.
"""

from collections import deque

import faults as flt
import h5codec as c

UNINIT, INIT, ACTIVE = "uninit", "init", "active"

SYNC_INTERVAL_S = 0.25        # own SYNC while uninitialised
CONFIG_INTERVAL_S = 0.25      # own CONFIG while initialised
RETRANSMIT_S = 0.25
WINDOW_MAX = 4
TX_QUEUE_MAX = 8192           # packets waiting for the window
CONFIG_FIELD = 0x14           # window 4, no out-of-frame flow control, CRC, version 0
LINK_WAKEUP = bytes([0x05, 0xFA])
LINK_WOKEN = bytes([0x06, 0xF9])
LINK_SLEEP = bytes([0x07, 0x78])
RAW_RESET_PAYLOAD = bytes([0x03, 0x0C, 0x00])
RAW_RESET_HEADER0 = 0xF7     # reliable, CRC, ack 6, seq 7: the stand-alone reset frame


def event_opcode(ptype, payload):
    """Opcode of a Command Complete / Command Status event, for fault filters."""
    if ptype != c.TYPE_EVENT or len(payload) < 2:
        return None
    if payload[0] == 0x0E and len(payload) >= 5:
        return payload[3] | (payload[4] << 8)
    if payload[0] == 0x0F and len(payload) >= 6:
        return payload[4] | (payload[5] << 8)
    return None


class Link:
    def __init__(self, timers, out, deliver, counters, faults, log,
                 crc=True, window=WINDOW_MAX, retransmit_s=RETRANSMIT_S, marker=None):
        self.timers = timers
        self.out = out                 # out(bytes)
        self.marker = marker or (lambda fn: fn())   # runs fn once earlier output has left
        self.deliver = deliver
        self.counters = counters
        self.faults = faults
        self.log = log
        self.want_crc = crc
        self.window_max = window
        self.retransmit_s = retransmit_s
        self.on_active = None          # fn()
        self.on_reset = None           # fn(reason): link state lost
        self.on_raw_reset = None       # fn() -> True when the stray HCI reset was taken
        self.decoder = c.SlipDecoder()
        self.sync_timer = None
        self.config_timer = None
        self.rtx_timer = None
        self.withhold_timer = None
        self._clear()
        self.state = UNINIT
        self._enter_uninit()

    # ---- state -------------------------------------------------------
    def _clear(self):
        self.rx_expected = 0
        self.ack_out = 0               # acknowledgement number put into headers
        self.ack_due = False
        self.withheld = False
        self.withhold_until = None
        self.tx_seq = 0
        self.unacked = deque()         # [seq, ptype, payload]
        self.pending = deque()         # (ptype, payload, on_sent)
        self.unrel = deque()
        self.link_msgs = deque()
        self.window = 1
        self.use_crc = self.want_crc
        self.rtx_timer = self.timers.cancel(self.rtx_timer)
        self.withhold_timer = self.timers.cancel(self.withhold_timer)

    def _enter_uninit(self):
        self.state = UNINIT
        self.config_timer = self.timers.cancel(self.config_timer)
        self._send_sync()

    def _send_sync(self):
        self.sync_timer = self.timers.cancel(self.sync_timer)
        if self.state != UNINIT:
            return
        self.link_msgs.append(c.LINK_SYNC)
        self.counters.inc("tx_sync")
        self.sync_timer = self.timers.start(SYNC_INTERVAL_S, self._sync_tick)
        self.pump()

    def _sync_tick(self):
        self.sync_timer = None
        self._send_sync()

    def _send_config(self):
        self.config_timer = self.timers.cancel(self.config_timer)
        if self.state != INIT:
            return
        self.link_msgs.append(c.LINK_CONFIG + bytes([CONFIG_FIELD]))
        self.counters.inc("tx_config")
        self.config_timer = self.timers.start(CONFIG_INTERVAL_S, self._config_tick)
        self.pump()

    def _config_tick(self):
        self.config_timer = None
        self._send_config()

    def _go_active(self, why):
        self.state = ACTIVE
        self.sync_timer = self.timers.cancel(self.sync_timer)
        self.config_timer = self.timers.cancel(self.config_timer)
        self.counters.inc("link_activations")
        self.log("link active (%s), window %d, crc %s" % (why, self.window, "on" if self.use_crc else "off"))
        if self.on_active:
            self.on_active()
        self.pump()

    def reset(self, reason, send_sync=True):
        """Link state lost (controller reset, or the host restarted): back to uninitialised."""
        dropped = len(self.unacked) + len(self.pending)
        self.counters.inc("tx_discarded", dropped)
        self.log("link reset: %s (%d packets to the host discarded)" % (reason, dropped))
        self._clear()
        self.state = UNINIT
        self.config_timer = self.timers.cancel(self.config_timer)
        if self.on_reset:
            self.on_reset(reason)
        if send_sync:
            self._send_sync()
        else:
            self.sync_timer = self.timers.cancel(self.sync_timer)
            self.sync_timer = self.timers.start(SYNC_INTERVAL_S, self._sync_tick)

    def inject_sync(self):
        """The controller restarts its link while active and says so with a SYNC."""
        self.counters.inc("injected_sync")
        self.reset("SYNC injected while %s" % self.state)

    # ---- sending -----------------------------------------------------
    def queue_reliable(self, ptype, payload, on_sent=None):
        if len(self.pending) >= TX_QUEUE_MAX:
            self.counters.inc("tx_queue_overflow")
            self.log("error: queue to the host full, type %d packet dropped" % ptype)
            return False
        self.pending.append((ptype, bytes(payload), on_sent))
        self.pump()
        return True

    def queue_unreliable(self, ptype, payload):
        self.unrel.append((ptype, bytes(payload)))
        self.pump()

    def pump(self):
        while True:
            if self.link_msgs:
                self._emit(0, False, c.TYPE_LINK, self.link_msgs.popleft())
            elif self.unrel and self.state == ACTIVE:
                ptype, payload = self.unrel.popleft()
                self._emit(0, False, ptype, payload)
            elif self.state == ACTIVE and self.pending and len(self.unacked) < self.window:
                ptype, payload, on_sent = self.pending.popleft()
                seq = self.tx_seq
                self.tx_seq = (self.tx_seq + 1) % 8
                self.unacked.append([seq, ptype, payload])
                self.counters.inc("tx_reliable")
                self._emit(seq, True, ptype, payload)
                if on_sent:
                    self.marker(on_sent)
                self._restart_rtx()
            elif self.ack_due and self.state == ACTIVE:
                self.counters.inc("tx_pure_ack")
                self._emit(0, False, c.TYPE_ACK, b"")
            else:
                return

    def _restart_rtx(self):
        self.rtx_timer = self.timers.cancel(self.rtx_timer)
        self.rtx_timer = self.timers.start(self.retransmit_s, self._rtx_fire)

    def _rtx_fire(self):
        self.rtx_timer = None
        if not self.unacked or self.state != ACTIVE:
            return
        self.counters.inc("tx_retransmit", len(self.unacked))
        for seq, ptype, payload in list(self.unacked):
            self._emit(seq, True, ptype, payload)
        self._restart_rtx()
        self.pump()

    def _emit(self, seq, reliable, ptype, payload):
        if not self.withholding():
            self.ack_out = self.rx_expected
        if self.ack_out == self.rx_expected:
            self.ack_due = False
        crc = self.use_crc
        rule = self.faults.take(flt.TX_KINDS, ptype, reliable, event_opcode(ptype, payload))
        kind = rule.kind if rule else None
        if kind == "out_of_seq" and reliable:
            seq = (seq + 1) % 8
        body = bytearray(c.build_packet(seq, self.ack_out, reliable, crc, ptype, payload))
        if kind == "checksum":
            body[3] ^= 0x5A
        elif kind == "crc":
            if crc:
                body[-1] ^= 0xFF
            else:
                body += b"\x00\x00"     # a CRC the header does not announce
        elif kind == "length":
            wrong = (len(payload) + 1) & 0xFFF
            body[1] = (body[1] & 0x0F) | ((wrong & 0x0F) << 4)
            body[2] = wrong >> 4
            body[3] = c.hdr_checksum(body[0], body[1], body[2])
            if crc:
                v = c.crc16(bytes(body[:-2]))
                body[-2], body[-1] = v >> 8, v & 0xFF
        wire = c.slip_frame(bytes(body))
        if kind == "escape":
            mid = max(1, len(wire) // 2)
            wire = wire[:mid] + bytes([c.SLIP_ESC, 0x01]) + wire[mid:]
        if kind:
            self.log("fault %s on type %d frame (seq %d)" % (kind, ptype, seq))
        if kind == "drop":
            return
        self.counters.inc("tx_frames")
        self.out(wire)
        if kind == "duplicate":
            self.counters.inc("tx_frames")
            self.out(wire)

    # ---- acknowledgements withheld by a fault ------------------------
    def withholding(self):
        return self.withheld or (
            self.withhold_until is not None and self.timers.now() < self.withhold_until)

    def _withhold_end(self):
        self.withhold_timer = None
        self.withhold_until = None
        self._release_ack()
        self.pump()

    def _release_ack(self):
        self.withheld = False
        if not self.withholding():
            self.ack_out = self.rx_expected
            self.ack_due = True

    # ---- receiving ---------------------------------------------------
    def feed(self, data):
        for item in self.decoder.feed(data):
            if isinstance(item, str):
                self.counters.inc("rx_bad_" + item)
                self.log("error: frame from the host abandoned: %s" % item)
                continue
            self._frame(item)
        self.pump()

    def _frame(self, body):
        self.counters.inc("rx_frames")
        pkt, err = c.parse_packet(body)
        if err:
            self.counters.inc("rx_bad_" + err)
            self.log("error: frame from the host dropped: %s (%s)" % (err, body[:8].hex()))
            return
        if self.faults.take(("rx_drop",), pkt.ptype, pkt.reliable, None):
            self.log("fault rx_drop on type %d frame (seq %d)" % (pkt.ptype, pkt.seq))
            return
        if pkt.ptype == c.TYPE_LINK and not pkt.reliable:
            self._link_msg(pkt.payload)
            return
        if self._stray_reset(pkt):
            return
        if self.state != ACTIVE:
            if self.state == INIT and (pkt.reliable or pkt.ptype == c.TYPE_ACK):
                self._go_active("host traffic")
            else:
                self.counters.inc("rx_choked")
                return
        self._take_ack(pkt.ack)
        if pkt.reliable:
            if pkt.seq != self.rx_expected:
                self.counters.inc("rx_out_of_seq")
                self.log("host frame seq %d, expected %d: dropped" % (pkt.seq, self.rx_expected))
                # A retransmission: the host is waiting for this acknowledgement.
                self._release_ack()
                return
            self.rx_expected = (self.rx_expected + 1) % 8
            self.counters.inc("rx_reliable")
            self._note_ack()
            self.deliver(pkt.ptype, pkt.payload, True, pkt.seq)
        elif pkt.ptype == c.TYPE_ACK:
            self.counters.inc("rx_pure_ack")
        else:
            self.counters.inc("rx_unreliable")
            self.deliver(pkt.ptype, pkt.payload, False, 0)

    def _note_ack(self):
        rule = self.faults.take(("withhold_ack",), None, True, None)
        if rule is None:
            self._release_ack()
            return
        self.log("fault withhold_ack (expected now %d)" % self.rx_expected)
        if rule.ms is not None:
            self.withhold_until = self.timers.now() + rule.ms / 1000.0
            self.withhold_timer = self.timers.cancel(self.withhold_timer)
            self.withhold_timer = self.timers.start(rule.ms / 1000.0, self._withhold_end)
        else:
            self.withheld = True

    def _stray_reset(self, pkt):
        """An HCI Reset outside the link's flow: while the link is down, out of
        sequence, or with the fixed header of the stand-alone reset frame.
        Returns True when the frame is used up here."""
        if not (pkt.reliable and pkt.ptype == c.TYPE_CMD and pkt.payload == RAW_RESET_PAYLOAD):
            return False
        if self.on_raw_reset is None:
            return False
        standalone = pkt.raw[0] == RAW_RESET_HEADER0
        if self.state == ACTIVE and pkt.seq == self.rx_expected and not standalone:
            return False
        if self.on_raw_reset():
            return True
        if standalone:
            # Sent outside the host's own sequence: taking it would shift the numbering.
            self.counters.inc("raw_resets_ignored")
            return True
        return False

    def _take_ack(self, ack):
        if not self.unacked:
            return
        oldest = self.unacked[0][0]
        k = (ack - oldest) % 8
        if k == 0:
            return
        if k > len(self.unacked):
            self.counters.inc("rx_bad_ack")
            return
        for _ in range(k):
            self.unacked.popleft()
        self.counters.inc("tx_acked", k)
        if self.unacked:
            self._restart_rtx()
        else:
            self.rtx_timer = self.timers.cancel(self.rtx_timer)

    def _link_msg(self, p):
        self.counters.inc("rx_link")
        key = p[:2]
        if key == c.LINK_SYNC and len(p) == 2:
            self.counters.inc("rx_sync")
            if self.state == ACTIVE:
                self.reset("SYNC from the host while active", send_sync=False)
            self.link_msgs.append(c.LINK_SYNC_RSP)
            if self.state == UNINIT:
                self.link_msgs.append(c.LINK_SYNC)
        elif key == c.LINK_SYNC_RSP and len(p) == 2:
            self.counters.inc("rx_sync_rsp")
            if self.state == UNINIT:
                self.state = INIT
                self.sync_timer = self.timers.cancel(self.sync_timer)
                self._send_config()
        elif key == c.LINK_CONFIG and len(p) in (2, 3):
            self.counters.inc("rx_config")
            if self.state == UNINIT:
                return
            if len(p) == 3:
                self.window = max(1, min(p[2] & 7, self.window_max))
                self.use_crc = self.want_crc and bool(p[2] & 0x10)
            else:
                self.window = 1
                self.use_crc = False
            self.link_msgs.append(c.LINK_CONFIG_RSP + bytes([CONFIG_FIELD]))
        elif key == c.LINK_CONFIG_RSP and len(p) in (2, 3):
            self.counters.inc("rx_config_rsp")
            if self.state == INIT:
                self._go_active("CONFIG RESPONSE")
        elif key == LINK_WAKEUP and len(p) == 2:
            self.counters.inc("rx_wakeup")
            self.link_msgs.append(LINK_WOKEN)
        elif key in (LINK_WOKEN, LINK_SLEEP) and len(p) == 2:
            self.counters.inc("rx_low_power")
        else:
            self.counters.inc("rx_link_unknown")
            self.log("error: unknown link message %s" % p.hex())
        self.pump()
