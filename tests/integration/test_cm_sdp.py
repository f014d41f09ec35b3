"""The connection manager's service search and service records in its test build
(dovrad_cmtest) against Bumble phones: an RFCOMM search of a phone's serial port, and the
head unit's own records found by the phone's SDP client and listed in its inquiry
response."""

import struct

from phones import PhoneSpec
from rfcomm_trace import SENT, SIG_CID, btsnoop_records, l2cap_packets
from test_cm import CmRigTest, eir_structures, fields

SPP_HANDLE = 0x00010004      # phone_sdp.SPP_HANDLE
SPP_CHANNEL = 7              # phone_sdp.SPP_CHANNEL
UUID128 = bytes.fromhex("8E1A6C2B3F444B1D9C550A1B2C3D4E5F")


def protocol_list(channel):
    return bytes.fromhex("090004350c3503190100350519000308") + bytes([channel])


def spp_record(channel, uuid128=None):
    """An attribute list as CM_SDS_REGISTER_REQ carries it: class list, protocols, name."""
    classes = bytes.fromhex("191101") + (b"\x1c" + uuid128 if uuid128 else b"")
    return (bytes.fromhex("090001") + bytes([0x35, len(classes)]) + classes + protocol_list(channel)
            + bytes.fromhex("0901002503") + b"SPP")


def sent_sdp_requests(rig):
    """(pdu id, parameters) of the SDP requests the head unit sent, read from the trace by
    the tests' own reader: L2CAP packets off the signalling channel whose first five bytes
    are a request header with the packet's own length."""
    out = []
    for _n, _ts, who, _handle, cid, pl in l2cap_packets(btsnoop_records(rig.trace_path())):
        if who != SENT or cid in (None, SIG_CID) or len(pl) < 5 or pl[0] not in (0x02, 0x04, 0x06):
            continue
        if struct.unpack(">H", pl[3:5])[0] == len(pl) - 5:
            out.append((pl[0], pl[5:]))
    return out


class RfcommSearchTest(CmRigTest):
    """The head unit searches the phone's serial port for an RFCOMM connect."""

    rig_args = {"variant": "b", "debug": True, "phones": (PhoneSpec(name="Alpha"),)}

    @classmethod
    def prepare(cls, rig):
        super().prepare(rig)
        cls.phones[0].send("SDP_SPP_RECORD")
        cls.phones[0].wait(r"^SDP_SPP_RECORD ")

    def test_1_search_reports_the_handle_then_closes_on_request(self):
        phone = self.phones[0]
        self.rig.request("cmBuildSdcRfcSearchReq queue=hfpApp addr=%s uuids=1101 tag=5" % phone.addr)
        m = self.rig.wait_record(r"^hfpApp CM_SDC_SEARCH_IND .*", timeout=30)
        f = fields(m.group(0))
        self.assertEqual((f["uuid"], f["count"], f["tag"], f["addr"]), ("0x00001101", "0x0001", "0x05", phone.addr))
        m = self.rig.wait_record(r"^hfpApp CM_SDC_SEARCH_CFM .*")
        self.assertEqual(fields(m.group(0))["tag"], "0x05")
        # The record's name, read while the channel stays open.
        self.rig.request("cmBuildSdcAttrReq queue=hfpApp handle=0x%08X attr=0x0004 max=112" % SPP_HANDLE)
        m = self.rig.wait_record(r"^hfpApp CM_SDC_RFC_SEARCH_IND .*")
        f = fields(m.group(0))
        self.assertEqual(f["result"], "0x00")
        self.assertIn(bytes([0x19, 0x00, 0x03, 0x08, SPP_CHANNEL]), bytes.fromhex(f["data"]))
        self.rig.request("cmBuildSdcCloseReq queue=hfpApp")
        m = self.rig.wait_record(r"^hfpApp CM_SDC_CLOSE_IND .*", timeout=30)
        f = fields(m.group(0))
        self.assertEqual((f["result"], f["tag"], f["cause"], f["kind"]), ("0x00", "0x05", "0xFF", "0x00"))

        sent = sent_sdp_requests(self.rig)
        searches = [p for pdu, p in sent if pdu == 0x02]
        self.assertEqual(searches[0][:9], bytes.fromhex("3505 1a00001101 0040".replace(" ", "")))
        lists = [(struct.unpack(">I", p[:4])[0], p[4:6], p[6:11]) for pdu, p in sent if pdu == 0x04]
        self.assertIn((SPP_HANDLE, struct.pack(">H", 112), bytes.fromhex("3503090001")), lists)
        self.assertIn((SPP_HANDLE, struct.pack(">H", 112), bytes.fromhex("3503090004")), lists)
        # tshark decodes the same requests.
        rows = self.rig.tshark_fields(["hci_h4.direction", "btsdp.pdu", "btsdp.maximum_service_record_count",
                                       "btsdp.maximum_attribute_byte_count", "_ws.malformed"], "btsdp")
        rows = [r + [""] * (5 - len(r)) for r in rows]
        self.assertIn(["0x00", "0x02", "64", "", ""], [r[:5] for r in rows])
        self.assertIn(["0x00", "0x04", "", "112", ""], [r[:5] for r in rows])
        self.assertEqual([r for r in rows if r[4]], [])

    def test_2_second_search_while_the_record_is_kept_is_refused_until_released(self):
        phone = self.phones[0]
        self.rig.request("cmBuildSdcRfcSearchReq queue=hfpApp addr=%s uuids=1101 tag=6" % phone.addr)
        m = self.rig.wait_record(r"^hfpApp CM_SDC_CLOSE_IND .*tag=0x06.*")
        self.assertEqual(fields(m.group(0))["result"], "0x14")
        self.rig.request("cmBuildSdcReleaseReq queue=hfpApp addr=%s tag=5" % phone.addr)
        m = self.rig.wait_record(r"^hfpApp CM_SDC_RELEASE_CFM .*")
        self.assertEqual(fields(m.group(0))["tag"], "0x05")


