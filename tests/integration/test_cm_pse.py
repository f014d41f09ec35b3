"""The head unit's phone-book server, end to end through the connection manager of the test
build (dovrad_cmtest) against a Bumble phone playing a PBAP client written here from the
public OBEX and PBAP standards over the phone's RFCOMM and SDP: the scripted stand-in
is the server's user (activation, connect answers, object data). The phone reads the
78-byte record and connects (modem status 5 as a DCE); the server refuses a maximum of 254
and a wrong Target, accepts the PBAP target with Connection Id and Who, serves phone-book
pulls whose parts arrive as Body and End of Body unchanged, walks folders with SETPATH, drops
the user's answer after an ABORT and disconnects back to the bare link; challenges go both
ways, every digest checked with hashlib. tshark reads the modem status and the OBEX answers
back from the debug trace."""

import hashlib
import re
import struct

from phones import PhoneSpec
from test_cm import CmRigTest, fields

USER = "pbapApp"            # the server's user, played by the stand-in
SECURITY_APP = "hfpApp"     # the security application's queue
TIMEOUT_S = 30
# Modem status 5 (CTS, DSR) of a DCE is RTC and RTR: on air with EA.
MSC_ON_AIR = 0x0D
MCC_MSC = 0x38
PBAP_TARGET = bytes.fromhex("796135f0f0c511d809660800200c9a66")
# The head unit's answers in the second scenario, as tshark's OBEX dissector reads them: the
# GET before any CONNECT, two refused CONNECTs, the acceptance, two parts, the size, four
# SETPATHs, the ABORT (the listing's answer dropped), the entry, DISCONNECT, the GET on the bare
# link, the acceptance with the digest.
ANSWER_CODES = [0xC3, 0xC0, 0xC0, 0xA0, 0x90, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xC3, 0xA0]
SENT = "0x00"               # hci_h4.direction of what the head unit sent


# ---- OBEX as the client writes and reads it ----------------------------------------------

def header(hid, value):
    return bytes([hid]) + struct.pack(">H", len(value) + 3) + value


def ucs2(text):
    return text.encode("utf-16-be") + b"\0\0"


def packet(opcode, rest):
    return bytes([opcode]) + struct.pack(">H", len(rest) + 3) + rest


def connect(max_packet, headers):
    return packet(0x80, bytes([0x10, 0x00]) + struct.pack(">H", max_packet) + headers)


def headers_of(pkt, start):
    """{id: value} of the headers from `start`, the test's own walk."""
    out = {}
    i = start
    while i < len(pkt):
        hid = pkt[i]
        kind = hid & 0xC0
        if kind in (0x00, 0x40):
            n = struct.unpack(">H", pkt[i + 1:i + 3])[0]
            out[hid] = pkt[i + 3:i + n]
        elif kind == 0x80:
            n = 2
            out[hid] = pkt[i + 1:i + 2]
        else:
            n = 5
            out[hid] = pkt[i + 1:i + 5]
        i += n
    return out


class ObexClient:
    """OBEX packets to and from one DLC of the phone, joined from its RFCOMM frames."""

    def __init__(self, phone, dlci):
        self.phone = phone
        self.dlci = dlci
        self.buf = b""

    def send(self, pkt):
        self.phone.send("RFC_SEND %d %s" % (self.dlci, pkt.hex()))

    def receive(self):
        while len(self.buf) < 3 or len(self.buf) < struct.unpack(">H", self.buf[1:3])[0]:
            m = self.phone.wait(r"^RFC_DATA %d ([0-9a-f]+)" % self.dlci, TIMEOUT_S)
            self.buf += bytes.fromhex(m.group(1))
        n = struct.unpack(">H", self.buf[1:3])[0]
        pkt, self.buf = self.buf[:n], self.buf[n:]
        return pkt

    def exchange(self, pkt):
        self.send(pkt)
        return self.receive()


