"""The device manager in the test build of dovrad (its connection manager a
recording stand-in) against the emulated controller and Bumble phones.
Scenarios that need the same start share one rig."""

import os
import re
import struct
import subprocess
import sys
import unittest

from phones import PhoneSpec
from rig import SERVICE_FORK_LINE, SharedRigTest

SC_DB_READER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "stackbase",
                            "sc_db_reader.py")
BRINGUP_TIMEOUT_S = 20
OP_WRITE_LOCAL_NAME = 0x0C13
OP_SET_EVENT_MASK = 0x0C01


def record_commands(rig):
    """(opcode, parameter bytes) of every command the host sent, from the emulator's record."""
    out = []
    for ln in rig.ctl("RECORD 0 100000")[1:]:
        words = dict(w.split("=", 1) for w in ln.split()[1:] if "=" in w)
        if words.get("type") != "1":
            continue
        pkt = bytes.fromhex(words["data"])
        out.append((pkt[0] | pkt[1] << 8, pkt[3:]))
    return out


def assert_trace_clean(test, rig):
    """tshark and btmon read the whole trace without a malformed frame; (tshark's rows
    of frame number, command opcode, malformed, expert info; btmon's text)."""
    rows = rig.tshark_fields(["frame.number", "bthci_cmd.opcode", "_ws.malformed", "_ws.expert"])
    test.assertTrue(rows, "empty trace")
    test.assertEqual([r for r in rows if r[2]], [], "malformed frames")
    text = rig.btmon_text()
    test.assertNotIn("invalid packet size", text.lower())
    test.assertNotIn("malformed", text.lower())
    return rows, text


class DmRigTest(SharedRigTest):
    """A rig under the test build (DOVRAD_DMTEST), brought up and the controller set up
    by the device manager before the phones power on."""

    binary_env = "DOVRAD_DMTEST"

    @classmethod
    def prepare(cls, rig):
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        rig.wait_log("write name OK", BRINGUP_TIMEOUT_S)
        rig.wait_record(r"^cm DmSetEventMaskCfm status=0x00", BRINGUP_TIMEOUT_S)
        super().prepare(rig)
        cls.a = cls.phones[0] if cls.phones else None

    @classmethod
    def page_scan_on(cls, rig):
        """Page and inquiry scan on through the stand-in; the head unit's address."""
        rig.request("dmSendWriteScanEnableReq scan=3")
        rig.wait_record(r"^cm DmWriteScanEnableCfm status=0x00")
        cls.hu = rig.ctl("LINKS")[0].split("=", 1)[1]


class ControllerInitTest(DmRigTest):
    """After the bring-up (LMP version 10): the device manager's own set-up of the controller."""

    rig_args = {"variant": "b", "debug": True}

    def test_init_commands_in_order_after_the_bringup(self):
        cmds = record_commands(self.rig)
        names = [op for op, _ in cmds]
        self.assertIn(OP_WRITE_LOCAL_NAME, names, self.rig.diag())
        after = cmds[names.index(OP_WRITE_LOCAL_NAME) + 1:]
        want = [
            (0x0C5B, bytes([0x01])),
            (0x1005, b""),
            (0x0C33, struct.pack("<HBHH", 1021, 60, 100, 16)),
            (0x1003, b""),
            (OP_SET_EVENT_MASK, struct.pack("<II", 0xFFFFFFFF, 0x3DBFFFFF)),
        ]
        self.assertEqual(after[:len(want)], want, [(hex(o), p.hex()) for o, p in after[:8]])

    def test_one_register_confirmation_to_the_early_request(self):
        # The stand-in registers at its task's start, before the controller is set up.
        lines = [ln for ln in self.rig.record_lines() if " DmRegisterCfm " in ln]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^cm DmRegisterCfm user=0x000E hex=01000e00$")

    def test_trace_read_by_tshark_and_btmon_without_malformed_frames(self):
        rows, text = assert_trace_clean(self, self.rig)
        self.assertIn("0x0c33", [r[1] for r in rows])
        self.assertIn("Host Buffer Size", text)


