"""L2CAP in the test build of dovrad (its connection manager the recording
stand-in, which registers PSMs and answers through request lines) against a
Bumble phone over the emulated controller, with tshark reading the trace.
The emulator reports btvirt's buffers (192-byte ACL packets), so a 672-byte
write leaves in fragments. Scenarios of a class run in order on one rig."""

import re
import struct
import unittest

from l2cap_bytes import pattern, signalling
from phones import PhoneSpec
from test_dm import DmRigTest

PSM_STANDIN = 0x1001
PSM_UNREGISTERED = 0x1003
PSM_PHONE = 0x1005
PSM_PHONE_LACKS = 0x1007
ABSENT_PHONE = "00:AA:01:09:00:42"
HU_MTU = 400
FLUSH_MS = 100

SIG_COMMAND_REJECT = 0x01
SIG_CONNECT_REQ = 0x02
SIG_CONNECT_RSP = 0x03
SIG_CONFIG_REQ = 0x04
SIG_CONFIG_RSP = 0x05
SIG_DISCONNECT_REQ = 0x06
SIG_DISCONNECT_RSP = 0x07
SIG_ECHO_REQ = 0x08
SIG_ECHO_RSP = 0x09
SIG_INFO_REQ = 0x0A
SIG_INFO_RSP = 0x0B
HCI_DISCONNECT = "0x0406"

# Directions of the trace's H4 records.
SENT = "0x00"
RECEIVED = "0x01"

FEATURE_BITS = ["btl2cap.info_flowcontrol", "btl2cap.info_retransmission", "btl2cap.info_bidirqos",
                "btl2cap.info_enh_retransmission", "btl2cap.info_streaming", "btl2cap.info_fcs",
                "btl2cap.info_flow_spec", "btl2cap.info_fixedchan", "btl2cap.info_window", "btl2cap.info_unicast"]
TRACE_FIELDS = ["frame.number", "frame.time_relative", "hci_h4.direction", "bthci_acl.pb_flag",
                "bthci_acl.length", "btl2cap.cid", "btl2cap.length", "btl2cap.cmd_code", "btl2cap.cmd_ident",
                "btl2cap.result", "btl2cap.status", "btl2cap.option_mtu", "btl2cap.option_flushto",
                "btl2cap.psm", "btl2cap.dcid", "btl2cap.info_type", "btl2cap.info_mtu", "btl2cap.info_result",
                "btl2cap.rej_reason", "btl2cap.sig_mtu", "bthci_cmd.opcode", "bthci_cmd.reason", "bthci_evt.code",
                "_ws.malformed", "_ws.expert.message"] + FEATURE_BITS


def trace(rig):
    """The trace's frames as dicts of TRACE_FIELDS (tshark reassembles ACL fragments)."""
    return [dict(zip(TRACE_FIELDS, row + [""] * (len(TRACE_FIELDS) - len(row))))
            for row in rig.tshark_fields(TRACE_FIELDS)]


def signalling_frames(rows, code, direction=None):
    """Frames holding a signalling command of that code (tshark lists each command of a frame)."""
    return [r for r in rows if ("0x%02x" % code) in r["btl2cap.cmd_code"].split(",")
            and r["btl2cap.cid"].split(",")[0] == "0x0001"
            and (direction is None or r["hci_h4.direction"] == direction)]


def fragments_of(rows, direction, cid, length):
    """(PB flag, ACL length) of each fragment of the last frame of that length on that CID
    in that direction: tshark shows the reassembled frame on its last fragment."""
    acl = [r for r in rows if r["hci_h4.direction"] == direction and r["bthci_acl.length"]]
    ends = [i for i, r in enumerate(acl) if r["btl2cap.cid"] == "0x%04x" % cid and r["btl2cap.length"] == str(length)]
    if not ends:
        return []
    i = ends[-1]
    out = [acl[i]]
    while out[0]["bthci_acl.pb_flag"] == "1" and i > 0:
        i -= 1
        out.insert(0, acl[i])
    return [(r["bthci_acl.pb_flag"], r["bthci_acl.length"]) for r in out]


