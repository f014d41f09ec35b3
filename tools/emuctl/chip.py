"""The controller chip behind the link: the vendor personality (version,
ROM version, baud rate, patch download) answered here, everything else
forwarded to the BR/EDR controller emulated by btvirt."""

import os
import struct

import download as dl
import faults as flt
import h4
import h5codec as c
import props
import rtkfw

OP_RESET = 0x0C03
OP_READ_ERR_DATA_REPORTING = 0x0C5A
OP_WRITE_ERR_DATA_REPORTING = 0x0C5B
OP_WRITE_INQUIRY_SCAN_TYPE = 0x0C43
OP_READ_BUFFER_SIZE = 0x1005
OP_READ_LOCAL_VERSION = 0x1001
OP_READ_ROM = 0xFC6D
OP_CHANGE_BAUD = 0xFC17
OP_DOWNLOAD = 0xFC20

EVT_CMD_COMPLETE = 0x0E
EVT_CMD_STATUS = 0x0F
EVT_NUM_COMPLETED = 0x13
ST_UNKNOWN_CMD = 0x01
ST_INVALID_PARAMS = 0x12
MANUFACTURER_REALTEK = 0x005D
LMP_SUBVERSION = 0x8761
LMP_VERSION_B = 10
INITIAL_BAUD = 115200
# Controller buffers reported when ACL data stays here (btvirt reports one 192-byte buffer).
SINK_ACL_LEN = 1021
SINK_ACL_NUM = 8
SINK_SCO_LEN = 255
SINK_SCO_NUM = 12

VARIANT_FILES = {
    False: ("rtl8761a_fw", "rtl8761a_config"),
    True: ("rtl8761b_fw", "rtl8761b_config"),
}


def command_complete(opcode, params):
    return bytes([EVT_CMD_COMPLETE, 3 + len(params), 1, opcode & 0xFF, opcode >> 8]) + bytes(params)


def command_status(opcode, status):
    return bytes([EVT_CMD_STATUS, 4, status, 1, opcode & 0xFF, opcode >> 8])


