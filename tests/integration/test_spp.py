"""The SPP manager's four instances in the connection-manager test build
(dovrad_cmtest; the SPP application's queue sppApp is the scripted stand-in)
against a Bumble phone: the "iphone" and "android" records found by their
UUIDs, a phone's connection with data both ways and the record gone after it,
and the head unit's own connects by a 128-bit UUID and by a plain serial
connect that offers the phone's service names. With the hands-free application
in its row connected to the phone as gateway, the "android" record is found too."""

import struct
import unittest

from phones import PhoneSpec
from rig import SERVICE_FORK_LINE, SharedRigTest
from test_cm import CmRigTest, fields

TIMEOUT_S = 30
IPHONE_UUID = "EC884348-CD41-40A2-9727-575D50BF1FD3"
ANDROID_UUID = "4DE17A00-52CB-11E6-BDF4-0800200C9A66"
PHONE_UUID = "8E1A6C2B-3F44-4B1D-9C55-0A1B2C3D4E5F"
UUID_CHANNEL = 9
GATEWAY_CHANNEL = 3
SERIAL_CHANNELS = {10: "BumbleSerialA", 11: "BumbleSerialB"}
BIG = 65536
SECURITY_OUT = 0x0830    # the default: authenticated and encrypted


def pattern(offset, n):
    """The phone agent's counting pattern (32-bit little-endian words numbered from 0)."""
    first, last = offset // 4, (offset + n + 3) // 4
    words = struct.pack("<%dI" % (last - first), *[w & 0xFFFFFFFF for w in range(first, last)])
    return words[offset - first * 4:offset - first * 4 + n]


def builtin_record(uuid, channel):
    """The 44 bytes an "iphone" or "android" activation registers."""
    return (bytes.fromhex("0900013511" "1c") + bytes.fromhex(uuid.replace("-", ""))
            + bytes.fromhex("090004350c3503190100350519000308") + bytes([channel]) + bytes.fromhex("0901002500"))