class DiscoveryTest(DmRigTest):
    """A discoverable phone: its name read remotely, and found by an inquiry with extended results."""

    rig_args = {"variant": "b", "phones": [PhoneSpec(name="Pixel-Test", cod="5A020C")]}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.phone = cls.a

    def test_remote_name(self):
        self.rig.request("dmSendRemoteNameReq addr=%s" % self.phone.addr)
        m = self.rig.wait_record(r"^cm DmRemoteNameCfm status=(\S+) addr=(\S+) name=(\S*) ")
        self.assertEqual(m.groups(), ("0x00", self.phone.addr, b"Pixel-Test".hex()))

    def test_extended_inquiry_result(self):
        self.rig.request("dmSendWriteInquiryModeReq mode=2")
        self.rig.request("dmSendInquiryReq length=2")
        m = self.rig.wait_record(r"^cm DmExtendedInquiryResultInd addr=(\S+) cod=(\S+) ")
        self.assertEqual(m.groups(), (self.phone.addr, "0x005A020C"))
        self.rig.wait_record(r"^cm DmInquiryCfm status=0x00", 20)

    def test_malformed_request_lines_are_refused(self):
        for line in ("dmSendAclOpenReq addr=00:AA:01", "dmSendRemoteNameReq addr=%s extra=1" % self.phone.addr,
                     "dmSendNoSuchReq", "dmSendWriteScanEnableReq scan=0x100"):
            with self.subTest(line=line):
                with self.assertRaisesRegex(Exception, "ERR"):
                    self.rig.request(line)


def local_acl_packet_types(rig):
    """DM1/DH1 and the multi-slot types the local features allow (bit 0: 3 slots, bit 1: 5 slots)."""
    m = rig.wait_record(r"^cm DmReadLocalFeaturesCfm status=0x00 features=(\S+) ", since=0)
    f0 = bytes.fromhex(m.group(1))[0]
    return 0x0018 | (0x0C00 if f0 & 1 else 0) | (0xC000 if f0 & 2 else 0)


def commands_since(rig, n):
    return record_commands(rig)[n:]


def addr_bytes(text):
    return bytes(int(x, 16) for x in reversed(text.split(":")))


class PhonePagesTest(DmRigTest):
    """Phones page the head unit (page scan on through the stand-in); run in order on one rig."""

    rig_args = {"variant": "b", "phones": [PhoneSpec(name="PhoneA", cod="5A020C"),
                                           PhoneSpec(name="PhoneB", cod="200404")]}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.b = cls.phones[1]
        cls.page_scan_on(rig)

    def page(self, phone):
        n = len(record_commands(self.rig))
        phone.send("CONNECT %s" % self.hu)
        phone.wait(r"^CONNECTED %s" % self.hu)
        return n

    def test_1_first_phone_accepted_as_peripheral_with_its_class_and_page_1(self):
        n = self.page(self.a)
        m = self.rig.wait_record(r"^cm DmAclConnectedInd addr=%s incoming=0x01 cod=(\S+) status=0x00" % self.a.addr)
        self.assertEqual(m.group(1), "0x005A020C")
        cmds = commands_since(self.rig, n)
        self.assertIn((0x0409, addr_bytes(self.a.addr) + bytes([1])), cmds)
        self.rig.ctl("WAIT commands %d" % (n + 2))
        reads = [p for op, p in commands_since(self.rig, n) if op == 0x041C]
        self.assertTrue(reads and reads[0][2] == 1, "remote extended features page 1 not read: %s" % reads)

    def test_2_second_phone_meanwhile_gets_role_0_and_a_role_change(self):
        n = self.page(self.b)
        self.rig.wait_record(r"^cm DmAclConnectedInd addr=%s incoming=0x01 cod=0x00200404 " % self.b.addr)
        self.assertIn((0x0409, addr_bytes(self.b.addr) + bytes([0])), commands_since(self.rig, n))
        self.rig.wait_record(r"^cm DmRoleChangeInd status=0x00 addr=%s role=0x00 " % self.b.addr, since=0)
        self.b.wait(r"^ROLE 1", since=0)

    def test_3_link_loss_and_disconnect(self):
        self.rig.ctl("LINK_LOSS %s" % self.b.addr)
        self.rig.wait_record(r"^cm DmAclDisconnectedInd addr=%s reason=0x08 " % self.b.addr)
        self.b.wait(r"^DISCONNECTED %s 0x08" % self.hu)
        self.a.send("DISCONNECT")
        self.rig.wait_record(r"^cm DmAclDisconnectedInd addr=%s reason=0x13 " % self.a.addr)

    def test_4_opened_indication_once_the_flags_are_0(self):
        self.rig.request("dmSendConfigFlagsReq flags=0")
        self.rig.wait_record(r"^cm DmConfigFlagsCfm flags=0x00000000 ")
        self.page(self.a)
        self.rig.wait_record(r"^cm DmAclOpenedInd addr=%s incoming=0x01 cod=0x005A020C status=0x00 " % self.a.addr)
        self.a.send("DISCONNECT")
        self.rig.wait_record(r"^cm DmAclClosedInd addr=%s reason=0x13 " % self.a.addr)