class L2capRigTest(DmRigTest):
    """The test build with one Bumble phone, page scan on, the stand-in registered for PSM 0x1001."""

    rig_args = {"variant": "b", "debug": True, "emu_args": ("--buffers", "btvirt"),
                "phones": [PhoneSpec(name="PhoneA")]}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.page_scan_on(rig)
        rig.request("l2caSendRegisterReq psm=0x%04X" % PSM_STANDIN)
        rig.wait_record(r"^cm L2caRegisterCfm psm=0x%04X " % PSM_STANDIN)

    # ---- helpers ---------------------------------------------------------------
    def phone_connects(self):
        self.a.send("CONNECT %s" % self.hu)
        self.a.wait(r"^CONNECTED ")
        self.rig.wait_record(r"^cm DmAcl(Connected|Opened)Ind addr=%s " % self.a.addr)

    def configure(self, cid, hu_mtu=HU_MTU, flush=None):
        """Answers the phone's configuration request with its own options and sends ours
        (MTU, and a flush timeout when given); the confirmation's fields."""
        m = self.rig.wait_record(r"^cm L2caConfigInd cid=%s identifier=(\S+) more=0x00 options=(\S*) " % cid)
        self.rig.request("l2caSendConfigRes cid=%s identifier=%s options=%s" % (cid, m.group(1), m.group(2)))
        if flush is None:
            self.rig.request("l2caSendConfigReq cid=%s options=1 mtu=%d" % (cid, hu_mtu))
        else:
            self.rig.request("l2caSendConfigReq cid=%s options=3 mtu=%d flush=%d" % (cid, hu_mtu, flush))
        return self.rig.wait_record(r"^cm L2caConfigCfm cid=%s result=(\S+) options=(\S+) inMtu=(\S+) "
                                    r"flushTimeout=(\S+) " % cid).groups()

    def accept_from_phone(self, psm=PSM_STANDIN, phone_mtu=672, flush=None, authorise=True):
        """The phone opens a channel to the stand-in's PSM, which accepts and configures;
        (the head unit's CID, the phone's CID)."""
        self.a.send("L2CAP_CONNECT 0x%04X %d" % (psm, phone_mtu))
        if authorise:
            m = self.rig.wait_record(r"^cm DmSmAuthoriseInd addr=%s protocolId=(\S+) channel=(\S+) incoming=0x01 "
                                     % self.a.addr)
            self.rig.request("dmSendSmAuthoriseRes addr=%s protocol=%s channel=%s incoming=1 authorised=1"
                             % (self.a.addr, m.group(1), m.group(2)))
        m = self.rig.wait_record(r"^cm L2caConnectInd identifier=(\S+) addr=%s cid=(\S+) psm=0x%04X "
                                 % (self.a.addr, psm))
        ident, cid = m.groups()
        self.rig.request("l2caSendConnectRes cid=%s identifier=%s response=0" % (cid, ident))
        self.assertEqual(self.configure(cid, flush=flush)[:3], ("0x0000", "0x%04X" % (3 if flush else 1),
                                                                 "0x%04X" % HU_MTU))
        opened = self.a.wait(r"^L2CAP_OPEN %d (\d+) (\d+) (\d+)" % psm)
        self.assertEqual(int(opened.group(3)), HU_MTU)
        return cid, int(opened.group(1))

    def phone_data(self, cid):
        return bytes.fromhex(self.a.wait(r"^L2CAP_DATA %d (\S*)" % cid).group(1))

    def signal(self, code, identifier, payload=b""):
        self.a.send("SIG_SEND %s" % signalling(code, identifier, payload).hex())

    def signal_answer(self, code, identifier):
        """The payload of the head unit's next signalling command of that code and identifier."""
        while True:
            pdu = bytes.fromhex(self.a.wait(r"^SIG (\S+)").group(1))
            if pdu[0] == code and pdu[1] == identifier:
                n = struct.unpack_from("<H", pdu, 2)[0]
                return pdu[4:4 + n]

    def assert_trace_clean(self, rows):
        self.assertTrue(rows)
        self.assertEqual([r for r in rows if r["_ws.malformed"]], [], "malformed frames")
        self.assertEqual([r for r in rows if "Unknown" in r["_ws.expert.message"]], [])