class SppTest(CmRigTest):
    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneS", io="no_io")]}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.a = cls.phones[0]
        # RFCOMM's own PSM with no security of its own, as the profile managers leave it.
        rig.request("post queue=scApp to=sc cls=0x0102 hex=0000000003000000010000000000000000000000")

    # ---- helpers --------------------------------------------------------------
    def record(self, pattern_, timeout=TIMEOUT_S):
        return fields(self.rig.wait_record(pattern_, timeout).string)

    def activate(self, instance, name):
        self.rig.request("sppBuildActivateReq queue=sppApp to=%s name=%s" % (instance, name))
        f = self.record(r"^sppApp SPP_ACTIVATE_CFM ")
        return int(f["serverChannel"], 16)

    def search_attrs(self, uuid):
        self.a.send("SDP_CONNECT")
        self.a.wait(r"^SDP_CONNECTED", TIMEOUT_S)
        n = len(self.a.lines)
        self.a.send("SDP_SEARCH_ATTRS %s 0000-ffff" % uuid)
        m = self.a.wait(r"^SDP_SEARCH_ATTR_BYTES \S+ (\S*)", TIMEOUT_S, since=n)
        self.a.send("SDP_DISCONNECT")
        self.a.wait(r"^SDP_DISCONNECTED", TIMEOUT_S)
        return bytes.fromhex(m.group(1))

    def phone_dlc(self, channel):
        n = len(self.a.lines)
        self.a.send("RFC_CONNECT %d 1012" % channel)
        m = self.a.wait(r"^RFC_DLC_OPEN (\d+) ", TIMEOUT_S, since=n)
        return int(m.group(1))

    def data_in(self, instance, total):
        """Bytes of SPP_DATA_INDs until `total` arrived, each answered by SPP_DATA_RES."""
        got = b""
        while len(got) < total:
            f = self.record(r"^sppApp SPP_DATA_IND ")
            chunk = bytes.fromhex(f["data"])
            self.assertEqual(int(f["length"], 16), len(chunk))
            got += chunk
            self.rig.request("sppBuildDataRes queue=sppApp to=%s" % instance)
        return got

    def data_out(self, instance, data, frame):
        """One SPP_DATA_REQ per SPP_DATA_CFM, each at most the frame size."""
        for at in range(0, len(data), frame):
            self.rig.request("sppBuildDataReq queue=sppApp to=%s data=%s" % (instance, data[at:at + frame].hex()))
            self.record(r"^sppApp SPP_DATA_CFM ")

    # ---- scenarios ----------------------------------------------------------------
    def test_1_phone_finds_the_records_connects_and_carries_data(self):
        ch = self.activate("spp0", "iphone")
        ch_android = self.activate("spp1", "android")
        self.a.send("CONNECT " + self.hu)
        self.a.wait(r"^CONNECTED", TIMEOUT_S)
        # Like a phone, it pairs (just works, the stand-in answering as the security
        # application, bonded and trusted) and encrypts before it opens the channel.
        self.a.send("AUTH")
        self.record(r"^hfpApp SC_SSP_JUSTWORKS_IND ")
        self.rig.request("scBuildSspJustWorksRes queue=hfpApp accept=1 addr=%s bond=1 trusted=1" % self.a.addr)
        self.a.wait(r"^AUTH_OK", TIMEOUT_S)
        self.a.send("ENCRYPT")
        self.a.wait(r"^ENCRYPT_OK", TIMEOUT_S)
        self.assertIn(builtin_record(IPHONE_UUID, ch), self.search_attrs(IPHONE_UUID))
        # Without hands-free connected the Android Auto search is answered with an empty list.
        self.assertEqual(self.search_attrs(ANDROID_UUID), bytes.fromhex("3500"))
        self.assertNotEqual(ch, ch_android)

        dlci = self.phone_dlc(ch)
        f = self.record(r"^sppApp SPP_CONNECT_IND ")
        self.assertEqual(int(f["result"], 16), 0, f)
        self.assertEqual(f["addr"].upper(), self.a.addr.upper())
        frame = int(f["maxFrameSize"], 16)
        self.assertTrue(0 < frame <= 1012, f)

        # A few bytes each way.
        self.a.send("RFC_SEND %d 00017f80feff" % dlci)
        self.assertEqual(self.data_in("spp0", 6), bytes.fromhex("00017f80feff"))
        self.data_out("spp0", b"hello phone", frame)
        self.assertEqual(bytes.fromhex(self.a.wait(r"^RFC_DATA %d ([0-9a-f]+)" % dlci, TIMEOUT_S).group(1)),
                         b"hello phone")

        # 64 KB each way, unchanged and in order.
        self.a.send("RFC_PRINT off")
        self.a.wait(r"^RFC_PRINT off")
        self.a.send("RFC_SEND_PATTERN %d %d" % (dlci, BIG))
        self.assertEqual(self.data_in("spp0", BIG), pattern(0, BIG))
        self.a.send("RFC_EXPECT %d %d" % (dlci, BIG))
        self.a.wait(r"^RFC_EXPECTING")
        self.data_out("spp0", pattern(0, BIG), frame)
        m = self.a.wait(r"^RFC_RX_DONE %d (\d+) (\S+)" % dlci, 60)
        self.assertEqual((int(m.group(1)), m.group(2)), (BIG, "good"))
        self.a.send("RFC_PRINT on")
        self.a.wait(r"^RFC_PRINT on")

        # The record went with the first connection.
        self.assertEqual(self.search_attrs(IPHONE_UUID), bytes.fromhex("3500"))
        self.a.send("RFC_DLC_DISCONNECT %d" % dlci)
        f = self.record(r"^sppApp SPP_DISCONNECT_IND ")
        self.assertEqual(f["addr"].upper(), self.a.addr.upper())

        # A new activation accepts again, without the record.
        self.assertEqual(self.activate("spp0", "iphone"), ch)
        self.assertEqual(self.search_attrs(IPHONE_UUID), bytes.fromhex("3500"))
        dlci = self.phone_dlc(ch)
        f = self.record(r"^sppApp SPP_CONNECT_IND ")
        self.assertEqual(int(f["result"], 16), 0, f)
        self.a.send("RFC_DLC_DISCONNECT %d" % dlci)
        self.record(r"^sppApp SPP_DISCONNECT_IND ")

    def test_2_head_unit_connects_by_uuid(self):
        self.a.send("RFC_PUBLISH_NAMED %d %s BumbleUuid" % (UUID_CHANNEL, PHONE_UUID))
        self.a.wait(r"^RFC_PUBLISHED")
        self.a.send("RFC_LISTEN %d 1012" % UUID_CHANNEL)
        self.a.wait(r"^RFC_LISTENING")
        n = len(self.a.lines)
        self.rig.request("sppBuildConnectReq queue=sppApp to=spp2 addr=%s uuid=%s security=0x%04X"
                         % (self.a.addr, PHONE_UUID.replace("-", ""), SECURITY_OUT))
        f = self.record(r"^sppApp SPP_CONNECT_IND ", 60)
        self.assertEqual(int(f["result"], 16), 0, f)
        dlci = int(self.a.wait(r"^RFC_DLC_OPEN (%d|%d) " % (2 * UUID_CHANNEL, 2 * UUID_CHANNEL + 1),
                               TIMEOUT_S, since=n).group(1))
        self.data_out("spp2", b"by uuid", int(f["maxFrameSize"], 16))
        self.assertEqual(bytes.fromhex(self.a.wait(r"^RFC_DATA %d ([0-9a-f]+)" % dlci, TIMEOUT_S).group(1)),
                         b"by uuid")
        self.rig.request("sppBuildDisconnectReq queue=sppApp to=spp2")
        self.record(r"^sppApp SPP_DISCONNECT_IND ")

    def test_3_plain_serial_connect_offers_the_names(self):
        for ch, name in SERIAL_CHANNELS.items():
            self.a.send("RFC_PUBLISH_NAMED %d 1101 %s" % (ch, name))
            self.a.wait(r"^RFC_PUBLISHED")
            self.a.send("RFC_LISTEN %d 1012" % ch)
            self.a.wait(r"^RFC_LISTENING")
        self.rig.request("sppBuildConnectReq queue=sppApp to=spp3 addr=%s security=0x%04X"
                         % (self.a.addr, SECURITY_OUT))
        # A second connect meanwhile is refused and the first goes on.
        self.rig.request("sppBuildConnectReq queue=sppApp to=spp3 addr=%s" % self.a.addr)
        f = self.record(r"^sppApp SPP_CONNECT_IND ")
        self.assertEqual(int(f["result"], 16), 8, f)
        f = self.record(r"^sppApp SPP_SERVICE_NAME_IND ", 60)
        count = int(f["count"], 16)
        names = {}
        for _ in range(count):
            e = self.record(r"^sppApp SPP_SERVICE_NAME_ENTRY ")
            names[bytes.fromhex(e["name"]).decode()] = int(e["handle"], 16)
        self.assertEqual(set(names), set(SERIAL_CHANNELS.values()))
        n = len(self.a.lines)
        self.rig.request("sppBuildServiceNameRes queue=sppApp to=spp3 handle=0x%08X accept=1"
                         % names[SERIAL_CHANNELS[11]])
        f = self.record(r"^sppApp SPP_CONNECT_IND ", 60)
        self.assertEqual(int(f["result"], 16), 0, f)
        dlci = int(self.a.wait(r"^RFC_DLC_OPEN (22|23) ", TIMEOUT_S, since=n).group(1))
        self.rig.request("sppBuildDisconnectReq queue=sppApp to=spp3")
        self.record(r"^sppApp SPP_DISCONNECT_IND ")

    def test_4_cancel_during_the_search(self):
        self.rig.request("sppBuildConnectReq queue=sppApp to=spp3 addr=%s security=0x%04X"
                         % (self.a.addr, SECURITY_OUT))
        self.rig.request("sppCancelConnectReq queue=sppApp to=spp3")
        f = self.record(r"^sppApp SPP_CONNECT_IND ", 60)
        self.assertEqual(int(f["result"], 16), 60, f)
        # The instance connects again afterwards.
        self.rig.request("sppBuildConnectReq queue=sppApp to=spp3 addr=%s security=0x%04X"
                         % (self.a.addr, SECURITY_OUT))
        self.record(r"^sppApp SPP_SERVICE_NAME_IND ", 60)
        self.rig.request("sppBuildServiceNameRes queue=sppApp to=spp3 handle=0 accept=0")
        f = self.record(r"^sppApp SPP_CONNECT_IND ")
        self.assertEqual(int(f["result"], 16), 22, f)

    def connect_by_uuid(self, instance):
        n = len(self.a.lines)
        self.rig.request("sppBuildConnectReq queue=sppApp to=%s addr=%s uuid=%s security=0x%04X"
                         % (instance, self.a.addr, PHONE_UUID.replace("-", ""), SECURITY_OUT))
        f = self.record(r"^sppApp SPP_CONNECT_IND ", 60)
        self.assertEqual(int(f["result"], 16), 0, f)
        self.a.wait(r"^RFC_DLC_OPEN (%d|%d) " % (2 * UUID_CHANNEL, 2 * UUID_CHANNEL + 1), TIMEOUT_S, since=n)

    def test_5_link_loss_ends_the_connection_and_the_instance_connects_again(self):
        self.connect_by_uuid("spp2")
        self.rig.ctl("LINK_LOSS %s" % self.a.addr)
        f = self.record(r"^sppApp SPP_DISCONNECT_IND ", 60)
        self.assertEqual(f["addr"].upper(), self.a.addr.upper())
        self.assertEqual(int(f["reason"], 16), 23, f)  # the connection manager's link-loss result
        self.a.wait(r"^DISCONNECTED ", TIMEOUT_S)
        self.connect_by_uuid("spp2")
        self.rig.request("sppBuildDisconnectReq queue=sppApp to=spp2")
        self.record(r"^sppApp SPP_DISCONNECT_IND ")