class HeadUnitPagesTest(DmRigTest):
    """The stand-in opens a link to a phone; power mode, role and release; in order on one rig."""

    rig_args = {"variant": "b", "phones": [PhoneSpec(name="PhoneA")]}

    def test_1_open_gives_one_create_connection(self):
        n = len(record_commands(self.rig))
        self.rig.request("dmSendAclOpenReq addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm DmAclConnectedInd addr=%s incoming=0x00 " % self.a.addr)
        self.rig.wait_record(r"^cm DmAclOpenCfm addr=%s success=0x01 " % self.a.addr)
        self.a.wait(r"^CONNECTION ")
        creates = [p for op, p in commands_since(self.rig, n) if op == 0x0405]
        want = addr_bytes(self.a.addr) + struct.pack("<HBBH", local_acl_packet_types(self.rig), 2, 0, 0)
        self.assertEqual(len(creates), 1, creates)
        self.assertEqual(creates[0][:12], want)

    def test_2_role_switch_and_sniff_indications(self):
        self.rig.request("dmSendSwitchRoleReq addr=%s role=1" % self.a.addr)
        self.rig.wait_record(r"^cm DmRoleChangeInd status=0x00 addr=%s role=0x01 " % self.a.addr)
        self.a.wait(r"^ROLE 0")
        self.rig.request("dmSendSniffModeReq addr=%s max=800 min=400" % self.a.addr)
        self.rig.wait_record(r"^cm DmModeChangeInd status=0x00 addr=%s mode=0x02 interval=0x0320 " % self.a.addr)

    def test_3_released_sniffing_link_exits_sniff_then_disconnects(self):
        n = len(record_commands(self.rig))
        self.rig.request("dmSendAclCloseReq addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm DmAclDisconnectedInd addr=%s reason=0x13 " % self.a.addr)
        ops = [op for op, _ in commands_since(self.rig, n) if op in (0x0804, 0x0406)]
        self.assertEqual(ops, [0x0804, 0x0406])
        self.a.wait(r"^DISCONNECTED ")


AUDIO_OFF = "10800000ffff00000000"


def audio_on(handle, link_type):
    return struct.pack("<HHHBBH", 0x8010, 1, handle, 0, link_type, 0).hex()


class LinkedPhoneTest(DmRigTest):
    """One phone that has paged the head unit and stays connected."""

    rig_args = {"variant": "b", "phones": [PhoneSpec(name="PhoneA")]}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.page_scan_on(rig)
        cls.a.send("CONNECT %s" % cls.hu)
        cls.a.wait(r"^CONNECTED ")
        rig.wait_record(r"^cm DmAcl(Connected|Opened)Ind addr=%s " % cls.a.addr)

    def accepted_with(self, n):
        accepts = [p for op, p in commands_since(self.rig, n) if op == 0x0429]
        self.assertEqual(len(accepts), 1, accepts)
        return struct.unpack_from("<IIHHBH", accepts[0], 6)

    def audio(self, want):
        m = self.rig.wait_record(r"^hfpApp HF_AUDIO_EXT_IND_T .* hex=(\S+)$")
        self.assertEqual(m.group(1), want)

    def loop_back(self, count=10):
        sent = [bytes([n]) * 60 for n in range(count)]
        for data in sent:
            self.a.send("SCO_SEND %s" % data.hex())
        got = [bytes.fromhex(self.a.wait(r"^SCO (\S+)").group(1)) for _ in sent]
        self.assertEqual(got, sent)

    def hu_sync_handle(self):
        """The head unit's synchronous handle, as the emulator lists it."""
        sync = [ln for ln in self.rig.ctl("LINKS") if ln.startswith("sync=")]
        self.assertEqual(len(sync), 1, sync)
        return int(sync[0].split()[0].split("=")[1], 16)