class Chip:
    def __init__(self, cfg, timers, counters, record, faults, log):
        self.cfg = cfg
        self.timers = timers
        self.counters = counters
        self.record = record
        self.faults = faults
        self.log = log
        self.link = None
        self.line = None
        self.btvirt = None               # fn(bytes) writing one H4 packet, or None
        self.air = None                  # links between btvirt's controllers (air.Air)
        self.hu = None                   # this controller's endpoint in the air
        self.swallow = []                # opcodes whose next btvirt answer is ours to drop
        self.baud_code = None
        self.baud_result = "none"
        self.download = None
        self.download_result = "none"
        self.download_detail = ""
        self.patched = False
        self.err_data_reporting = 0
        self.inquiry_scan_type = 0

    # ---- state reported through the control interface ----------------
    def status_lines(self):
        return [
            "lmp_version=%d" % self.cfg.lmp_version,
            "rom_version=%d" % self.cfg.rom_version,
            "chip_baud=%d" % self.line.chip_baud,
            "baud_code=%s" % ("none" if self.baud_code is None else "0x%04X" % self.baud_code),
            "baud_check=%s" % self.baud_result,
            "patched=%d" % int(self.patched),
            "download=%s" % self.download_result,
            "download_detail=%s" % self.download_detail,
            "download_len=%d" % (len(self.download.buf) if self.download else 0),
            "inquiry_scan_type=%d" % self.inquiry_scan_type,
        ]

    # ---- resets -------------------------------------------------------
    def power_up(self, reason):
        """Back to the state after power-on: ROM code at the initial rate, link uninitialised."""
        self.counters.inc("chip_resets")
        self.log("chip reset: %s" % reason)
        self.patched = False
        self.inquiry_scan_type = 0
        self._forget_download()
        self.baud_code = None
        self.baud_result = "none"
        self.line.chip_baud = self.cfg.init_baud
        self.link.reset(reason)
        self._reset_btvirt()

    def on_link_reset(self, reason):
        # A restarted link means a new bring-up: the next download starts afresh.
        self.line.discard_output()
        self._forget_download()

    def power_edge(self):
        """The enable line was switched on again. Only a chip away from its
        power-up state notices: that is how a host frees a stuck chip."""
        self.counters.inc("power_edges")
        if self.patched or self.line.chip_baud != self.cfg.init_baud:
            self.counters.inc("power_resets")
            self.power_up("enable line switched on")

    def _forget_download(self):
        self.download = None
        self.download_result = "none"
        self.download_detail = ""

    def on_raw_reset(self):
        """An HCI Reset that arrived out of sequence or while the link was down: the
        stand-alone reset a restarted host sends. The patched firmware takes it
        and the chip restarts from its ROM code; the ROM code ignores it."""
        if not self.patched:
            return False
        self.counters.inc("raw_resets")
        self.power_up("stand-alone HCI reset at %d baud" % self.line.chip_baud)
        return True

    def _reset_btvirt(self):
        if self.hu:
            self.hu.reset()
        if self.btvirt:
            self.swallow.append(OP_RESET)
            self.btvirt(bytes([h4.H4_CMD, OP_RESET & 0xFF, OP_RESET >> 8, 0]))

    # ---- from the host -------------------------------------------------
    def from_host(self, ptype, payload, reliable, seq):
        if reliable:
            self.record.add(seq, ptype, payload)
        PACKET_HANDLERS.get(ptype, Chip._other)(self, ptype, payload)

    def _other(self, ptype, payload):
        self.counters.inc("rx_type%d" % ptype)
        self.log("type %d packet of %d bytes from the host ignored" % (ptype, len(payload)))

    def _sco(self, ptype, payload):
        # btvirt carries no synchronous data: the air takes it to the other end.
        self.counters.inc("sco_from_host")
        if self.air:
            self.air.sco_from_host(self.hu, payload)

    def _acl(self, ptype, payload):
        self.counters.inc("acl_from_host")
        self.counters.inc("acl_from_host_bytes", len(payload))
        if len(payload) < 4 or 4 + (payload[2] | (payload[3] << 8)) != len(payload):
            self.counters.inc("acl_bad_length")
            self.log("error: ACL packet of %d bytes with a wrong length field" % len(payload))
            return
        if self.cfg.acl_sink or not self.btvirt:
            handle = (payload[0] | (payload[1] << 8)) & 0x0FFF
            self.to_host_event(bytes([EVT_NUM_COMPLETED, 5, 1, handle & 0xFF, handle >> 8, 1, 0]))
            return
        self.btvirt(bytes([h4.H4_ACL]) + payload)

    def _command(self, ptype, payload):
        self.counters.inc("commands")
        if len(payload) < 3 or 3 + payload[2] != len(payload):
            self.counters.inc("command_bad_length")
            self.log("error: command of %d bytes with a wrong length field" % len(payload))
            return
        opcode = payload[0] | (payload[1] << 8)
        params = payload[3:]
        rule = self.faults.take(flt.CMD_KINDS, c.TYPE_CMD, True, opcode)
        if rule and rule.kind == "noanswer":
            self.log("fault noanswer: command 0x%04X not answered" % opcode)
            return
        if rule and rule.kind == "status":
            self.log("fault status: command 0x%04X answered with status 0x%02X" % (opcode, rule.code))
            if rule.cs:
                self.to_host_event(command_status(opcode, rule.code))
            else:
                self.to_host_event(command_complete(opcode, bytes([rule.code])))
            return
        if rule and rule.kind == "delay":
            self.log("fault delay: command 0x%04X answered after %d ms" % (opcode, rule.ms))
            self.timers.start(rule.ms / 1000.0, self._execute, opcode, params, payload)
            return
        self._execute(opcode, params, payload)

    def _execute(self, opcode, params, payload):
        local = LOCAL_COMMANDS.get(opcode)
        if opcode == OP_READ_BUFFER_SIZE and self.cfg.acl_sink:
            local = Chip._read_buffer_size
        if local is not None:
            self.counters.inc("commands_local")
            local(self, opcode, params)
            return
        if self.air and self.air.command(self.hu, payload):
            self.counters.inc("commands_local")
            return
        if self.btvirt:
            self.counters.inc("commands_forwarded")
            self.btvirt(bytes([h4.H4_CMD]) + payload)
            return
        self.to_host_event(command_status(opcode, ST_UNKNOWN_CMD))

    # ---- commands the chip has and btvirt lacks -----------------------
    def _read_err_data_reporting(self, opcode, params):
        self.to_host_event(command_complete(opcode, bytes([0, self.err_data_reporting])))

    def _write_err_data_reporting(self, opcode, params):
        if len(params) != 1 or params[0] > 1:
            self.to_host_event(command_complete(opcode, bytes([ST_INVALID_PARAMS])))
            return
        self.err_data_reporting = params[0]
        self.to_host_event(command_complete(opcode, bytes([0])))

    def _write_inquiry_scan_type(self, opcode, params):
        # btvirt lacks it; the chip takes standard (0) and interlaced (1).
        if len(params) != 1 or params[0] > 1:
            self.to_host_event(command_complete(opcode, bytes([ST_INVALID_PARAMS])))
            return
        self.inquiry_scan_type = params[0]
        self.to_host_event(command_complete(opcode, bytes([0])))

    def _read_buffer_size(self, opcode, params):
        self.to_host_event(command_complete(opcode, struct.pack(
            "<BHBHH", 0, SINK_ACL_LEN, SINK_SCO_LEN, SINK_ACL_NUM, SINK_SCO_NUM)))

    # ---- the vendor personality ---------------------------------------
    def _read_local_version(self, opcode, params):
        lmp = self.cfg.lmp_version
        rev = self.cfg.hci_revision
        self.to_host_event(command_complete(opcode, struct.pack(
            "<BBHBHH", 0, lmp, rev, lmp, MANUFACTURER_REALTEK, LMP_SUBVERSION)))

    def _read_rom(self, opcode, params):
        self.to_host_event(command_complete(opcode, bytes([0, self.cfg.rom_version & 0xFF])))

    def _change_baud(self, opcode, params):
        self.counters.inc("baud_changes")
        if len(params) != 4:
            self.baud_result = "fail: %d parameter bytes" % len(params)
            self.log("error: baud change with %d parameter bytes" % len(params))
            self.to_host_event(command_complete(opcode, bytes([ST_INVALID_PARAMS])))
            return
        code = int.from_bytes(params, "little")
        baud = rtkfw.CODE_TO_BAUD.get(code)
        if baud is None:
            self.baud_result = "fail: unknown code 0x%08X" % code
            self.log("error: baud change to unknown code 0x%08X" % code)
            self.to_host_event(command_complete(opcode, bytes([ST_INVALID_PARAMS])))
            return
        self.baud_code = code
        want = self.cfg.expect_baud
        if want is not None and want != baud:
            self.baud_result = "fail: code 0x%04X is %d baud, expected %d" % (code, baud, want)
        else:
            self.baud_result = "pass"
        self.log("baud change: code 0x%04X = %d baud (%s)" % (code, baud, self.baud_result))

        def switch():
            self.line.chip_baud = baud
            self.log("chip now at %d baud" % baud)
        # The answer still goes out at the old rate; the chip switches behind it.
        self.link.queue_reliable(c.TYPE_EVENT, command_complete(opcode, bytes([0])), on_sent=switch)

    def _download(self, opcode, params):
        if len(params) < 1:
            self.to_host_event(command_complete(opcode, bytes([ST_INVALID_PARAMS])))
            return
        number = params[0]
        if number & 0x7F == 0 and not (self.download and self.download.count == 1
                                       and self.download.last_number == number):
            if self.download and not self.download.done:
                self.log("download restarted after %d fragments" % self.download.count)
            self.download = dl.Download(self.log, self.counters)
            self.download_result = "running"
            self.download_detail = ""
            self.counters.inc("downloads_started")
        if self.download is None:
            self.counters.inc("fragment_errors")
            self.log("error: fragment %02x without a download" % number)
        elif self.download.done and number != self.download.last_number:
            self.counters.inc("fragment_errors")
            self.log("error: fragment %02x after the last one" % number)
        elif self.download.fragment(number, params[1:]):
            self._finish_download()
        self.to_host_event(command_complete(opcode, bytes([0, number])))

    def _finish_download(self):
        self.patched = True
        ok, detail = self._check_download()
        if ok is None:
            self.download_result = "unchecked"
        else:
            self.download_result = "pass" if ok else "fail"
            self.counters.inc("downloads_ok" if ok else "downloads_failed")
        self.download_detail = detail
        self.log("download check %s: %s" % (self.download_result.upper(), detail))

    def _check_download(self):
        fw_dir = self.cfg.firmware_dir
        if not fw_dir:
            return None, "no firmware folder given"
        pname, cname = VARIANT_FILES[self.cfg.lmp_version == LMP_VERSION_B]
        try:
            with open(os.path.join(fw_dir, pname), "rb") as f:
                img = f.read()
            with open(os.path.join(fw_dir, cname), "rb") as f:
                blk = f.read()
            code = self.baud_code
            if code is None and self.cfg.expect_baud is not None:
                code = rtkfw.BAUD_CODES.get(self.cfg.expect_baud)
            src8 = props.bdaddr_value(self.cfg.bdaddr_src, self.cfg.build_prop)
            want = rtkfw.expected_download(img, blk, self.cfg.rom_version, code, src8)
        except (OSError, rtkfw.FormatError) as e:
            return False, "cannot build the expected download: %s" % e
        return self.download.check(want, len(blk), rtkfw.CONFIG_LAYOUT[len(blk)])

    # ---- towards the host ------------------------------------------------
    def to_host_event(self, evt):
        self.link.queue_reliable(c.TYPE_EVENT, evt)

    def from_btvirt(self, indicator, pkt):
        if indicator == h4.H4_EVT:
            if self.swallow and len(pkt) >= 5 and pkt[0] == EVT_CMD_COMPLETE \
                    and (pkt[3] | (pkt[4] << 8)) == self.swallow[0]:
                self.swallow.pop(0)
                return
            self.counters.inc("events_from_btvirt")
            if self.air:
                self.air.from_btvirt(self.hu, indicator, pkt)
            else:
                self.link.queue_reliable(c.TYPE_EVENT, pkt)
        elif indicator == h4.H4_ACL:
            self.counters.inc("acl_from_btvirt")
            self.link.queue_reliable(c.TYPE_ACL, h4.acl_first_to_host(pkt))
        elif indicator == h4.H4_SCO:
            self.counters.inc("sco_from_btvirt")
            self.link.queue_unreliable(c.TYPE_SCO, pkt)
        else:
            self.counters.inc("btvirt_unknown")

    def hu_to_host(self, indicator, pkt):
        """The head unit's end of the air: events and ACL reliable, SCO unreliable."""
        if indicator == h4.H4_EVT:
            self.link.queue_reliable(c.TYPE_EVENT, pkt)
        else:
            self.from_btvirt(indicator, pkt)


PACKET_HANDLERS = {
    c.TYPE_CMD: Chip._command,
    c.TYPE_ACL: Chip._acl,
    c.TYPE_SCO: Chip._sco,
}

LOCAL_COMMANDS = {
    OP_READ_ERR_DATA_REPORTING: Chip._read_err_data_reporting,
    OP_WRITE_ERR_DATA_REPORTING: Chip._write_err_data_reporting,
    OP_WRITE_INQUIRY_SCAN_TYPE: Chip._write_inquiry_scan_type,
    OP_READ_LOCAL_VERSION: Chip._read_local_version,
    OP_READ_ROM: Chip._read_rom,
    OP_CHANGE_BAUD: Chip._change_baud,
    OP_DOWNLOAD: Chip._download,
}