class PhoneOpensTest(L2capRigTest):
    """The phone opens channels to the stand-in's PSM; the device manager asks the
    stand-in to authorise each (security mode 2, incoming authorisation by default)."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        rig.request("dmSendSmSetSecurityModeReq mode=2")
        rig.wait_record(r"^cm DmSmSetSecurityModeCfm success=0x01 mode=0x02 ")
        rig.request("dmSendSmSetDefaultSecurityReq security=0x0001")

    def test_1_pending_authorisation_indication_accept_configuration_and_data(self):
        self.phone_connects()
        self.cid, self.phone_cid = self.accept_from_phone()
        type(self).cid, type(self).phone_cid = self.cid, self.phone_cid
        rows = trace(self.rig)
        rsps = signalling_frames(rows, SIG_CONNECT_RSP, SENT)
        self.assertEqual([(r["btl2cap.result"], r["btl2cap.status"]) for r in rsps][:2],
                         [("0x0001", "0x0002"), ("0x0000", "0x0000")])
        # The access check ran (the authorisation indication) before the stand-in heard of the channel.
        lines = self.rig.record_lines()
        auth = next(i for i, ln in enumerate(lines) if ln.startswith("cm DmSmAuthoriseInd "))
        ind = next(i for i, ln in enumerate(lines) if ln.startswith("cm L2caConnectInd "))
        self.assertLess(auth, ind)
        self.assertIn("channel=0x%08X" % PSM_STANDIN, lines[auth])
        # Configuration both ways as tshark reads it: the phone's MTU 672, ours 400.
        self.assertEqual([r["btl2cap.option_mtu"] for r in signalling_frames(rows, SIG_CONFIG_REQ)],
                         ["672", str(HU_MTU)])

    def test_2_phone_write_of_the_configured_mtu_arrives_as_one_flat_buffer(self):
        self.a.send("L2CAP_SEND_SIZE %d %d" % (self.phone_cid, HU_MTU))
        m = self.rig.wait_record(r"^cm L2caDataReadInd cid=%s psm=0x%04X length=(\S+) dropped=0x0000 data=(\S*) "
                                 % (self.cid, PSM_STANDIN))
        self.assertEqual(int(m.group(1), 16), HU_MTU)
        self.assertEqual(bytes.fromhex(m.group(2)), pattern(HU_MTU))
        # It came in 192-byte fragments, the first handed up as PB 10b.
        self.assertEqual(fragments_of(trace(self.rig), RECEIVED, int(self.cid, 16), HU_MTU),
                         [("2", "192"), ("1", "192"), ("1", "20")])

    def test_3_head_unit_write_of_672_leaves_in_fragments_of_the_acl_length(self):
        self.rig.request("l2caSendDataWriteReq cid=%s size=672" % self.cid)
        self.assertEqual(self.phone_data(self.phone_cid), pattern(672))
        self.rig.wait_record(r"^cm L2caDataWriteCfm cid=%s length=0x02A0 result=0x0000 " % self.cid)
        self.assertEqual(fragments_of(trace(self.rig), SENT, self.phone_cid, 672),
                         [("0", "192"), ("1", "192"), ("1", "192"), ("1", "100")])

    def test_4_phone_disconnect_then_idle_acl_closed_250_ms_later(self):
        self.a.send("L2CAP_DISCONNECT %d" % self.phone_cid)
        m = self.rig.wait_record(r"^cm L2caDisconnectInd identifier=(\S+) cid=%s " % self.cid)
        self.rig.request("l2caSendDisconnectRes identifier=%s cid=%s" % (m.group(1), self.cid))
        self.a.wait(r"^DISCONNECTED %s 0x13" % self.hu)
        self.rig.wait_record(r"^cm DmAcl(Closed|Disconnected)Ind addr=%s " % self.a.addr)
        rows = trace(self.rig)
        rsp = signalling_frames(rows, SIG_DISCONNECT_RSP, SENT)[-1]
        disc = [r for r in rows if r["bthci_cmd.opcode"] == HCI_DISCONNECT][-1]
        self.assertEqual(disc["bthci_cmd.reason"], "0x13")
        gap = float(disc["frame.time_relative"]) - float(rsp["frame.time_relative"])
        # The idle timer runs 250 ms from the response (the completed packet of the
        # response, back at once, does not close the link); the upper bound only says
        # that it was this timer.
        self.assertGreaterEqual(gap, 0.245, (rsp, disc))
        self.assertLess(gap, 2.0, (rsp, disc))
        between = range(int(rsp["frame.number"]) + 1, int(disc["frame.number"]))
        events = [r["bthci_evt.code"] for r in rows if int(r["frame.number"]) in between]
        self.assertIn("0x13", events)

    def test_5_access_refused_by_the_authorisation_answer_gives_result_3(self):
        self.phone_connects()
        self.a.send("L2CAP_CONNECT 0x%04X" % PSM_STANDIN)
        m = self.rig.wait_record(r"^cm DmSmAuthoriseInd addr=%s protocolId=(\S+) channel=(\S+) " % self.a.addr)
        self.rig.request("dmSendSmAuthoriseRes addr=%s protocol=%s channel=%s incoming=1 authorised=0"
                         % (self.a.addr, m.group(1), m.group(2)))
        self.a.wait(r"^L2CAP_CONNECT_FAILED ")
        rsp = signalling_frames(trace(self.rig), SIG_CONNECT_RSP, SENT)[-1]
        self.assertEqual(rsp["btl2cap.result"], "0x0003")
        self.assertFalse([ln for ln in self.rig.record_lines()[self.rig.record_pos:] if " L2caConnectInd " in ln])

    def test_6_trace_decoded_without_malformed_frames(self):
        rows = trace(self.rig)
        self.assert_trace_clean(rows)
        codes = {c for r in rows if r["btl2cap.cid"].split(",")[0] == "0x0001"
                 for c in r["btl2cap.cmd_code"].split(",")}
        self.assertTrue({"0x02", "0x03", "0x04", "0x05", "0x06", "0x07"} <= codes, codes)


class SignallingTest(L2capRigTest):
    """Requests on the signalling channel, some built by hand; a channel stays open
    so that the link is never idle between them."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a.send("CONNECT %s" % cls.hu)
        cls.a.wait(r"^CONNECTED ")

    def test_0_information_request_before_any_channel_keeps_the_link(self):
        # As phones do before their first connection request: the answer's completed
        # packet must not close the link that has no channel yet.
        self.signal(SIG_INFO_REQ, 0x20, struct.pack("<H", 2))
        self.signal_answer(SIG_INFO_RSP, 0x20)
        self.signal(SIG_ECHO_REQ, 0x25, b"still there")
        self.assertEqual(self.signal_answer(SIG_ECHO_RSP, 0x25), b"ack!")
        rows = trace(self.rig)
        self.assertIn("0x13", [r["bthci_evt.code"] for r in rows])
        self.assertEqual([r for r in rows if r["bthci_cmd.opcode"] == HCI_DISCONNECT], [])
        self.assertFalse([ln for ln in self.a.lines if ln.startswith("DISCONNECTED")])

    def test_1_open_a_channel_to_keep_the_link(self):
        type(self).cid, type(self).phone_cid = self.accept_from_phone(authorise=False)

    def test_2_psm_nobody_registered_gets_result_2_and_no_channel(self):
        self.a.send("L2CAP_CONNECT 0x%04X" % PSM_UNREGISTERED)
        self.a.wait(r"^L2CAP_CONNECT_FAILED ")
        rsp = signalling_frames(trace(self.rig), SIG_CONNECT_RSP, SENT)[-1]
        self.assertEqual((rsp["btl2cap.result"], rsp["btl2cap.dcid"]), ("0x0002", "0x0000"))
        self.assertFalse([ln for ln in self.rig.record_lines()
                          if " L2caConnectInd " in ln and "psm=0x%04X" % PSM_UNREGISTERED in ln])

    def test_3_echo_answered_ack(self):
        # (tshark takes an echo request without data for malformed.)
        for data in (b"x", b"ping", bytes(40)):
            with self.subTest(data=data):
                self.signal(SIG_ECHO_REQ, 0x21, data)
                self.assertEqual(self.signal_answer(SIG_ECHO_RSP, 0x21), b"ack!")

    def test_4_information_type_1_gives_670_and_type_2_mask_0(self):
        self.signal(SIG_INFO_REQ, 0x22, struct.pack("<H", 1))
        self.assertEqual(self.signal_answer(SIG_INFO_RSP, 0x22), struct.pack("<HHH", 1, 0, 670))
        self.signal(SIG_INFO_REQ, 0x23, struct.pack("<H", 2))
        self.assertEqual(self.signal_answer(SIG_INFO_RSP, 0x23), struct.pack("<HHI", 2, 0, 0))

    def test_5_49_byte_signalling_payload_rejected_with_mtu_48_and_identifier_0(self):
        self.signal(SIG_ECHO_REQ, 0x24, bytes(45))
        self.assertEqual(self.signal_answer(SIG_COMMAND_REJECT, 0), struct.pack("<HH", 1, 48))

    def test_6_channel_still_carries_data(self):
        self.a.send("L2CAP_SEND %d 0102030405" % self.phone_cid)
        self.rig.wait_record(r"^cm L2caDataReadInd cid=%s .* data=0102030405 " % self.cid)

    def test_7_trace_decodes_every_command(self):
        rows = trace(self.rig)
        self.assert_trace_clean(rows)
        echo = signalling_frames(rows, SIG_ECHO_RSP, SENT)
        self.assertEqual(len(echo), 4)
        info = {r["btl2cap.cmd_ident"]: r for r in signalling_frames(rows, SIG_INFO_RSP, SENT)}
        self.assertEqual((info["0x22"]["btl2cap.info_type"], info["0x22"]["btl2cap.info_mtu"]), ("0x0001", "670"))
        # The mask: every feature bit tshark names is clear (basic mode only).
        for ident in ("0x20", "0x23"):
            self.assertEqual((info[ident]["btl2cap.info_type"], info[ident]["btl2cap.info_result"]),
                             ("0x0002", "0x0000"))
            self.assertEqual({info[ident][f] for f in FEATURE_BITS}, {"0"}, info[ident])
        rej = signalling_frames(rows, SIG_COMMAND_REJECT, SENT)
        self.assertEqual([(r["btl2cap.rej_reason"], r["btl2cap.sig_mtu"], r["btl2cap.cmd_ident"]) for r in rej],
                         [("0x0001", "48", "0x00")])