class ScoTest(LinkedPhoneTest):
    """The phone asks for synchronous links; in order on one rig."""

    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneA")]}

    def test_1_phone_esco_accepted_audio_on_looped_back_and_off(self):
        n = len(record_commands(self.rig))
        self.a.send("SCO_SETUP")
        handle = int(self.a.wait(r"^SCO_CONNECTED (\S+) 2").group(1), 16)
        self.assertEqual(self.accepted_with(n), (8000, 8000, 10, 0x0060, 0xFF, 0x038F))
        self.audio(audio_on(self.hu_sync_handle(), 2))
        self.loop_back()
        self.a.send("SCO_DISCONNECT")
        self.a.wait(r"^SCO_DISCONNECTED %s" % ("0x%03X" % handle))
        self.audio(AUDIO_OFF)

    def test_2_phone_sco_accepted_with_the_sco_parameters(self):
        n = len(record_commands(self.rig))
        self.a.send("SCO_SETUP sco")
        self.a.wait(r"^SCO_CONNECTED (\S+) 0")
        self.assertEqual(self.accepted_with(n)[2:], (5, 0x0060, 0, 0x03C7))
        self.audio(audio_on(self.hu_sync_handle(), 0))

    def test_3_second_request_rejected_and_link_loss_sends_audio_off(self):
        n = len(record_commands(self.rig))
        self.a.send("SCO_SETUP")
        self.a.wait(r"^(SCO_FAILED|ERR SCO_SETUP)")
        rejects = [(op, p) for op, p in commands_since(self.rig, n) if op in (0x040A, 0x042A)]
        self.assertEqual([p[6] for _, p in rejects], [0x0D], [(hex(o), p.hex()) for o, p in commands_since(self.rig, n)])
        self.rig.ctl("LINK_LOSS %s" % self.a.addr)
        self.audio(AUDIO_OFF)
        self.rig.wait_record(r"^cm DmAcl(Disconnected|Closed)Ind addr=%s reason=0x08 " % self.a.addr)

    def test_4_trace_of_the_synchronous_links_read_without_malformed_frames(self):
        rows, text = assert_trace_clean(self, self.rig)
        self.assertIn("0x0429", [r[1] for r in rows])
        # SCO data is not traced; the links' commands and events are.
        self.assertIn("Synchronous Connect Complete", text)


class ScoFromHeadUnitTest(LinkedPhoneTest):
    """The stand-in, registered for synchronous links, asks for one."""

    def test_head_unit_esco_to_the_phone(self):
        self.rig.request("dmSendSyncRegisterReq context=7")
        self.rig.wait_record(r"^cm DmSyncRegisterCfm context=0x00000007 ")
        self.rig.request("dmSendSyncConnectReq context=7 addr=%s" % self.a.addr)
        self.assertEqual(self.a.wait(r"^SCO_REQUEST (\d)").group(1), "2")
        m = self.rig.wait_record(r"^cm DmSyncConnectCfm status=0x00 handle=(\S+) addr=%s linkType=0x02 " % self.a.addr)
        self.a.wait(r"^SCO_CONNECTED \S+ 2")
        self.audio(audio_on(int(m.group(1), 16), 2))
        self.loop_back(5)
        self.rig.request("dmSendSyncDisconnectReq handle=%s" % m.group(1))
        self.a.wait(r"^SCO_DISCONNECTED ")
        self.audio(AUDIO_OFF)