class ServiceRecordTest(CmRigTest):
    """Records registered through the connection manager: found by the phone's SDP client,
    their classes listed in the inquiry response and taken out again on removal."""

    rig_args = {"variant": "b", "debug": True, "phones": (PhoneSpec(name="Alpha"),)}

    def register(self, record):
        self.rig.request("cmBuildSdsRegisterReq queue=hfpApp record=%s" % record.hex())
        m = self.rig.wait_record(r"^hfpApp CM_SDS_REGISTER_CFM handle=(\S+) result=(\S+) ")
        self.assertEqual(m.group(2), "0x0000")
        return int(m.group(1), 16)

    def eir(self):
        found = self.inquire(self.phones[0])
        self.assertIn(self.hu, found, found)
        return eir_structures(found[self.hu][2])

    def test_1_spp_record_found_by_the_phone_and_in_the_eir(self):
        phone = self.phones[0]
        handle = self.register(spp_record(5))
        self.assertIn((0x03, bytes([0x01, 0x11])), self.eir())
        self.rig.request("CM_SET_SCAN_PARAMETER_REQ queue=hfpApp hold=1")
        self.rig.wait_record(r"^hfpApp CM_WRITE_SCAN_ENABLE_CFM result=0x00 ")
        phone.send("CONNECT " + self.hu)
        phone.wait(r"^CONNECTED", 30)
        phone.send("SDP_CONNECT")
        phone.wait(r"^SDP_CONNECTED")
        phone.send("SDP_SEARCH 1101")
        m = phone.wait(r"^SDP_HANDLES (\S*)")
        self.assertIn("%08x" % handle, m.group(1).lower())
        phone.send("SDP_ATTRS %08x 0004" % handle)
        m = phone.wait(r"^SDP_ATTR_BYTES \S+ (\S+)")
        self.assertIn(bytes([0x19, 0x00, 0x03, 0x08, 0x05]), bytes.fromhex(m.group(1)))
        phone.send("SDP_DISCONNECT")
        phone.wait(r"^SDP_DISCONNECTED")
        phone.send("DISCONNECT 0x13")
        phone.wait(r"^DISCONNECTED")

    def test_2_a_128_bit_class_adds_its_list_and_removal_rewrites_it(self):
        handle = self.register(spp_record(6, UUID128))
        want = (0x07, UUID128[::-1])
        self.assertIn(want, self.eir())
        self.rig.request("cmBuildSdsUnregisterReq queue=hfpApp handle=0x%08X" % handle)
        m = self.rig.wait_record(r"^hfpApp CM_SDS_UNREGISTER_CFM handle=0x%08X result=(\S+) " % handle)
        self.assertEqual(m.group(1), "0x0000")
        eir = self.eir()
        self.assertNotIn(want, eir)
        self.assertFalse([s for s in eir if s[0] in (0x06, 0x07)], eir)