class HeadUnitOpensTest(L2capRigTest):
    """The stand-in opens channels to the phone's PSM."""

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a.send("L2CAP_SERVER 0x%04X" % PSM_PHONE)
        cls.a.wait(r"^L2CAP_SERVER ")

    def connect(self, remote):
        self.rig.request("l2caSendConnectReq addr=%s psm=0x%04X remote=0x%04X" % (self.a.addr, PSM_STANDIN, remote))
        return self.rig.wait_record(r"^cm L2caConnectCfm addr=%s cid=(\S+) psm=0x%04X result=(\S+) "
                                    % (self.a.addr, PSM_STANDIN)).groups()

    def test_1_page_connect_configure_with_flush_timeout_and_data_both_ways(self):
        cid, result = self.connect(PSM_PHONE)
        self.assertEqual(result, "0x0000")
        self.a.wait(r"^CONNECTION ")
        # The phone's configuration request comes before our answer: the channel opens
        # only when both directions are done, so a write given now leaves after our answer.
        m = self.rig.wait_record(r"^cm L2caConfigInd cid=%s identifier=(\S+) more=0x00 options=(\S*) " % cid)
        self.rig.request("l2caSendConfigReq cid=%s options=3 mtu=%d flush=%d" % (cid, HU_MTU, FLUSH_MS))
        # (The phone's answer holds only the MTU it took; the flush timeout stays ours.)
        self.rig.wait_record(r"^cm L2caConfigCfm cid=%s result=0x0000 " % cid)
        self.rig.request("l2caSendDataWriteReq cid=%s size=672" % cid)
        self.rig.request("l2caSendConfigRes cid=%s identifier=%s options=%s" % (cid, m.group(1), m.group(2)))
        opened = self.a.wait(r"^L2CAP_OPEN %d (\d+) (\d+) (\d+)" % PSM_PHONE)
        phone_cid, remote_cid = int(opened.group(1)), int(opened.group(2))
        self.assertEqual(self.phone_data(phone_cid), pattern(672))
        self.rig.wait_record(r"^cm L2caDataWriteCfm cid=%s length=0x02A0 result=0x0000 " % cid)
        rows = trace(self.rig)
        our_rsp = signalling_frames(rows, SIG_CONFIG_RSP, SENT)[-1]
        data = [r for r in rows if r["hci_h4.direction"] == SENT and r["btl2cap.cid"] == "0x%04x" % remote_cid]
        self.assertTrue(data and int(data[0]["frame.number"]) > int(our_rsp["frame.number"]), (our_rsp, data))
        # With a flush timeout configured the first fragment is flushable (PB 10b).
        self.assertEqual(fragments_of(rows, SENT, remote_cid, 672),
                         [("2", "192"), ("1", "192"), ("1", "192"), ("1", "100")])
        flush = [r["btl2cap.option_flushto"] for r in signalling_frames(rows, SIG_CONFIG_REQ, SENT)]
        self.assertEqual(flush[-1], str(FLUSH_MS))
        # And the phone's data back.
        self.a.send("L2CAP_SEND %d %s" % (phone_cid, b"from the phone".hex()))
        self.rig.wait_record(r"^cm L2caDataReadInd cid=%s .* data=%s " % (cid, b"from the phone".hex()))
        type(self).cid = cid

    def test_2_disconnect_confirmed_0(self):
        self.rig.request("l2caSendDisconnectReq cid=%s" % self.cid)
        self.rig.wait_record(r"^cm L2caDisconnectCfm cid=%s result=0x0000 " % self.cid)
        self.a.wait(r"^L2CAP_CLOSED ")

    def test_3_psm_the_phone_lacks_gives_result_2(self):
        cid, result = self.connect(PSM_PHONE_LACKS)
        self.assertEqual(result, "0x0002")

    def test_4_absent_device_gives_link_lost(self):
        self.rig.request("l2caSendConnectReq addr=%s psm=0x%04X remote=0x%04X" % (ABSENT_PHONE, PSM_STANDIN, PSM_PHONE))
        self.rig.wait_record(r"^cm L2caConnectCfm addr=%s cid=\S+ psm=0x%04X result=0xDDDE "
                             % (ABSENT_PHONE, PSM_STANDIN), timeout=30)

    def test_5_trace_decoded_without_malformed_frames(self):
        self.assert_trace_clean(trace(self.rig))


if __name__ == "__main__":
    unittest.main()