class SspPairingTest(DmRigTest):
    """Secure simple pairing with a phone that pages the head unit (security mode 4)."""

    rig_args = {"variant": "b", "phones": [PhoneSpec(name="Phone", io="display_yes_no")]}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        rig.request("dmSendSmSetSecurityModeReq mode=4")
        rig.wait_record(r"^cm DmSmSetSecurityModeCfm success=0x01 mode=0x04 ")
        cls.page_scan_on(rig)

    def page_and_authenticate(self, phone):
        phone.send("CONNECT %s" % self.hu)
        phone.wait(r"^CONNECTED ")
        self.rig.wait_record(r"^cm DmAclConnectedInd addr=%s " % phone.addr)
        phone.send("AUTH")

    def answer_io_capability(self, phone, auth=0x05):
        """The head unit's display and yes/no keys; bonding, with (0x05) or without (0x04) MITM protection."""
        self.rig.wait_record(r"^cm DmSmIoCapabilityRequestInd addr=%s " % phone.addr)
        self.rig.request("dmSendSmIoCapabilityRequestRes addr=%s io=1 auth=0x%02X" % (phone.addr, auth))

    def compare_and_give_the_key_back(self, phone):
        """A numeric comparison confirmed through the stand-in; the link closed by the phone
        and the key put back into the device manager's device list; (key type, key)."""
        self.page_and_authenticate(phone)
        self.answer_io_capability(phone)
        self.rig.wait_record(r"^cm DmSmUserConfirmRequestInd addr=%s cod=0x005A020C " % phone.addr)
        self.rig.request("dmSendUserConfirmReplyReq addr=%s" % phone.addr)
        self.rig.wait_record(r"^cm DmSmSimplePairingCompleteInd addr=%s status=0x00 " % phone.addr)
        key = self.rig.wait_record(r"^cm DmSmLinkKeyInd addr=%s keyType=(\S+) key=(\S+) " % phone.addr)
        phone.wait(r"^AUTH_OK")
        phone.send("DISCONNECT")
        self.rig.wait_record(r"^cm DmAclDisconnectedInd addr=%s reason=0x13 " % phone.addr)
        self.rig.request("DmSmSspAddDeviceReq addr=%s key=%s type=%s" % (phone.addr, key.group(2), key.group(1)))
        self.rig.wait_record(r"^cm DmSmSspAddDeviceCfm addr=%s success=0x01 " % phone.addr)
        return key.groups()



class NumericComparisonTest(SspPairingTest):
    def test_numeric_comparison_through_the_stand_in_and_the_key_taken_back(self):
        self.compare_and_give_the_key_back(self.a)



class RefusedComparisonTest(SspPairingTest):
    def test_refused_comparison_gives_simple_pairing_complete_5(self):
        self.page_and_authenticate(self.a)
        self.answer_io_capability(self.a)
        self.rig.wait_record(r"^cm DmSmUserConfirmRequestInd addr=%s " % self.a.addr)
        self.rig.request("dmSendUserConfirmNegReplyReq addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm DmSmSimplePairingCompleteInd addr=%s status=0x05 " % self.a.addr)
        self.a.wait(r"^AUTH_FAILED ")


class JustWorksTest(SspPairingTest):
    rig_args = {"variant": "b", "phones": [PhoneSpec(name="Headset", io="no_io")]}

    def test_just_works_confirmed_by_the_device_manager(self):
        self.page_and_authenticate(self.a)
        self.answer_io_capability(self.a, auth=0x04)
        mark = len(self.rig.record_lines())
        self.rig.wait_record(r"^cm DmSmSimplePairingCompleteInd addr=%s status=0x00 " % self.a.addr)
        self.a.wait(r"^AUTH_OK")
        later = self.rig.record_lines()[mark:]
        self.assertFalse([ln for ln in later if "DmSmUserConfirmRequestInd" in ln], later)


