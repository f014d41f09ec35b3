#!/usr/bin/python3
"""One Bumble device playing a phone on an emulator phone port. It takes one
command a line on stdin and prints one line per result or event on stdout
(phones.py drives it):

    READY <address>                          powered on
    CONNECT <addr>      -> CONNECTED <addr> | CONNECT_FAILED <status>
    DISCONNECT [reason] -> (DISCONNECTED <addr> <reason> follows)
    AUTH                -> AUTH_OK | AUTH_FAILED <status>
    ENCRYPT             -> ENCRYPT_OK | ENCRYPT_FAILED <status>
    NAME <addr>         -> NAME <text> | NAME_FAILED <status>
    SCO_SETUP [cvsd|sco] -> (SCO_CONNECTED <handle> <link type> | SCO_FAILED follows)
    SCO_SEND <hex>      sends one packet on the synchronous link
    SCO_PLAY <wav> <bytes>   sends a 16-bit 8000 Hz WAV's samples in packets of <bytes> at
                        the real rate -> SCO_PLAYED <packets>
    SCO_RECORD <file>|- appends each received packet's data to the file instead of a SCO line
    SCO_DISCONNECT      -> (SCO_DISCONNECTED <handle> <reason> follows)
    SCO_POLICY accept|reject <reason>   what an incoming request gets -> SCO_POLICY <policy>
    SNIFF [max] [min]   -> (MODE <mode> <interval> follows on each Mode Change)
    UNSNIFF             Exit Sniff
    RFC_...             RFCOMM as server and client (phone_rfcomm.py)
    HFP_..., HS_..., HF_...   hands-free and headset gateways, Bumble's hands-free unit (phone_hfp.py)
    PBAP_...            a phone-book server on RFCOMM (phone_pbap.py)
    QUIT
and the L2CAP and SDP commands of phone_l2cap.py and phone_sdp.py, the AVRCP commands of
phone_avrcp.py, the A2DP commands of phone_a2dp.py and the BNEP commands of bnep_peer.py.
Events: CONNECTION <addr> <role>, DISCONNECTED <addr> <reason>, PAIRED <addr>,
PAIRING_FAILED <status>, CONFIRM <number>, PIN_ASKED, SCO_REQUEST <link type>,
SCO <hex> (each packet received), ERR <text>."""

import argparse
import asyncio
import logging
import sys

from bumble import hci
from bumble.core import PhysicalTransport
from bumble.device import Device, DeviceConfiguration
from bumble.hfp import DefaultCodecParameters, ESCO_PARAMETERS
from bumble.keys import JsonKeyStore
from bumble.pairing import PairingConfig, PairingDelegate
from bumble.transport import open_transport

from bnep_peer import BnepCommands
from phone_a2dp import A2dpCommands
from phone_hfp import HfpCommands
from phone_avrcp import AvrcpCommands
from phone_l2cap import L2capCommands
from phone_pbap import PhonePbap
from phone_rfcomm import PhoneRfcomm
from phone_sdp import SdpCommands

INQUIRY_UNIT_S = 1.28   # the inquiry length's unit
INQUIRY_SLACK_S = 5.0

IO_CAPS = {
    "display_yes_no": PairingDelegate.IoCapability.DISPLAY_OUTPUT_AND_YES_NO_INPUT,
    "display_only": PairingDelegate.IoCapability.DISPLAY_OUTPUT_ONLY,
    "keyboard_only": PairingDelegate.IoCapability.KEYBOARD_INPUT_ONLY,
    "no_io": PairingDelegate.IoCapability.NO_OUTPUT_NO_INPUT,
}


def plain(a):
    # Bumble writes the address type after a slash; the tests use the plain address.
    return str(a).split("/")[0]


def out(*words):
    sys.stdout.write(" ".join(str(w) for w in words) + "\n")
    sys.stdout.flush()


