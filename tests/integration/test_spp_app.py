"""The SPP application in its row of the connection-manager test build (CMTEST_APPS=sppApp)
against a Bumble phone: the "iphone" and "android" records it registers at start, a phone
connecting to one with its data on the second terminal, a bridge client on
"/dev/socket/hux_spp" naming the phone and getting a connection with the held "ATST19\\r"
sent 500 ms later and data both ways, and the record registered again after each
connection."""

import os
import socket
import time
import unittest

from phones import PhoneSpec
from rig import SERVICE_FORK_LINE, SharedRigTest
from test_hf import answer_security
from test_hfp_app import Terminal, lines_of
from test_spp import IPHONE_UUID, SppTest

TIMEOUT_S = 30
STANDIN = "pbapApp"
SERIAL_CHANNEL = 12
MCC_MSC = 0x38
# The application's modem status on the wire (V.24 octet with EA): 0x05 answering is RTC
# and RTR, 0x0A connecting RTC, RTR and DV.
MSC_RESPONDER = 0x0D
MSC_INITIATOR = 0x8D


class SppAppTest(SharedRigTest):
    """One phone; the scenarios run in order on the one rig."""

    binary_env = "DOVRAD_CMTEST"
    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneS", io="no_io")]}
    service_env = {"CMTEST_APPS": "sppApp"}

    @classmethod
    def prepare(cls, rig):
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        rig.request("CM_SUBSCRIBE_EVENTS_REQ queue=%s mask=0x3F flags=0xFFFFFFFF" % STANDIN, timeout=TIMEOUT_S)
        rig.wait_record(r"^%s CM_EV_READY_IND" % STANDIN, TIMEOUT_S, since=0)
        # RFCOMM's own PSM with no security of its own, as the profile managers leave it.
        rig.request("post queue=scApp to=sc cls=0x0102 hex=0000000003000000010000000000000000000000")
        super().prepare(rig)
        cls.answerer = cls.keep(answer_security(rig))
        cls.a = cls.phones[0]
        cls.cmd = cls.keep(Terminal(os.path.join(rig.root, "dev", "hux")))
        cls.second = cls.keep(Terminal(os.path.join(rig.root, "dev", "rf_serial")))
        cls.hu = rig.ctl("LINKS")[0].split("=", 1)[1]
        cls.hexaddr = cls.a.addr.replace(":", "").upper()[:12]

    search_attrs = SppTest.search_attrs

    def iphone_channel(self):
        """The server channel of the "iphone" record, read from the phone's own search."""
        attrs = self.search_attrs(IPHONE_UUID)
        at = attrs.find(bytes.fromhex("350519000308"))
        self.assertGreater(at, 0, attrs.hex())
        return attrs[at + 6]

    def wait_msc(self, since, signals):
        """The application's modem-status command at the phone since line `since`."""
        self.a.wait(r"^RFC_MCC 0x%02X cmd [0-9a-f]{2}%02x$" % (MCC_MSC, signals), TIMEOUT_S, since=since)

    def registered(self, count):
        self.rig.wait_log(r"activate_cfm iphone registered", TIMEOUT_S, count=count)

    def link_up(self):
        """An encrypted link from the phone, made again when the head unit closed it."""
        self.a.drain()
        if any(ln.startswith("CONNECTED") for ln in self.a.lines) and \
                not any(ln.startswith("DISCONNECTED") for ln in self.a.lines[self.connected_at:]):
            return
        self.connected_at = len(self.a.lines)
        self.a.send("CONNECT " + self.hu)
        self.a.wait(r"^CONNECTED", TIMEOUT_S)
        self.a.send("AUTH")
        self.a.wait(r"^AUTH_OK", TIMEOUT_S)
        self.a.send("ENCRYPT")
        self.a.wait(r"^ENCRYPT_OK", TIMEOUT_S)

    connected_at = 0

    def test_1_phone_connects_to_the_iphone_record_and_its_data_reaches_the_second_terminal(self):
        # Both records registered at start: the phone finds "iphone" by its UUID.
        self.registered(1)
        self.link_up()
        ch = self.iphone_channel()
        cmd_mark, second_mark = self.cmd.mark(), self.second.mark()
        since = len(self.a.lines)
        self.a.send("RFC_CONNECT %d 1012" % ch)
        dlci = int(self.a.wait(r"^RFC_DLC_OPEN (\d+) ", TIMEOUT_S, since=since).group(1))
        # The phone connected: modem status 0x05.
        self.wait_msc(since, MSC_RESPONDER)
        self.second.wait("AA", second_mark)
        self.a.send("RFC_SEND %d 01ab" % dlci)
        got = lines_of(self.second.wait("ZB01AB", second_mark))
        self.assertIn("AA", got)
        # Its end: "SS", and the record is registered anew, so the phone finds it again.
        self.a.send("RFC_DLC_DISCONNECT %d" % dlci)
        self.cmd.wait("SS", cmd_mark)
        self.registered(2)
        self.link_up()
        self.assertEqual(self.iphone_channel(), ch)

    def test_2_bridge_client_gets_a_connection_the_held_bytes_and_data_both_ways(self):
        self.a.send("RFC_PUBLISH_NAMED %d 1101 BumbleSerial" % SERIAL_CHANNEL)
        self.a.wait(r"^RFC_PUBLISHED")
        self.a.send("RFC_LISTEN %d 1012" % SERIAL_CHANNEL)
        self.a.wait(r"^RFC_LISTENING")
        cmd_mark = self.cmd.mark()
        since = len(self.a.lines)
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.connect(os.path.join(self.rig.root, "dev", "socket", "hux_spp"))
        try:
            client.sendall(self.hexaddr.encode())
            dlci = int(self.a.wait(r"^RFC_DLC_OPEN (\d+) ", 60, since=since).group(1))
            self.cmd.wait("SV", cmd_mark)
            # This side connected: modem status 0x0A.
            # This side connected: modem status 0x0A.
            self.wait_msc(since, MSC_INITIATOR)
            # The held bytes about 500 ms after the connection.
            m = self.a.wait(r"^RFC_DATA %d ([0-9a-f]+)" % dlci, TIMEOUT_S, since=since)
            self.assertEqual(bytes.fromhex(m.group(1)), b"ATST19\r")
            client.sendall(b"from the bridge")
            m = self.a.wait(r"^RFC_DATA %d ([0-9a-f]+)" % dlci, TIMEOUT_S)
            self.assertEqual(bytes.fromhex(m.group(1)), b"from the bridge")
            self.a.send("RFC_SEND %d %s" % (dlci, b"to the bridge".hex()))
            client.settimeout(TIMEOUT_S)
            got = b""
            while len(got) < len(b"to the bridge"):
                chunk = client.recv(100)
                self.assertTrue(chunk, "the bridge closed")
                got += chunk
            self.assertEqual(got, b"to the bridge")
            # The phone's disconnect: "SS", and the bridge client's socket is closed.
            self.a.send("RFC_DLC_DISCONNECT %d" % dlci)
            self.cmd.wait("SS", cmd_mark)
            self.assertEqual(client.recv(100), b"")
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main()