class LegacyPhoneTest(DmRigTest):
    """A phone without simple pairing that answers a PIN; the head unit opens the link and
    asks for authentication, the PIN comes from the stand-in."""

    rig_args = {"variant": "b", "debug": True,
                "phones": [PhoneSpec(name="OldPhone", cod="5A020C", io="keyboard_only",
                                          ssp=False, pin="1234")]}

    def open_and_authenticate(self):
        self.rig.request("dmSendAclOpenReq addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm DmAclOpenCfm addr=%s success=0x01 " % self.a.addr)
        n = len(record_commands(self.rig))
        self.rig.request("dmSendSmAuthenticateReq addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm DmSmLinkKeyRequestInd addr=%s " % self.a.addr)
        self.assertIn(0x0411, [op for op, _ in commands_since(self.rig, n)])
        self.rig.request("dmSendSmLinkKeyRequestRes addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm DmSmPinRequestInd addr=%s " % self.a.addr)

    def auth_complete_statuses(self):
        """Status of every Authentication Complete in the trace."""
        rows = self.rig.tshark_fields(["bthci_evt.status"], "bthci_evt.code == 0x06")
        return [int(r[0], 16) for r in rows if r and r[0]]

    def authenticate_with_pin(self, pin):
        self.open_and_authenticate()
        self.rig.request("dmSendSmPinRequestRes addr=%s pin=%s" % (self.a.addr, pin.encode().hex()))
        self.a.wait(r"^PIN_ASKED")


class LegacyPinTest(LegacyPhoneTest):
    """The wrong PIN, then the right one; in order on one rig."""

    def test_1_wrong_pin_fails_with_0x05(self):
        self.authenticate_with_pin("9999")
        self.rig.wait_record(r"^cm DmSmAuthenticateCfm addr=%s success=0x00 " % self.a.addr)
        self.assertIn(0x05, self.auth_complete_statuses())
        self.rig.request("dmSendAclCloseReq addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm DmAcl(Disconnected|Closed)Ind addr=%s " % self.a.addr)

    def test_2_right_pin_authenticates_and_gives_the_key(self):
        self.authenticate_with_pin("1234")
        self.rig.wait_record(r"^cm DmSmLinkKeyInd addr=%s keyType=0x00 " % self.a.addr)
        self.rig.wait_record(r"^cm DmSmAuthenticateCfm addr=%s success=0x01 " % self.a.addr)
        self.assertEqual(self.auth_complete_statuses()[-1], 0x00)


class BondingTest(DmRigTest):
    """The stand-in opens a link and bonds with a phone in one go (security mode 4, Just Works):
    one Create Connection; the bonding lets go of the link, the stand-in's release closes it."""

    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="Headset", io="no_io")]}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        rig.request("dmSendSmSetSecurityModeReq mode=4")
        rig.wait_record(r"^cm DmSmSetSecurityModeCfm success=0x01 mode=0x04 ")

    def test_open_and_bonding_share_one_link_that_stays_until_the_stand_in_lets_go(self):
        n = len(record_commands(self.rig))
        self.rig.request("dmSendAclOpenReq addr=%s" % self.a.addr)
        self.rig.request("dmSendSmBondingReq addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm DmAclOpenCfm addr=%s success=0x01 " % self.a.addr, since=0)
        self.rig.wait_record(r"^cm DmSmIoCapabilityRequestInd addr=%s " % self.a.addr, since=0)
        self.rig.request("dmSendSmIoCapabilityRequestRes addr=%s io=1 auth=0x02" % self.a.addr)
        self.rig.wait_record(r"^cm DmSmSimplePairingCompleteInd addr=%s status=0x00 " % self.a.addr)
        self.rig.wait_record(r"^cm DmSmLinkKeyInd addr=%s " % self.a.addr, since=0)
        self.rig.wait_record(r"^cm DmSmBondingCfm addr=%s status=0x00 " % self.a.addr, since=0)
        cmds = commands_since(self.rig, n)
        self.assertEqual(len([op for op, _ in cmds if op == 0x0405]), 1, [hex(op) for op, _ in cmds])
        self.assertIn(0x0C12, [op for op, _ in cmds])
        mark = len(self.rig.record_lines())

        # The bonding's release leaves the stand-in's link up.
        self.rig.request("dmSendReadBdAddrReq")
        self.rig.wait_record(r"^cm DmReadBdAddrCfm ", since=mark)
        self.assertFalse([ln for ln in self.rig.record_lines()[mark:] if "DmAclDisconnectedInd" in ln])
        self.assertNotIn(0x0406, [op for op, _ in commands_since(self.rig, n)])
        self.assertTrue([ln for ln in self.rig.ctl("LINKS")[1:] if ln.startswith("acl=")], self.rig.ctl("LINKS"))

        self.rig.request("dmSendAclCloseReq addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm DmAclDisconnectedInd addr=%s reason=0x13 " % self.a.addr)
        self.a.wait(r"^DISCONNECTED ")


