"""The hands-free application in its row of the connection-manager test build
(CMTEST_HF_APP=1): it starts with the service, and a connect command is
answered with the connecting lines before its "OK"."""

import unittest

from rig import SERVICE_FORK_LINE, SharedRigTest

BRINGUP_TIMEOUT_S = 30
STANDIN = "pbapApp"


class HandsFreeRowTest(SharedRigTest):
    binary_env = "DOVRAD_CMTEST"
    rig_args = {"variant": "b"}
    service_env = {"CMTEST_HF_APP": "1"}

    @classmethod
    def prepare(cls, rig):
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        rig.request("CM_SUBSCRIBE_EVENTS_REQ queue=%s mask=0x3F flags=0xFFFFFFFF" % STANDIN,
                    timeout=BRINGUP_TIMEOUT_S)
        rig.wait_record(r"^%s CM_EV_READY_IND" % STANDIN, BRINGUP_TIMEOUT_S, since=0)
        super().prepare(rig)

    def test_connect_command_gives_the_connecting_lines(self):
        self.rig.wait_log("at_send_init", 10)
        got = self.rig.at("AT#SC001122334455")
        self.assertTrue(got.endswith("\r\nIV\r\n\r\nMF10\r\n\r\nMG1\r\n\r\nOK\r\n"), got)
        self.rig.wait_log(r"hfp_connect 0011:22:334455 new\(1\)", 10)


if __name__ == "__main__":
    unittest.main()
