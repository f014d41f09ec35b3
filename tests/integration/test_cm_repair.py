"""Re-pairing through the connection manager of the test build (dovrad_cmtest) against a
Bumble phone: a phone bonded by simple pairing forgets its key; the head unit's next secured
RFCOMM connect fails for security, the security controller pairs again 300 ms later and the
connect, retried once, ends 0 with the new key stored."""

import unittest

from phones import PhoneSpec
from test_cm_pairing import PairingRigTest, phone_key
from test_cm_rfc import TIMEOUT_S, RfcSecureOutgoingTest


class RepairTest(RfcSecureOutgoingTest, PairingRigTest):
    """One phone without input or output (just works), its server channel listening; the first
    test (the secured connect's own) bonds it."""

    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneP", io="no_io")]}

    def test_b_phone_that_forgot_its_key_is_paired_again(self):
        self.a.send("DISCONNECT 0x13")
        self.a.wait(r"^DISCONNECTED", TIMEOUT_S)
        self.rig.empty_phone_keys(0)
        self.assertIsNone(phone_key(self.rig, 0))
        ch = self.register()
        self.connect_secured(ch)
        # The first attempt fails for security: the phone has no key for the one handed over.
        self.rig.wait_log(r"dm_sm_hci_auth_failure error: status\(06\)", TIMEOUT_S)
        self.rig.wait_log(r"MSG_TYPE_REBOND", TIMEOUT_S)
        self.just_works()
        f = self.record(r"^sppApp CM_CONNECT_CFM ")
        self.assertEqual(int(f["result"], 16), 0, f)
        self.a.wait(r"^RFC_DLC_OPEN", TIMEOUT_S)
        rec = self.records()[self.a.addr]
        # The phone's emptied store holds the new pairing's key again, the same as the record's.
        self.assertIsNotNone(phone_key(self.rig, 0))
        self.assertEqual(rec["key"], phone_key(self.rig, 0))
        self.release(int(f["linkId"], 16), ch)
        self.rig.request("cmBuildFreeServerChannelReq queue=sppApp channel=%d" % ch)


if __name__ == "__main__":
    unittest.main()
