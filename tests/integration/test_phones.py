"""The rig's phones: Bumble devices on the emulator's phone ports, linked to
each other through the emulated air (both ends seen by the emulator)."""

import os
import unittest

from phones import PhoneSpec
from rig import SharedRigTest

SCO_PACKETS = 20


class PhonePairTest(SharedRigTest):
    """Two phones on one rig: the scenarios share it and run in order."""

    rig_args = {"phones": [PhoneSpec(name="PhoneA"), PhoneSpec(name="PhoneB", cod="200404")]}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a, cls.b = cls.phones

    def connect(self):
        self.a.send("CONNECT %s" % self.b.addr)
        self.a.wait(r"^CONNECTED %s" % self.b.addr)
        self.b.wait(r"^CONNECTION %s" % self.a.addr)

    def test_1_pairing_and_esco_with_data_in_order_both_ways(self):
        self.connect()
        self.a.send("AUTH")
        self.a.wait(r"^AUTH_OK")
        self.a.send("ENCRYPT")
        self.a.wait(r"^ENCRYPT_OK")
        self.a.send("SCO_SETUP")
        self.assertEqual(self.b.wait(r"^SCO_REQUEST (\d)").group(1), "2")
        ha = self.a.wait(r"^SCO_CONNECTED (\S+) 2").group(1)
        self.b.wait(r"^SCO_CONNECTED (\S+) 2")
        sent = ["%02x" % n * 60 for n in range(SCO_PACKETS)]
        for data in sent:
            self.a.send("SCO_SEND %s" % data)
        got = [self.b.wait(r"^SCO (\S+)").group(1) for _ in sent]
        self.assertEqual(got, sent)
        self.b.send("SCO_SEND 0102")
        self.assertEqual(self.a.wait(r"^SCO (\S+)").group(1), "0102")
        self.a.send("SCO_DISCONNECT")
        self.a.wait(r"^SCO_DISCONNECTED %s" % ha)
        self.b.wait(r"^SCO_DISCONNECTED \S+ 0x13")

    def test_2_sco_rejected_and_link_loss_on_both_ends(self):
        self.b.send("SCO_POLICY reject 0x0D")
        self.b.wait(r"^SCO_POLICY reject")   # set before the request can reach it
        self.a.send("SCO_SETUP sco")
        self.assertEqual(self.b.wait(r"^SCO_REQUEST (\d)").group(1), "0")
        self.a.wait(r"^(SCO_FAILED|ERR SCO_SETUP)")
        self.b.send("SCO_POLICY accept")
        self.b.wait(r"^SCO_POLICY accept")
        self.rig.ctl("LINK_LOSS %s end=phone0" % self.b.addr)
        self.a.wait(r"^DISCONNECTED %s 0x08" % self.b.addr)
        self.b.wait(r"^DISCONNECTED %s 0x08" % self.a.addr)

    def test_3_reconnect_with_the_stored_key(self):
        self.connect()
        self.assertTrue(os.path.getsize(self.rig.phone_keys(0)) > 0)
        self.a.send("AUTH")
        self.a.wait(r"^(AUTH_OK|CONFIRM)")
        self.assertEqual(self.a.lines[-1], "AUTH_OK", "the stored key was not used")
        self.b.send("DISCONNECT")
        self.a.wait(r"^DISCONNECTED %s 0x13" % self.b.addr)
        self.b.wait(r"^DISCONNECTED %s" % self.a.addr)


if __name__ == "__main__":
    unittest.main()