class Delegate(PairingDelegate):
    def __init__(self, agent, io):
        super().__init__(io_capability=io)
        self.agent = agent

    async def confirm(self, auto=False):
        out("CONFIRM", "auto" if auto else "ask")
        return self.agent.args.confirm == "yes"

    async def compare_numbers(self, number, digits):
        out("CONFIRM", "%06d" % number)
        return self.agent.args.confirm == "yes"

    async def get_number(self):
        out("PIN_ASKED")
        return int(self.agent.args.pin) if self.agent.args.pin else None

    async def get_string(self, max_length):
        out("PIN_ASKED")
        return self.agent.args.pin or None

    async def display_number(self, number, digits):
        out("DISPLAY", "%06d" % number)


class Agent(L2capCommands, SdpCommands, BnepCommands, HfpCommands, AvrcpCommands, A2dpCommands):
    def __init__(self, args):
        self.args = args
        self.device = None
        self.connection = None
        self.sco = None
        self.sco_policy = ("accept", 0)
        self.sco_record = None
        self.rfc = PhoneRfcomm(self, out)
        self.pbap = PhonePbap(self, out)

    async def run(self):
        async with await open_transport("unix:" + self.args.port) as (source, sink):
            cfg = DeviceConfiguration()
            cfg.name = self.args.name
            cfg.class_of_device = int(self.args.cod, 16)
            cfg.classic_enabled = True
            cfg.le_enabled = False
            cfg.classic_ssp_enabled = self.args.ssp == 1
            cfg.classic_sc_enabled = False
            cfg.io_capability = IO_CAPS[self.args.io]
            dev = Device.from_config_with_hci(cfg, source, sink)
            self.device = dev
            if self.args.keys:
                dev.keystore = JsonKeyStore(namespace=None, filename=self.args.keys)
            io = IO_CAPS[self.args.io]
            dev.pairing_config_factory = lambda conn: PairingConfig(
                sc=False, mitm=io != PairingDelegate.IoCapability.NO_OUTPUT_NO_INPUT, bonding=True,
                delegate=Delegate(self, io))
            dev.on("connection", self._on_connection)
            dev.on("sco_request", self._on_sco_request)
            dev.on("sco_connection", self._on_sco_connection)
            dev.on("sco_connection_failure", lambda *a: out("SCO_FAILED"))
            self.bnep_setup(out)
            self.l2cap_setup(out)
            self.avrcp_setup()
            self.a2dp_setup()
            if self.args.eir == 0:
                dev.inquiry_response = b""
            elif self.args.eir_uuids:
                dev.inquiry_response = eir_name_and_uuids(self.args.name, self.args.eir_uuids)
            await dev.power_on()
            await dev.set_discoverable(True)
            await dev.set_connectable(True)
            out("READY", plain(dev.public_address))
            await self._commands()

    # ---- events ----------------------------------------------------------
    def _on_connection(self, conn):
        if conn.transport != PhysicalTransport.BR_EDR:
            return
        self.connection = conn
        out("CONNECTION", plain(conn.peer_address), int(conn.role))
        conn.on("disconnection", lambda reason: self._on_disconnection(conn, reason))
        conn.on("pairing", lambda keys: out("PAIRED", plain(conn.peer_address)))
        conn.on("pairing_failure", lambda reason: out("PAIRING_FAILED", "0x%02X" % int(reason)))
        conn.on("role_change", lambda role: out("ROLE", int(role)))
        conn.on("mode_change", lambda: out("MODE", conn.classic_mode, conn.classic_interval))

    def _on_disconnection(self, conn, reason):
        out("DISCONNECTED", plain(conn.peer_address), "0x%02X" % int(reason))
        if self.connection is conn:
            self.connection = None

    def _on_sco_request(self, conn, link_type):
        out("SCO_REQUEST", int(link_type))
        policy, reason = self.sco_policy
        if policy == "accept":
            cmd = hci.HCI_Enhanced_Accept_Synchronous_Connection_Request_Command(
                bd_addr=conn.peer_address, **ESCO_PARAMETERS[DefaultCodecParameters.ESCO_CVSD_S1].asdict())
        else:
            cmd = hci.HCI_Reject_Synchronous_Connection_Request_Command(bd_addr=conn.peer_address, reason=reason)
        asyncio.get_running_loop().create_task(self.device.send_command(cmd))

    def _on_sco_connection(self, link):
        self.sco = link
        link.sink = self._on_sco_packet
        link.on("disconnection", lambda reason: self._on_sco_gone(link, reason))
        out("SCO_CONNECTED", "0x%03X" % link.handle, int(link.link_type))

    def _on_sco_packet(self, pkt):
        if self.sco_record:
            self.sco_record.write(bytes(pkt.data))
            self.sco_record.flush()
        else:
            out("SCO", bytes(pkt.data).hex())

    def _on_sco_gone(self, link, reason):
        out("SCO_DISCONNECTED", "0x%03X" % link.handle, "0x%02X" % int(reason))
        if self.sco is link:
            self.sco = None

    # ---- commands -----------------------------------------------------------
    async def _commands(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                return
            words = line.decode().split()
            if not words:
                continue
            if words[0] == "QUIT":
                return
            name = "cmd_" + words[0].lower()
            fn = getattr(self, name, None) or getattr(self.rfc, name, None) or getattr(self.pbap, name, None)
            if fn is None:
                out("ERR unknown command", words[0])
                continue
            loop.create_task(self._guarded(fn, words[1:]))

    async def _guarded(self, fn, args):
        try:
            await fn(*args)
        except hci.HCI_Error as e:
            out("ERR", fn.__name__[4:].upper(), "0x%02X" % e.error_code)
        except Exception as e:  # noqa: BLE001 - every failure is reported to the test
            out("ERR", fn.__name__[4:].upper(), type(e).__name__, str(e).replace("\n", " "))

    @staticmethod
    async def _outcome(step, ok, failed):
        """Runs the step; prints ok (with what the step gives back) or failed and the HCI status."""
        try:
            value = await step
        except hci.HCI_Error as e:
            out(failed, "0x%02X" % e.error_code)
            return
        out(*([ok] + ([value] if value is not None else [])))

    async def cmd_connect(self, addr):
        async def connect():
            conn = await self.device.connect(addr, transport=PhysicalTransport.BR_EDR)
            return plain(conn.peer_address)
        await self._outcome(connect(), "CONNECTED", "CONNECT_FAILED")

    async def cmd_disconnect(self, reason="0x13"):
        await self.connection.disconnect(int(reason, 0))

    async def cmd_auth(self):
        await self._outcome(self.connection.authenticate(), "AUTH_OK", "AUTH_FAILED")

    async def cmd_encrypt(self):
        await self._outcome(self.connection.encrypt(), "ENCRYPT_OK", "ENCRYPT_FAILED")

    async def cmd_name(self, addr):
        # A text address is taken as a random (LE) one unless its type is given: the
        # name would be asked over LE, where the head unit never answers.
        peer = hci.Address(addr, hci.Address.PUBLIC_DEVICE_ADDRESS)
        await self._outcome(self.device.request_remote_name(peer), "NAME", "NAME_FAILED")

    async def cmd_inquiry(self, seconds="4"):
        """Inquires for the given time: FOUND <addr> cod=0xCCCCCC rssi=<n> eir=<raw hex> for
        each device (its first result), then INQUIRY_DONE."""
        seen = set()

        def found(addr, cod, eir, rssi):
            a = plain(addr)
            if a in seen:
                return
            seen.add(a)
            out("FOUND", a, "cod=0x%06X" % cod, "rssi=%d" % rssi, "eir=" + bytes(eir).hex())

        # The inquiry runs its length out: btvirt sometimes crashes on an Inquiry Cancel
        # while it is sending results (a general protection fault, always at one place).
        units = max(1, round(float(seconds) / INQUIRY_UNIT_S))
        done = asyncio.get_running_loop().create_future()

        def complete():
            if not done.done():
                done.set_result(None)

        self.device.host.on("inquiry_result", found)
        self.device.host.on("inquiry_complete", complete)
        self.device.auto_restart_inquiry = False     # the device would inquire again at the end
        try:
            await self.device.send_command(
                hci.HCI_Write_Inquiry_Mode_Command(inquiry_mode=hci.HCI_EXTENDED_INQUIRY_MODE), check_result=True)
            await self.device.send_command(
                hci.HCI_Inquiry_Command(lap=hci.HCI_GENERAL_INQUIRY_LAP, inquiry_length=units, num_responses=0),
                check_result=True)
            await asyncio.wait_for(done, units * INQUIRY_UNIT_S + INQUIRY_SLACK_S)
        finally:
            self.device.host.remove_listener("inquiry_result", found)
            self.device.host.remove_listener("inquiry_complete", complete)
        out("INQUIRY_DONE", len(seen))

    async def cmd_sco_setup(self, kind="cvsd"):
        codec = DefaultCodecParameters.SCO_CVSD_D1 if kind == "sco" else DefaultCodecParameters.ESCO_CVSD_S1
        params = ESCO_PARAMETERS[codec].asdict()
        await self.device.send_command(hci.HCI_Enhanced_Setup_Synchronous_Connection_Command(
            connection_handle=self.connection.handle, **params), check_result=True)

    async def cmd_sniff(self, max_interval="800", min_interval="400"):
        await self.device.send_command(hci.HCI_Sniff_Mode_Command(
            connection_handle=self.connection.handle, sniff_max_interval=int(max_interval),
            sniff_min_interval=int(min_interval), sniff_attempt=4, sniff_timeout=1), check_result=True)

    async def cmd_unsniff(self):
        await self.device.send_command(hci.HCI_Exit_Sniff_Mode_Command(
            connection_handle=self.connection.handle), check_result=True)

    async def cmd_sco_send(self, hexdata):
        self.device.host.send_sco_sdu(self.sco.handle, bytes.fromhex(hexdata))

    async def cmd_sco_play(self, path, size):
        import time
        import wave
        with wave.open(path, "rb") as w:
            if w.getsampwidth() != 2 or w.getframerate() != 8000 or w.getnchannels() != 1:
                raise ValueError("not a 16-bit 8000 Hz mono WAV: %s" % path)
            data = w.readframes(w.getnframes())
        size = int(size)
        period = size / 16000.0
        start = time.monotonic()
        count = 0
        for at in range(0, len(data) - size + 1, size):
            delay = start + count * period - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            if not self.sco:
                break
            self.device.host.send_sco_sdu(self.sco.handle, data[at:at + size])
            count += 1
        out("SCO_PLAYED", count)

    async def cmd_sco_record(self, path):
        if self.sco_record:
            self.sco_record.close()
        self.sco_record = None if path == "-" else open(path, "ab")
        out("SCO_RECORDING", path)

    async def cmd_sco_disconnect(self, reason="0x13"):
        await self.sco.disconnect(int(reason, 0))

    async def cmd_sco_policy(self, policy, reason="0x0D"):
        self.sco_policy = (policy, int(reason, 0))
        out("SCO_POLICY", policy)


def eir_name_and_uuids(name, uuids):
    """An extended inquiry response of the complete local name and a complete list of 16-bit UUIDs."""
    def field(kind, data):
        return bytes([len(data) + 1, kind]) + data
    listed = b"".join(int(u, 16).to_bytes(2, "little") for u in uuids.split(","))
    return field(0x09, name.encode()) + field(0x03, listed)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", required=True)
    ap.add_argument("--name", default="Phone")
    ap.add_argument("--eir", type=int, default=1, help="0: an empty extended inquiry response")
    ap.add_argument("--eir-uuids", default="", help="16-bit UUIDs (hex, comma-separated) for the response")
    ap.add_argument("--cod", default="5A020C")
    ap.add_argument("--io", choices=sorted(IO_CAPS), default="display_yes_no")
    ap.add_argument("--ssp", type=int, choices=[0, 1], default=1)
    ap.add_argument("--keys", help="key store file (JSON)")
    ap.add_argument("--pin", default="0000", help="PIN this phone answers with (empty: none)")
    ap.add_argument("--confirm", choices=["yes", "no"], default="yes")
    ap.add_argument("--log", help="Bumble's log file")
    args = ap.parse_args()
    logging.basicConfig(filename=args.log, level=logging.INFO if args.log else logging.ERROR)
    try:
        asyncio.run(Agent(args).run())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