class PseServerTest(CmRigTest):
    """One phone, trusted after its first pairing; the tests run in order on one rig."""

    rig_args = {"variant": "b", "debug": True, "phones": (PhoneSpec(name="PbapClient", io="no_io"),)}

    def record(self, pattern, since=None):
        kw = {} if since is None else {"since": since}
        return fields(self.rig.wait_record(pattern, TIMEOUT_S, **kw).string)

    def attr(self, phone, handle, attribute):
        phone.send("SDP_ATTRS %08x %04x" % (handle, attribute))
        return bytes.fromhex(phone.wait(r"^SDP_ATTR_BYTES \S+ (\S+)", TIMEOUT_S).group(1))

    def open_link(self):
        """Pairs when needed and opens the server's channel; an OBEX client on it."""
        phone = self.phones[0]
        ch = type(self).channel
        start = len(self.rig.record_lines())
        phone.send("CONNECT " + self.hu)
        phone.wait(r"^CONNECTED", TIMEOUT_S)
        phone.send("AUTH")
        if not getattr(type(self), "paired", False):
            f = self.record(r"^%s SC_SSP_JUSTWORKS_IND " % SECURITY_APP, start)
            self.assertEqual(f["addr"], phone.addr, f)
            self.rig.request("scBuildSspJustWorksRes queue=%s accept=1 addr=%s bond=1 trusted=1"
                             % (SECURITY_APP, phone.addr))
            type(self).paired = True
        phone.wait(r"^AUTH_OK", TIMEOUT_S)
        phone.send("ENCRYPT")
        phone.wait(r"^ENCRYPT_OK", TIMEOUT_S)
        seen = len(phone.lines)
        phone.send("RFC_CONNECT %d 1000" % ch)
        dlci = int(phone.wait(r"^RFC_DLC_OPEN (\d+)", TIMEOUT_S).group(1))
        phone.wait(r"^RFC_MCC 0x%02X cmd %02x%02x$" % (MCC_MSC, dlci << 2 | 3, MSC_ON_AIR), TIMEOUT_S, since=seen)
        return ObexClient(phone, dlci)

    def close_link(self, client):
        client.phone.send("RFC_DLC_DISCONNECT %d" % client.dlci)
        client.phone.wait(r"^RFC_DLC_CLOSED", TIMEOUT_S)
        client.phone.send("DISCONNECT 0x13")
        client.phone.wait(r"^DISCONNECTED", TIMEOUT_S)

    def accept(self, client, extra=b""):
        """CONNECT with the PBAP target, the user's acceptance; the Connection Id."""
        start = len(self.rig.record_lines())
        client.send(connect(0x2000, header(0x46, PBAP_TARGET) + extra))
        f = self.record(r"^%s PSE_CONNECT_IND " % USER, start)
        cid = int(f["connectionId"], 16)
        self.assertEqual(int(f["maxPacket"], 16), 0x2000 - 16)
        self.rig.request("pseBuildConnectRes queue=%s id=0x%X max=0x1000 response=0x20" % (USER, cid))
        reply = client.receive()
        self.assertEqual(reply[:7], bytes([0xA0]) + struct.pack(">H", len(reply)) + bytes([0x10, 0, 0x10, 0]))
        h = headers_of(reply, 7)
        self.assertEqual(h[0xCB], struct.pack(">I", cid))
        self.assertEqual(h[0x4A], PBAP_TARGET)
        return cid

    def test_1_record_read_by_the_phone(self):
        self.rig.request("pseBuildActivateReq queue=%s option=0x0B repositories=0x01" % USER)
        self.rig.request("CM_SET_SCAN_PARAMETER_REQ queue=%s hold=1" % SECURITY_APP)
        self.rig.wait_record(r"^%s CM_WRITE_SCAN_ENABLE_CFM result=0x00 " % SECURITY_APP, TIMEOUT_S)
        phone = self.phones[0]
        phone.send("CONNECT " + self.hu)
        phone.wait(r"^CONNECTED", TIMEOUT_S)
        phone.send("SDP_CONNECT")
        phone.wait(r"^SDP_CONNECTED", TIMEOUT_S)
        phone.send("SDP_SEARCH 112f")
        handles = phone.wait(r"^SDP_HANDLES (\S+)", TIMEOUT_S).group(1).split(",")
        self.assertEqual(len(handles), 1, handles)
        handle = int(handles[0], 16)
        proto = self.attr(phone, handle, 0x0004)
        m = re.search(rb"\x19\x00\x03\x08(.)", proto, re.S)
        self.assertIsNotNone(m, proto.hex())
        type(self).channel = m.group(1)[0]
        self.assertIn(bytes([0x19, 0x00, 0x08]), proto)
        self.assertTrue(self.attr(phone, handle, 0x0311).endswith(bytes([0x08, 0x0B])))
        self.assertTrue(self.attr(phone, handle, 0x0314).endswith(bytes([0x08, 0x01])))
        self.assertIn(b"Phonebook Access PSE", self.attr(phone, handle, 0x0100))
        phone.send("SDP_DISCONNECT")
        phone.wait(r"^SDP_DISCONNECTED", TIMEOUT_S)
        phone.send("DISCONNECT 0x13")
        phone.wait(r"^DISCONNECTED", TIMEOUT_S)

    def test_2_refusals_pulls_folders_abort_disconnect_and_the_clients_challenge(self):
        client = self.open_link()
        reply = client.exchange(packet(0x83, header(0x42, b"x-bt/phonebook\0")))
        self.assertEqual(reply, bytes([0xC3, 0x00, 0x03]))
        for offer, target, text in ((254, PBAP_TARGET, "INVALID max packet length"),
                                    (0x2000, bytes(16), "Target missing")):
            reply = client.exchange(connect(offer, header(0x46, target)))
            self.assertEqual(reply[0], 0xC0)
            self.assertEqual(headers_of(reply, 7)[0x05], ucs2(text))
        cid = first_cid = self.accept(client)
        self.assertEqual(cid & 0xFF, type(self).channel)

        # A SIM phone book in two parts, the second after the client's next GET.
        start = len(self.rig.record_lines())
        params = header(0x4C, bytes([0x04, 0x02, 0x01, 0xF4]))
        client.send(packet(0x83, bytes([0xCB]) + struct.pack(">I", cid)
                           + header(0x42, b"x-bt/phonebook\0") + header(0x01, ucs2("SIM1/telecom/pb.vcf")) + params))
        f = self.record(r"^%s PSE_PULL_PHONEBOOK_IND " % USER, start)
        self.assertEqual(int(f["simFlag"], 16), 1)
        self.assertEqual(int(f["maxListCount"], 16), 500)
        part1 = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jörg Ångström\r\n".encode()
        part2 = b"TEL:+4912345\r\nEND:VCARD\r\n"
        self.rig.request("pseBuildDataRes queue=%s id=0x%X final=0 response=0x10 data=%s" % (USER, cid, part1.hex()))
        self.assertEqual(client.receive(), packet(0x90, header(0x48, part1)))
        start = len(self.rig.record_lines())
        client.send(packet(0x83, b""))
        self.record(r"^%s PSE_GET_NEXT_IND " % USER, start)
        self.rig.request("pseBuildDataRes queue=%s id=0x%X final=1 response=0x20 data=%s" % (USER, cid, part2.hex()))
        self.assertEqual(client.receive(), packet(0xA0, header(0x49, part2)))

        # Missed calls, size only.
        start = len(self.rig.record_lines())
        client.send(packet(0x83, header(0x42, b"x-bt/phonebook\0") + header(0x01, ucs2("telecom/mch.vcf"))
                           + header(0x4C, bytes([0x04, 0x02, 0x00, 0x00]))))
        self.record(r"^%s PSE_MCH_SIZE_IND " % USER, start)
        self.rig.request("pseBuildMchSizeRes queue=%s type=8 id=0x%X size=12 missed=3" % (USER, cid))
        sizes = bytes([0x08, 0x02, 0x00, 0x0C, 0x09, 0x01, 0x03])
        self.assertEqual(client.receive(), packet(0xA0, header(0x4C, sizes)))

        # SETPATH down to telecom, then "PB" in capitals; up; root.
        for flags, name, ind in ((0x02, header(0x01, ucs2("telecom")), "PSE_SET_FOLDER_DOWN_IND"),
                                 (0x02, header(0x01, ucs2("PB")), "PSE_SET_FOLDER_DOWN_IND"),
                                 (0x03, b"", "PSE_SET_FOLDER_UP_IND"),
                                 (0x02, header(0x01, b""), "PSE_SET_FOLDER_ROOT_IND")):
            start = len(self.rig.record_lines())
            client.send(packet(0x85, bytes([flags, 0x00]) + name))
            self.record(r"^%s %s " % (USER, ind), start)
            self.rig.request("pseBuildCodeRes queue=%s type=9 id=0x%X response=0x20" % (USER, cid))
            self.assertEqual(client.receive()[0], 0xA0)

        # ABORT during a listing: the user's late part is dropped, the next GET is answered.
        start = len(self.rig.record_lines())
        client.send(packet(0x83, header(0x42, b"x-bt/vcard-listing\0") + header(0x01, ucs2("pb"))
                           + header(0x4C, bytes([0x04, 0x02, 0x00, 0x0A]))))
        self.record(r"^%s PSE_PULL_VCARD_LISTING_IND " % USER, start)
        self.assertEqual(client.exchange(packet(0xFF, b"")), bytes([0xA0, 0x00, 0x03]))
        self.record(r"^%s PSE_ABORT_IND " % USER, start)
        self.rig.request("pseBuildDataRes queue=%s id=0x%X final=1 response=0x20 data=%s"
                         % (USER, cid, b"late".hex()))
        start = len(self.rig.record_lines())
        client.send(packet(0x83, header(0x42, b"x-bt/vcard\0") + header(0x01, ucs2("0.vcf"))))
        self.record(r"^%s PSE_PULL_VCARD_ENTRY_IND " % USER, start)
        card = b"BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=96z\r\nEND:VCARD\r\n"
        self.rig.request("pseBuildDataRes queue=%s id=0x%X final=1 response=0x20 data=%s" % (USER, cid, card.hex()))
        self.assertEqual(client.receive(), packet(0xA0, header(0x49, card)))

        # DISCONNECT returns to a bare link: a GET is no CONNECT.
        start = len(self.rig.record_lines())
        self.assertEqual(client.exchange(packet(0x81, b"")), bytes([0xA0, 0x00, 0x03]))
        f = self.record(r"^%s PSE_DISCONNECT_IND " % USER, start)
        self.assertEqual(int(f["connectionId"], 16), cid)
        self.assertEqual(client.exchange(packet(0x83, header(0x42, b"x-bt/phonebook\0"))), bytes([0xC3, 0x00, 0x03]))

        # The client challenges: the user's PIN gives the digest in the acceptance.
        nonce = bytes(range(0x40, 0x50))
        start = len(self.rig.record_lines())
        client.send(connect(0x2000, header(0x46, PBAP_TARGET)
                            + header(0x4D, bytes([0x00, 0x10]) + nonce + bytes([0x01, 0x01, 0x01]))))
        f = self.record(r"^%s PSE_CONNECT_IND " % USER, start)
        cid = int(f["connectionId"], 16)
        self.rig.request("pseBuildConnectRes queue=%s id=0x%X max=0x1000 response=0x20" % (USER, cid))
        self.record(r"^%s PSE_AUTH_CHALLENGE_IND " % USER, start)
        self.rig.request("pseBuildAuthResponseRes queue=%s password=%s user=car" % (USER, b"0815".hex()))
        reply = client.receive()
        self.assertEqual(reply[0], 0xA0)
        expected = bytes([0x00, 0x10]) + hashlib.md5(nonce + b":0815").digest() + bytes([0x01, 0x03]) + b"car"
        self.assertEqual(headers_of(reply, 7)[0x4E], expected)
        self.check_trace(client.dlci, [first_cid, cid])
        self.close_link(client)

    def check_trace(self, dlci, cids):
        """tshark's reading of the debug trace: the head unit's modem status on the DLC as a DCE
        (RTC and RTR, no DV), and its OBEX answers whole in their frames with the codes above."""
        msc = self.rig.tshark_fields(
            ["btrfcomm.msc.rtc", "btrfcomm.msc.rtr", "btrfcomm.msc.ic", "btrfcomm.msc.dv", "btrfcomm.msc.fc"],
            "hci_h4.direction == %s && btrfcomm.mcc.cmd == 0x38 && btrfcomm.mcc.cr == 1 && btrfcomm.mcc.dlci == %d"
            % (SENT, dlci))
        self.assertEqual(msc, [["0x01", "0x01", "0x00", "0x00", "0x00"]])
        decode = ["-d", "btrfcomm.dlci==%d,obex" % dlci]
        self.assertEqual(self.rig.tshark_fields(["frame.number"], "_ws.malformed", decode), [])
        rows = self.rig.tshark_fields(["obex.resp_code", "obex.final_flag", "obex.pkt_len", "btrfcomm.len",
                                       "obex.connection_id", "obex.header.id"],
                                      "hci_h4.direction == %s && btrfcomm.dlci == %d && obex" % (SENT, dlci), decode)
        self.assertEqual([int(r[0], 16) | int(r[1]) << 7 for r in rows], ANSWER_CODES, rows)
        for r in rows:
            self.assertEqual(r[2], r[3], r)
        accepts = [r for r in rows if "0x4a" in r[5].split(",")]
        self.assertEqual([int(r[4]) for r in accepts], cids, rows)
        self.assertEqual([r[5] for r in rows if r[5] in ("0x48", "0x49")], ["0x48", "0x49", "0x49"], rows)

    def test_3_the_users_challenge_is_met_with_the_pins_digest(self):
        client = self.open_link()
        start = len(self.rig.record_lines())
        client.send(connect(0x2000, header(0x46, PBAP_TARGET)))
        self.record(r"^%s PSE_CONNECT_IND " % USER, start)
        self.rig.request("pseBuildAuthChallengeReq queue=%s password=%s" % (USER, b"4711".hex()))
        reply = client.receive()
        self.assertEqual(reply[:7], bytes([0xC1, 0x00, 0x1C, 0x10, 0x00, 0x40, 0x00]))
        challenge = headers_of(reply, 7)[0x4D]
        self.assertEqual(challenge[:2], bytes([0x00, 0x10]))
        nonce = challenge[2:18]

        wrong = hashlib.md5(nonce + b":" + b"0000").digest()
        reply = client.exchange(connect(0x2000, header(0x46, PBAP_TARGET) + header(0x4E, bytes([0, 16]) + wrong)))
        self.assertEqual(reply[0], 0xC1)
        self.assertEqual(headers_of(reply, 7)[0x4D][2:18], nonce)

        right = hashlib.md5(nonce + b":" + b"4711").digest()
        start = len(self.rig.record_lines())
        client.send(connect(0x2000, header(0x46, PBAP_TARGET) + header(0x4E, bytes([0, 16]) + right)))
        self.record(r"^%s PSE_AUTH_SUCCESS_IND" % USER, start)
        f = self.record(r"^%s PSE_CONNECT_IND " % USER, start)
        cid = int(f["connectionId"], 16)
        self.rig.request("pseBuildConnectRes queue=%s id=0x%X max=0x1000 response=0x20" % (USER, cid))
        self.assertEqual(client.receive()[0], 0xA0)
        self.close_link(client)
