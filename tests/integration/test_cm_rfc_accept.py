"""A serial port the head unit offers, end to end through the connection manager of the
test build (dovrad_cmtest) against Bumble phones: the channel registered for 0x1101, its
record found by the phone's SDP client and listed in the inquiry response, and the phone's
connect at the profiles' incoming level 116 (0x0107): an unbonded phone pairs first, an
untrusted one is authorised by the security application, a trusted one is not asked."""

import re

from phones import PhoneSpec
from test_cm import CmRigTest, eir_structures, fields
from test_cm_sdp import spp_record

APP = "hfpApp"              # the security application's queue
LEVEL_116_IN = 0x0107
TIMEOUT_S = 30


class RfcAcceptedTest(CmRigTest):
    """Two unbonded phones without input or output (just works): the first stays untrusted,
    the second is paired as trusted. The tests run in order on one rig."""

    rig_args = {"variant": "b", "debug": True,
                "phones": (PhoneSpec(name="PhoneU", io="no_io"), PhoneSpec(name="PhoneT", io="no_io"))}

    def record(self, pattern, since=None):
        kw = {} if since is None else {"since": since}
        return fields(self.rig.wait_record(pattern, TIMEOUT_S, **kw).string)

    def test_1_channel_and_record_are_found_by_the_phone(self):
        self.rig.request("cmBuildRegisterReq queue=spp0 uuid=0x1101")
        f = self.record(r"^spp0 CM_REGISTER_CFM ")
        self.assertEqual(int(f["result"], 16), 0, f)
        ch = int(f["serverChannel"], 16)
        self.assertNotEqual(ch, 0xFF)
        type(self).channel = ch
        self.rig.request("cmBuildSdsRegisterReq queue=%s record=%s" % (APP, spp_record(ch).hex()))
        m = self.rig.wait_record(r"^%s CM_SDS_REGISTER_CFM handle=(\S+) result=(\S+) " % APP, TIMEOUT_S)
        self.assertEqual(int(m.group(2), 16), 0)
        handle = int(m.group(1), 16)

        phone = self.phones[0]
        found = self.inquire(phone)
        self.assertIn(self.hu, found, found)
        self.assertIn((0x03, bytes([0x01, 0x11])), eir_structures(found[self.hu][2]))

        self.rig.request("CM_SET_SCAN_PARAMETER_REQ queue=%s hold=1" % APP)
        self.rig.wait_record(r"^%s CM_WRITE_SCAN_ENABLE_CFM result=0x00 " % APP, TIMEOUT_S)
        phone.send("CONNECT " + self.hu)
        phone.wait(r"^CONNECTED", TIMEOUT_S)
        phone.send("SDP_CONNECT")
        phone.wait(r"^SDP_CONNECTED", TIMEOUT_S)
        phone.send("SDP_SEARCH 1101")
        m = phone.wait(r"^SDP_HANDLES (\S*)", TIMEOUT_S)
        self.assertIn("%08x" % handle, m.group(1).lower())
        phone.send("SDP_ATTRS %08x 0004" % handle)
        m = phone.wait(r"^SDP_ATTR_BYTES \S+ (\S+)", TIMEOUT_S)
        self.assertIn(bytes([0x19, 0x00, 0x03, 0x08, ch]), bytes.fromhex(m.group(1)))
        phone.send("SDP_DISCONNECT")
        phone.wait(r"^SDP_DISCONNECTED", TIMEOUT_S)
        phone.send("DISCONNECT 0x13")
        phone.wait(r"^DISCONNECTED", TIMEOUT_S)

    def accept(self, phone, trusted):
        """The phone connects to the waiting channel, pairing first; returns the confirm's
        fields and whether the security application was asked to authorise."""
        ch = type(self).channel
        start = len(self.rig.record_lines())
        self.rig.request("cmBuildConnectAbleReq queue=spp0 channel=%d security=0x%04X uuid=0x1101"
                         % (ch, LEVEL_116_IN))
        phone.send("CONNECT " + self.hu)
        phone.wait(r"^CONNECTED", TIMEOUT_S)
        # Like a phone, it pairs and encrypts before it opens the channel.
        phone.send("AUTH")
        f = self.record(r"^%s SC_SSP_JUSTWORKS_IND " % APP, start)
        self.assertEqual(f["addr"], phone.addr, f)
        self.rig.request("scBuildSspJustWorksRes queue=%s accept=1 addr=%s bond=1 trusted=%d"
                         % (APP, phone.addr, int(trusted)))
        phone.wait(r"^AUTH_OK", TIMEOUT_S)
        phone.send("ENCRYPT")
        phone.wait(r"^ENCRYPT_OK", TIMEOUT_S)
        phone.send("RFC_CONNECT %d 2000" % ch)
        pat = re.compile(r"^(spp0 CM_CONNECT_ABLE_CFM |%s SC_AUTHORISE_IND )" % APP)
        m = self.rig.wait_record(pat.pattern, TIMEOUT_S, since=start)
        asked = "SC_AUTHORISE_IND" in m.group(1)
        if asked:
            a = fields(m.string)
            self.assertEqual(a["addr"], phone.addr, a)
            self.rig.request("scBuildAuthoriseRes queue=%s accept=1 addr=%s" % (APP, phone.addr))
        f = self.record(r"^spp0 CM_CONNECT_ABLE_CFM ", start)
        phone.wait(r"^RFC_DLC_OPEN", TIMEOUT_S)
        return f, asked

    def release(self, phone):
        dlci = int(next(ln for ln in reversed(phone.lines) if ln.startswith("RFC_DLC_OPEN")).split()[1])
        phone.send("RFC_DLC_DISCONNECT %d" % dlci)
        f = self.record(r"^spp0 CM_DISCONNECT_IND ")
        self.assertEqual(int(f["result"], 16), 15, f)
        phone.send("DISCONNECT 0x13")
        phone.wait(r"^DISCONNECTED", TIMEOUT_S)

    def test_2_phone_pairs_then_only_an_untrusted_one_is_authorised(self):
        for phone, trusted in ((self.phones[0], False), (self.phones[1], True)):
            with self.subTest(phone=phone.addr, trusted=trusted):
                f, asked = self.accept(phone, trusted)
                self.assertEqual(int(f["result"], 16), 0, f)
                self.assertEqual(f["addr"].upper(), phone.addr.upper())
                self.assertEqual(int(f["serverChannel"], 16), type(self).channel)
                self.assertLessEqual(int(f["maxFrameSize"], 16), 1012)
                self.assertEqual(asked, not trusted)
                self.release(phone)