class StoredKeyTest(SspPairingTest):
    """The key of a numeric comparison, given back to the device list, answers the next
    authentication of the phone without asking the stand-in; encryption on request.
    In order on one rig."""

    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="Phone", io="display_yes_no")]}

    def test_1_stored_key_answers_the_head_units_authentication(self):
        key = self.compare_and_give_the_key_back(self.a)[1]

        mark = len(self.rig.record_lines())
        n = len(record_commands(self.rig))
        self.a.send("CONNECT %s" % self.hu)
        self.a.wait(r"^CONNECTED ")
        self.rig.wait_record(r"^cm DmAclConnectedInd addr=%s " % self.a.addr)
        self.rig.request("dmSendSmAuthenticateReq addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm DmSmAuthenticateCfm addr=%s success=0x01 " % self.a.addr)
        cmds = commands_since(self.rig, n)
        self.assertIn((0x040B, addr_bytes(self.a.addr) + bytes.fromhex(key)), cmds,
                      [(hex(o), p.hex()) for o, p in cmds])
        later = self.rig.record_lines()[mark:]
        self.assertFalse([ln for ln in later if "LinkKeyRequestInd" in ln or "IoCapabilityRequestInd" in ln], later)
        StoredKeyTest.key = key

    def test_2_encryption_on_request(self):
        self.rig.request("dmSendSmEncryptReq addr=%s on=1" % self.a.addr)
        self.rig.wait_record(r"^cm DmSmEncryptCfm addr=%s success=0x01 encrypted=0x01 " % self.a.addr)
        rows = self.rig.tshark_fields(["bthci_evt.status", "bthci_evt.encryption_enable"], "bthci_evt.code == 0x08")
        self.assertTrue(rows and rows[-1][0] == "0x00" and rows[-1][1] not in ("", "0", "0x00"), rows)

    def test_3_pairing_trace_read_without_malformed_frames(self):
        rows, text = assert_trace_clean(self, self.rig)
        ops = [r[1] for r in rows]
        for op in ("0x042b", "0x042c", "0x040b", "0x0413"):
            self.assertIn(op, ops)
        self.assertIn("Simple Pairing Complete", text)
        self.assertIn("Encryption Change", text)

    def test_4_stored_key_answers_the_phones_authentication(self):
        self.a.send("DISCONNECT")
        self.rig.wait_record(r"^cm DmAclDisconnectedInd addr=%s reason=0x13 " % self.a.addr)
        mark = len(self.rig.record_lines())
        n = len(record_commands(self.rig))
        self.page_and_authenticate(self.a)
        self.a.wait(r"^AUTH_OK")
        cmds = commands_since(self.rig, n)
        self.assertIn((0x040B, addr_bytes(self.a.addr) + bytes.fromhex(self.key)), cmds,
                      [(hex(o), p.hex()) for o, p in cmds])
        later = self.rig.record_lines()[mark:]
        self.assertFalse([ln for ln in later if "LinkKeyRequestInd" in ln or "IoCapabilityRequestInd" in ln], later)

    def test_5_phone_key_unknown_to_the_head_unit_fails_with_0x06(self):
        self.a.send("DISCONNECT")
        self.rig.wait_record(r"^cm DmAclDisconnectedInd addr=%s reason=0x13 " % self.a.addr)
        self.rig.request("dmSendSmRemoveDeviceReq addr=%s" % self.a.addr)
        self.rig.wait_record(r"^cm DmSmRemoveDeviceCfm ")
        self.page_and_authenticate(self.a)
        self.rig.wait_record(r"^cm DmSmSspLinkKeyRequestInd addr=%s " % self.a.addr)
        self.rig.request("dmSendSmSspLinkKeyRequestRes addr=%s type=254" % self.a.addr)
        self.a.wait(r"^AUTH_FAILED 0x06")