class SppWithHandsFreeTest(SharedRigTest):
    """The hands-free application runs in its row (CMTEST_HF_APP=1) and connects to the phone's
    gateway; the stand-in on pbapApp answers the pairing as the security application."""

    binary_env = "DOVRAD_CMTEST"
    rig_args = {"variant": "b", "debug": True, "phones": [PhoneSpec(name="PhoneG", io="no_io")]}
    STANDIN = "pbapApp"
    service_env = {"CMTEST_HF_APP": "1"}

    @classmethod
    def prepare(cls, rig):
        rig.start_service()
        rig.wait_log(SERVICE_FORK_LINE, 10)
        rig.request("CM_SUBSCRIBE_EVENTS_REQ queue=%s mask=0x3F flags=0xFFFFFFFF" % cls.STANDIN, timeout=TIMEOUT_S)
        rig.wait_record(r"^%s CM_EV_READY_IND" % cls.STANDIN, TIMEOUT_S, since=0)
        rig.request("scBuildActivateReq queue=%s" % cls.STANDIN)
        rig.request("post queue=scApp to=sc cls=0x0102 hex=0000000003000000010000000000000000000000")
        super().prepare(rig)
        cls.a = cls.phones[0]


    search_attrs = SppTest.search_attrs

    def test_android_record_found_while_hands_free_is_connected(self):
        self.rig.request("sppBuildActivateReq queue=sppApp to=spp1 name=android")
        ch = int(fields(self.rig.wait_record(r"^sppApp SPP_ACTIVATE_CFM ", TIMEOUT_S).string)["serverChannel"], 16)
        self.a.send("HFP_AG_RECORD %d" % GATEWAY_CHANNEL)
        self.a.wait(r"^HFP_AG_RECORD ")
        self.a.send("HFP_AG_LISTEN %d" % GATEWAY_CHANNEL)
        self.a.wait(r"^HFP_AG_LISTENING %d" % GATEWAY_CHANNEL)
        # The same phone before the hands-free connection: the empty list.
        self.a.send("CONNECT " + self.rig.ctl("LINKS")[0].split("=", 1)[1])
        self.a.wait(r"^CONNECTED", TIMEOUT_S)
        self.assertEqual(self.search_attrs(ANDROID_UUID), bytes.fromhex("3500"))
        self.rig.wait_log("at_send_init", TIMEOUT_S)
        self.rig.at("AT#SC" + self.a.addr.replace(":", ""))
        f = fields(self.rig.wait_record(r"^%s SC_SSP_JUSTWORKS_IND " % self.STANDIN, TIMEOUT_S).string)
        self.rig.request("scBuildSspJustWorksRes queue=%s accept=1 addr=%s bond=1 trusted=1"
                         % (self.STANDIN, f["addr"]))
        # The application's first command after it took the connection as made.
        self.a.wait(r"^HFP_AT AT\+CGMI", TIMEOUT_S)
        self.assertIn(builtin_record(ANDROID_UUID, ch), self.search_attrs(ANDROID_UUID))


if __name__ == "__main__":
    unittest.main()