def sc_db_record(addr_text, key, name, key_type=0):
    """One 89-byte bond record as the service writes it."""
    nap, uap, lap = int(addr_text[0:5].replace(":", ""), 16), int(addr_text[6:8], 16), \
        int(addr_text[9:].replace(":", ""), 16)
    return (struct.pack("<IBBHBB", lap, uap, 0, nap, 1, 16) + key + name.encode().ljust(41, b"\0")
            + struct.pack("<I4IBB", 0x5A020C, 0, 0, 0, 0, 1, key_type))


def sc_db_addresses(path):
    """Addresses of the valid records, read by the independent reader of tests/stackbase."""
    out = subprocess.run([sys.executable, SC_DB_READER, path], stdout=subprocess.PIPE, check=True, text=True)
    found = []
    for ln in out.stdout.splitlines():
        m = re.match(r"^rec \d+ ([0-9A-F]{4}):([0-9A-F]{2}):([0-9A-F]{6}) ", ln)
        if m:
            nap, uap, lap = m.groups()
            found.append(":".join([nap[0:2], nap[2:4], uap, lap[0:2], lap[2:4], lap[4:6]]))
    return found


class KeyMissingTest(LegacyPhoneTest):
    """An authentication that ends with status 6 (the phone lost its key) removes the
    phone's bond from sc_db.db and leaves the other bonds."""

    OTHER = "00:AA:01:09:00:42"

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        folder = os.path.join(rig.root, "data", "hux")
        os.makedirs(folder, exist_ok=True)
        cls.db = os.path.join(folder, "sc_db.db")
        with open(cls.db, "wb") as f:
            f.write(struct.pack("<I", 0xFFFF0001))
            f.write(sc_db_record(cls.OTHER, bytes(range(16)), "Other"))
            f.write(sc_db_record(cls.a.addr, bytes(range(16, 32)), "OldPhone"))

    def test_status_6_removes_the_bond(self):
        self.assertEqual(sc_db_addresses(self.db), [self.OTHER, self.a.addr])
        self.rig.ctl("FAIL_NEXT auth 6")
        self.authenticate_with_pin("1234")
        self.rig.wait_record(r"^cm DmSmAuthenticateCfm addr=%s success=0x00 " % self.a.addr)
        self.assertEqual(self.auth_complete_statuses()[-1], 0x06)
        self.assertEqual(sc_db_addresses(self.db), [self.OTHER])


class SecondPairingTest(SspPairingTest):
    """Two numeric comparisons on one device manager, one phone after the other; in order."""

    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneA", io="display_yes_no"),
                                           PhoneSpec(name="PhoneB", cod="200404", io="display_yes_no")]}

    def pair(self, phone):
        mark = len(self.rig.record_lines())
        self.page_and_authenticate(phone)
        self.answer_io_capability(phone)
        self.rig.wait_record(r"^cm DmSmUserConfirmRequestInd addr=%s " % phone.addr)
        self.rig.wait_record(r"^cm DmSmIoCapabilityResponseInd addr=%s " % phone.addr, since=mark)
        self.rig.request("dmSendUserConfirmReplyReq addr=%s" % phone.addr)
        self.rig.wait_record(r"^cm DmSmSimplePairingCompleteInd addr=%s status=0x00 " % phone.addr)
        phone.wait(r"^AUTH_OK")

    def test_1_first_pairing(self):
        self.pair(self.phones[0])
        self.phones[0].send("DISCONNECT")
        self.rig.wait_record(r"^cm DmAclDisconnectedInd addr=%s reason=0x13 " % self.phones[0].addr)

    def test_2_second_pairing_asks_for_the_io_capability_again(self):
        self.pair(self.phones[1])


if __name__ == "__main__":
    unittest.main()
