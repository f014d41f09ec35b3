"""What btvirt's controllers lack, done here between controllers whose both
ends pass through the emulator (the head unit's and each phone port's):
synchronous links and their data, power modes, roles and link policy, the
rejection of a connection on both ends, the chip's buffer sizes, the two
bits of the scan enable, and link loss or an authentication failure on
request.

Every controller is an Endpoint: its btvirt socket and the way to its host.
Commands from a host go through command(); packets from btvirt through
from_btvirt(); ACL handles and peers are learned from the events."""

import struct

import h4

OP_RESET = 0x0C03
OP_CREATE_CONN = 0x0405
OP_DISCONNECT = 0x0406
OP_ACCEPT_CONN = 0x0409
OP_REJECT_CONN = 0x040A
OP_SETUP_SYNC = 0x0428
OP_ACCEPT_SYNC = 0x0429
OP_REJECT_SYNC = 0x042A
OP_ENH_SETUP_SYNC = 0x043D
OP_ENH_ACCEPT_SYNC = 0x043E
OP_SNIFF = 0x0803
OP_EXIT_SNIFF = 0x0804
OP_ROLE_DISCOVERY = 0x0809
OP_SWITCH_ROLE = 0x080B
OP_READ_LINK_POLICY = 0x080C
OP_WRITE_LINK_POLICY = 0x080D
OP_WRITE_DEFAULT_LINK_POLICY = 0x080F
OP_LINK_KEY_REPLY = 0x040B
OP_LINK_KEY_NEG_REPLY = 0x040C
OP_IO_CAP_REPLY = 0x042B
OP_USER_CONFIRM_NEG_REPLY = 0x042D
OP_IO_CAP_NEG_REPLY = 0x0434
OP_READ_SCAN_ENABLE = 0x0C19
OP_WRITE_SCAN_ENABLE = 0x0C1A
OP_WRITE_LOCAL_NAME = 0x0C13
OP_REMOTE_NAME_REQ = 0x0419
OP_WRITE_CLASS = 0x0C24
OP_READ_SCO_FLOW = 0x0C2E
OP_WRITE_SCO_FLOW = 0x0C2F
OP_WRITE_SSP_MODE = 0x0C56
OP_WRITE_SC_HOST = 0x0C7A
OP_READ_BD_ADDR = 0x1009
OP_READ_BUFFER_SIZE = 0x1005
OP_AUTH_REQUESTED = 0x0411
OP_WRITE_AUTH_ENABLE = 0x0C20

EVT_INQUIRY_RESULT = 0x02
EVT_CONN_COMPLETE = 0x03
EVT_CONN_REQUEST = 0x04
EVT_DISCONN_COMPLETE = 0x05
EVT_AUTH_COMPLETE = 0x06
EVT_REMOTE_NAME_COMPLETE = 0x07
EVT_CMD_COMPLETE = 0x0E
EVT_CMD_STATUS = 0x0F
EVT_ROLE_CHANGE = 0x12
EVT_NUM_COMPLETED = 0x13
EVT_MODE_CHANGE = 0x14
EVT_INQUIRY_RESULT_RSSI = 0x22
EVT_REMOTE_EXT_FEATURES = 0x23
EVT_EXT_INQUIRY_RESULT = 0x2F
EVT_SYNC_COMPLETE = 0x2C
EVT_SYNC_CHANGED = 0x2D
EVT_LINK_KEY_REQUEST = 0x17
EVT_LINK_KEY_NOTIFICATION = 0x18
EVT_IO_CAP_REQUEST = 0x31
EVT_IO_CAP_RESPONSE = 0x32
EVT_USER_CONFIRM_REQUEST = 0x33
EVT_USER_PASSKEY_REQUEST = 0x34
EVT_REMOTE_OOB_REQUEST = 0x35
EVT_SIMPLE_PAIRING_COMPLETE = 0x36
EVT_USER_PASSKEY_NOTIFICATION = 0x3B
# Pairing events that come after the IO capability exchange (address first).
SSP_AFTER_IO_CAP = (EVT_USER_CONFIRM_REQUEST, EVT_USER_PASSKEY_REQUEST, EVT_REMOTE_OOB_REQUEST,
                    EVT_USER_PASSKEY_NOTIFICATION)

ST_OK = 0x00
ST_UNKNOWN_CONN = 0x02
ST_PIN_OR_KEY_MISSING = 0x06
ST_AUTH_FAILURE = 0x05
ST_PAGE_TIMEOUT = 0x04
ST_CONN_TIMEOUT = 0x08
ST_DISALLOWED = 0x0C
ST_INVALID_PARAMS = 0x12
ST_LOCAL_HOST = 0x16

ROLE_CENTRAL = 0
ROLE_PERIPHERAL = 1
MODE_ACTIVE = 0
MODE_SNIFF = 2
LINK_SCO = 0
LINK_ACL = 1
LINK_ESCO = 2
SCAN_INQUIRY = 0x01
SCAN_PAGE = 0x02
NAME_LEN = 248                  # parameter length of Write Local Name
# Bytes per response of the two short inquiry result events.
INQUIRY_RESPONSE_LEN = 14

# Chip buffers (ACL length, SCO length, ACL count, SCO count); btvirt reports one 192-byte ACL buffer.
CHIP_BUFFERS = (1021, 255, 8, 12)
BTVIRT_BUFFERS = (192, 255, 1, 12)
SYNC_HANDLE_BASE = 0x0100
ESCO_INTERVAL = 6
ESCO_WINDOW = 2
ESCO_LENGTH = 60
# Legacy packet-type bits: EV3-EV5 and HV1-HV3 allowed.
PT_ESCO = 0x0038
PT_SCO = 0x0007
# Voice setting air coding (bits 0-1) -> air mode; enhanced coding format -> air mode.
AIR_FROM_VOICE = {0: 0x02, 1: 0x00, 2: 0x01, 3: 0x03}
AIR_FROM_CODING = {0x00: 0x00, 0x01: 0x01, 0x02: 0x02, 0x03: 0x03, 0x05: 0x03}


def bdaddr_text(a):
    return ":".join("%02X" % b for b in reversed(a))


def parse_bdaddr(text):
    parts = text.split(":")
    if len(parts) != 6:
        raise ValueError("address %s is not XX:XX:XX:XX:XX:XX" % text)
    return bytes(int(p, 16) for p in reversed(parts))


def cmd_complete(opcode, params):
    return bytes([EVT_CMD_COMPLETE, 3 + len(params), 1, opcode & 0xFF, opcode >> 8]) + bytes(params)


def cmd_status(opcode, status):
    return bytes([EVT_CMD_STATUS, 4, status, 1, opcode & 0xFF, opcode >> 8])


def event(code, params):
    return bytes([code, len(params)]) + bytes(params)


def sync_link_type(packet_types):
    # An eSCO packet allowed, or no SCO packet at all (only the EDR types), makes an eSCO link.
    return LINK_ESCO if (packet_types & PT_ESCO) or not (packet_types & PT_SCO) else LINK_SCO


class Conn:
    """One ACL link as one end sees it."""

    def __init__(self, handle, addr, role):
        self.handle = handle
        self.addr = addr
        self.role = role
        self.mode = MODE_ACTIVE
        self.policy = None
        self.loss = False


class Sync:
    """One synchronous link as one end sees it."""

    def __init__(self, handle, acl, addr, link_type):
        self.handle = handle
        self.acl = acl
        self.addr = addr
        self.link_type = link_type


class SyncRequest:
    def __init__(self, caller, acl, link_type, air_mode):
        self.caller = caller
        self.acl = acl
        self.link_type = link_type
        self.air_mode = air_mode


class Endpoint:
    def __init__(self, name, to_btvirt, to_host):
        self.name = name
        self.to_btvirt = to_btvirt      # fn(h4 bytes)
        self.to_host = to_host          # fn(indicator, packet)
        self.addr = None
        self.cls = b"\x00\x00\x00"
        self.scan = None                # scan enable the host wrote; None: btvirt's own until then
        self.local_name = None          # the 248 name bytes the host wrote last
        self.conns = {}                 # ACL handle -> Conn
        self.syncs = {}                 # sync handle -> Sync
        self.paging = set()             # addresses this end asked to connect to
        self.switch_on_accept = set()   # addresses accepted with role 0
        self.rejected = {}              # address -> reason of our Reject Connection Request
        self.sync_requests = {}         # address -> SyncRequest waiting for this end's answer
        self.next_sync = SYNC_HANDLE_BASE
        self.default_policy = 0
        self.sco_flow = 0
        self.sco_seen = 0               # SCO packets delivered to this host since the last SCO_FLAGS
        self.sco_marks = {}             # index in that count -> packet status flags to carry
        self.host_features = 0          # page 1 host bits: 0 simple pairing, 3 secure connections
        self.swallow = []               # opcodes whose next answer from btvirt is ours
        self.fail_next = {}             # event code -> status for the next such event
        self.dropped = set()            # ACL handles let go here whose end the host must not see
        # The IO capability exchange of each pairing under way, by peer address.
        self.io_asked = set()           # this host was asked for its IO capability
        self.io_seen = set()            # this host was told the peer's IO capability
        self.io_added = set()           # asked by the emulator, the host's answer not yet in
        self.io_held = {}               # later pairing events held until the exchange is complete
        self.key_asks = {}              # peer -> (initiating end, its Link Key Request Reply) for this host's key
        self.key_given = {}             # peer -> this host's Link Key Request Reply, for btvirt's own ask
        self.refused = {}               # peer -> the reason the peer's host refused this end's pairing with
        # btvirt may give the completion of a simple pairing's authentication to the end
        # that authenticated the pair last rather than to the one asking now: by peer
        # address, the links this host asked to authenticate, the simple pairings completed
        # at this end, and the completions handed on to this end (btvirt's own copy, should
        # it come as well, is dropped).
        self.auth_asked = set()
        self.auth_paired = set()
        self.auth_handed = set()
        # A completion handed on comes through the other end's socket, so it can overtake this
        # end's own Simple Pairing Complete and Link Key Notification; a controller sends it
        # after them. By peer address: pairings whose own events have come, and completions
        # waiting for them.
        self.ssp_finished = set()
        self.auth_waiting = {}
        # Authentication at connection set-up: btvirt pairs a link it authenticates while
        # connecting with a PIN only, so for a simple-pairing peer the emulator connects
        # without it, authenticates the new link and holds its Connection Complete until then.
        self.auth_enable = 0            # Write Authentication Enable of this host
        self.auth_at_setup = set()      # addresses paged with authentication at set-up
        self.held_conn = {}             # ACL handle -> its held Connection Complete

    def reset(self):
        """An HCI Reset: the controller forgets its links (btvirt drops them silently)."""
        self.conns.clear()
        self.syncs.clear()
        self.paging.clear()
        self.switch_on_accept.clear()
        self.rejected.clear()
        self.sync_requests.clear()
        self.default_policy = 0
        self.sco_flow = 0
        self.host_features = 0
        self.scan = None
        self.refused.clear()
        for group in (self.auth_asked, self.auth_paired, self.auth_handed, self.auth_at_setup,
                      self.ssp_finished):
            group.clear()
        self.auth_waiting.clear()
        self.auth_enable = 0
        self.held_conn.clear()
        self.forget_pairings()

    def auth_starts(self, addr):
        """This host authenticates the link to addr: what earlier pairings left is forgotten."""
        self.auth_asked.add(addr)
        for group in (self.auth_paired, self.auth_handed, self.ssp_finished):
            group.discard(addr)
        self.auth_waiting.pop(addr, None)

    def forget_pairings(self, addr=None):
        for group in (self.io_asked, self.io_seen, self.io_added):
            if addr is None:
                group.clear()
            else:
                group.discard(addr)
        if addr is None:
            self.io_held.clear()
        else:
            self.io_held.pop(addr, None)

    def event(self, pkt):
        self.to_host(h4.H4_EVT, pkt)

    def name_addr(self):
        return bdaddr_text(self.addr) if self.addr else "none"

    def conn_to(self, addr):
        return next((c for c in self.conns.values() if c.addr == addr), None)

    def alloc_sync(self):
        while self.next_sync in self.syncs or self.next_sync in self.conns:
            self.next_sync += 1
        h = self.next_sync
        self.next_sync = SYNC_HANDLE_BASE + ((h + 1 - SYNC_HANDLE_BASE) & 0x0EFF)
        return h


class Air:
    def __init__(self, counters, log, buffers=CHIP_BUFFERS):
        self.counters = counters
        self.log = log
        self.buffers = buffers
        self.endpoints = []

    def add(self, ep):
        self.endpoints.append(ep)

    def remove(self, ep):
        if ep in self.endpoints:
            self.endpoints.remove(ep)

    def by_addr(self, addr):
        return next((e for e in self.endpoints if e.addr == addr), None)

    def peer(self, ep, conn):
        """(peer endpoint, its Conn) of an ACL link, or (None, None)."""
        other = self.by_addr(conn.addr)
        if other is None:
            return None, None
        return other, other.conn_to(ep.addr)

    # ---- from a host ----------------------------------------------------
    def command(self, ep, payload):
        """True when the command is answered here; otherwise it goes to btvirt."""
        opcode = payload[0] | (payload[1] << 8)
        params = bytes(payload[3:])
        fn = COMMANDS.get(opcode)
        if fn is None:
            return False
        try:
            return fn(self, ep, opcode, params) is not False
        except (struct.error, IndexError):
            self.counters.inc("air_bad_params")
            ep.event(cmd_status(opcode, ST_INVALID_PARAMS))
            return True

    def sco_from_host(self, ep, payload):
        """Synchronous data carried to the other end of its link."""
        self.counters.inc("sco_from_%s" % ep.name)
        if len(payload) < 3 or 3 + payload[2] != len(payload):
            self.counters.inc("sco_bad_length")
            return
        handle = (payload[0] | (payload[1] << 8)) & 0x0FFF
        sync = ep.syncs.get(handle)
        if sync is None:
            self.counters.inc("sco_unknown_handle")
            return
        if ep.sco_flow:
            ep.event(event(EVT_NUM_COMPLETED, struct.pack("<BHH", 1, handle, 1)))
        other = self.by_addr(sync.addr)
        peer = next((s for s in other.syncs.values() if s.addr == ep.addr), None) if other else None
        if peer is None:
            self.counters.inc("sco_no_peer")
            return
        flags = (payload[1] & 0xF0) << 8
        if flags & 0x3000:
            self.counters.inc("sco_flags_from_%s" % ep.name)
        mark = other.sco_marks.pop(other.sco_seen, None)
        other.sco_seen += 1
        if mark is not None:
            flags = (flags & 0xC000) | (mark << 12)
            self.counters.inc("sco_flagged_to_%s" % other.name)
        other.to_host(h4.H4_SCO, struct.pack("<H", peer.handle | flags) + payload[2:])
        self.counters.inc("sco_to_%s" % other.name)

    # ---- from btvirt ----------------------------------------------------
    def from_btvirt(self, ep, indicator, pkt):
        if indicator == h4.H4_ACL:
            ep.to_host(indicator, h4.acl_first_to_host(pkt))
            return
        if indicator != h4.H4_EVT or len(pkt) < 2:
            ep.to_host(indicator, pkt)
            return
        code = pkt[0]
        if code == EVT_CMD_COMPLETE and len(pkt) >= 5 and ep.swallow \
                and (pkt[3] | (pkt[4] << 8)) == ep.swallow[0]:
            ep.swallow.pop(0)
            return
        if code == EVT_CMD_STATUS and len(pkt) >= 6 and ep.swallow \
                and (pkt[4] | (pkt[5] << 8)) == ep.swallow[0]:
            ep.swallow.pop(0)
            return
        if code == EVT_LINK_KEY_REQUEST and bytes(pkt[2:8]) in ep.key_given:
            ep.swallow.append(OP_LINK_KEY_REPLY)
            ep.to_btvirt(bytes([h4.H4_CMD]) + ep.key_given.pop(bytes(pkt[2:8])))
            return
        if code in SSP_AFTER_IO_CAP or code in (EVT_IO_CAP_REQUEST, EVT_IO_CAP_RESPONSE, EVT_SIMPLE_PAIRING_COMPLETE):
            self._ssp_event(ep, code, bytes(pkt))
            return
        fn = EVENTS.get(code)
        if fn is None:
            ep.event(pkt)
            return
        fn(self, ep, bytearray(pkt))

    def _ssp_event(self, ep, code, pkt):
        # btvirt asks a host for its IO capability only in its first pairing and answers
        # later ones from that first reply, without telling the peer; a controller asks in
        # every pairing and tells the peer before the confirmation step. The missing
        # request is added here, and the steps after it wait until both hosts know.
        addr = pkt[3:9] if code == EVT_SIMPLE_PAIRING_COMPLETE else pkt[2:8]
        if code == EVT_SIMPLE_PAIRING_COMPLETE:
            ep.forget_pairings(addr)
            if pkt[2] != ST_OK and addr in ep.refused:
                pkt = pkt[:2] + bytes([ep.refused[addr]]) + pkt[3:]
            ep.auth_paired.add(addr)
            ep.event(pkt)
            if pkt[2] != ST_OK:
                self._ssp_finished(ep, addr)
            return
        if code in (EVT_IO_CAP_REQUEST, EVT_IO_CAP_RESPONSE):
            (ep.io_asked if code == EVT_IO_CAP_REQUEST else ep.io_seen).add(addr)
            ep.event(pkt)
            self._release(ep, addr)
            return
        if addr in ep.io_asked and addr in ep.io_seen and addr not in ep.io_held:
            ep.event(pkt)
            return
        ep.io_held.setdefault(addr, []).append(pkt)
        if addr not in ep.io_asked:
            ep.io_asked.add(addr)
            ep.io_added.add(addr)
            ep.event(event(EVT_IO_CAP_REQUEST, addr))
            self.counters.inc("io_cap_requests_added")

    def _ev_link_key_notification(self, ep, pkt):
        addr = bytes(pkt[2:8])
        ep.event(bytes(pkt))
        if addr in ep.auth_paired:
            self._ssp_finished(ep, addr)

    def _ssp_finished(self, ep, addr):
        ep.ssp_finished.add(addr)
        waiting = ep.auth_waiting.pop(addr, None)
        if waiting is not None:
            self._auth_done(ep, waiting)

    def _release(self, ep, addr):
        if addr in ep.io_asked and addr in ep.io_seen and addr not in ep.io_added:
            for pkt in ep.io_held.pop(addr, []):
                ep.event(pkt)

    def _link_key_reply(self, ep, opcode, params):
        # btvirt authenticates with the initiator's key alone; a controller also asks its own
        # host for the key of the other end, and the keys must match.
        addr = params[0:6]
        ask = ep.key_asks.pop(addr, None)
        if ask is not None:
            ep.event(cmd_complete(opcode, bytes([ST_OK]) + addr))
            initiator, payload = ask
            if opcode == OP_LINK_KEY_REPLY and params[6:22] == payload[9:25]:
                # btvirt may ask this host again (when it has not authenticated the pair
                # before): that ask is answered with this reply.
                ep.key_given[addr] = bytes(struct.pack("<HB", opcode, len(params)) + params)
                initiator.to_btvirt(bytes([h4.H4_CMD]) + payload)
                return True
            conn = initiator.conn_to(ep.addr)
            initiator.event(cmd_complete(OP_LINK_KEY_REPLY, bytes([ST_OK]) + ep.addr))
            if conn is not None:
                initiator.auth_asked.discard(ep.addr)
                status = ST_AUTH_FAILURE if opcode == OP_LINK_KEY_REPLY else ST_PIN_OR_KEY_MISSING
                initiator.event(event(EVT_AUTH_COMPLETE, struct.pack("<BH", status, conn.handle)))
            self.counters.inc("link_keys_refused")
            return True
        other = self.by_addr(addr)
        if opcode != OP_LINK_KEY_REPLY or other is None or other.conn_to(ep.addr) is None:
            return False
        other.key_asks[ep.addr] = (ep, bytes(struct.pack("<HB", opcode, len(params)) + params))
        other.event(event(EVT_LINK_KEY_REQUEST, ep.addr))
        self.counters.inc("link_key_requests_added")
        return True

    def _io_cap_reply(self, ep, opcode, params):
        addr = params[0:6]
        if addr not in ep.io_added:
            return False
        # The answer to a request added here: btvirt goes on with its first one.
        ep.io_added.discard(addr)
        ep.event(cmd_complete(opcode, bytes([ST_OK]) + addr))
        other = self.by_addr(addr)
        if opcode != OP_IO_CAP_REPLY:
            self._refuse_confirmation(ep, addr)
            if other is not None and other.conn_to(ep.addr) is not None:
                # btvirt ends the pairing only when both ends have answered the comparison:
                # the peer's answer is a refusal too, and the peer's host learns the failure
                # with this host's reason, as from a controller.
                other.refused[ep.addr] = params[6]
                self._refuse_confirmation(other, ep.addr)
            return True
        if other is not None and ep.addr not in other.io_seen:
            other.io_seen.add(ep.addr)
            other.event(event(EVT_IO_CAP_RESPONSE, ep.addr + params[6:9]))
            self._release(other, ep.addr)
        self._release(ep, addr)
        return True

    @staticmethod
    def _refuse_confirmation(ep, addr):
        ep.io_held.pop(addr, None)
        ep.swallow.append(OP_USER_CONFIRM_NEG_REPLY)
        ep.to_btvirt(bytes([h4.H4_CMD]) + struct.pack("<HB", OP_USER_CONFIRM_NEG_REPLY, 6) + addr)

    def _write_auth_enable(self, ep, opcode, params):
        ep.auth_enable = params[0]
        return False

    def _auth_done(self, ep, pkt):
        """An Authentication Complete for this end: the held Connection Complete of a link
        authenticated at set-up carries its status (the link let go on failure)."""
        handle = (pkt[3] | (pkt[4] << 8)) & 0x0FFF
        held = ep.held_conn.pop(handle, None)
        if held is None:
            ep.event(bytes(pkt))
            return
        cc = bytearray(held)
        cc[2] = pkt[2]
        if pkt[2] != ST_OK:
            ep.conns.pop(handle, None)
            ep.event(bytes(cc))
            self._drop_link(ep, handle)
        else:
            ep.event(bytes(cc))
        self.counters.inc("setup_auths")

    def _ev_conn_complete(self, ep, pkt):
        status, handle, addr, link_type = pkt[2], pkt[3] | (pkt[4] << 8), bytes(pkt[5:11]), pkt[11]
        setup_auth = addr in ep.auth_at_setup
        ep.auth_at_setup.discard(addr)
        if addr in ep.rejected:
            # btvirt answers a rejection on the rejecting end only, with its own status.
            pkt[2] = ep.rejected.pop(addr)
            ep.event(bytes(pkt))
            return
        if status == ST_OK and link_type == LINK_ACL:
            fail = ep.fail_next.pop(EVT_CONN_COMPLETE, None)
            role = ROLE_CENTRAL if addr in ep.paging else ROLE_PERIPHERAL
            ep.paging.discard(addr)
            conn = Conn(handle, addr, role)
            conn.policy = ep.default_policy
            if fail is not None:
                # The link is refused at once: the host sees the failure, btvirt lets the link go.
                pkt[2] = fail
                ep.event(bytes(pkt))
                self._drop_link(ep, handle)
                return
            ep.conns[handle] = conn
            if setup_auth:
                ep.held_conn[handle] = bytes(pkt)
                ep.auth_starts(addr)
                ep.swallow.append(OP_AUTH_REQUESTED)
                ep.to_btvirt(bytes([h4.H4_CMD]) + struct.pack("<HBH", OP_AUTH_REQUESTED, 2, handle))
                return
            ep.event(bytes(pkt))
            self._role_switch_after_accept(ep, conn)
            return
        ep.paging.discard(addr)
        ep.event(bytes(pkt))

    def _drop_link(self, ep, handle):
        ep.swallow.append(OP_DISCONNECT)
        ep.dropped.add(handle)
        ep.to_btvirt(bytes([h4.H4_CMD]) + struct.pack("<HBHB", OP_DISCONNECT, 3, handle, 0x05))

    def _role_switch_after_accept(self, ep, conn):
        # Both ends must know the link before either hears of the new roles.
        for acceptor in (ep, self.by_addr(conn.addr)):
            if acceptor is None:
                continue
            other = self.by_addr(conn.addr) if acceptor is ep else ep
            a_conn = acceptor.conn_to(other.addr)
            o_conn = other.conn_to(acceptor.addr)
            if other.addr in acceptor.switch_on_accept and a_conn and o_conn:
                acceptor.switch_on_accept.discard(other.addr)
                self._change_roles(acceptor, a_conn, other, o_conn, ROLE_CENTRAL)

    def _change_roles(self, ep, conn, other, oconn, role):
        conn.role = role
        ep.event(event(EVT_ROLE_CHANGE, bytes([ST_OK]) + conn.addr + bytes([role])))
        if oconn is not None:
            oconn.role = 1 - role
            other.event(event(EVT_ROLE_CHANGE, bytes([ST_OK]) + oconn.addr + bytes([1 - role])))
        self.counters.inc("role_changes")

    def _ev_disconn_complete(self, ep, pkt):
        handle = pkt[3] | (pkt[4] << 8)
        if handle in ep.dropped:
            ep.dropped.discard(handle)
            return
        conn = ep.conns.pop(handle, None)
        if conn is not None:
            ep.forget_pairings(conn.addr)
            ep.key_asks.pop(conn.addr, None)
            ep.key_given.pop(conn.addr, None)
            ep.refused.pop(conn.addr, None)
            for group in (ep.auth_asked, ep.auth_paired, ep.auth_handed, ep.ssp_finished):
                group.discard(conn.addr)
            waiting = ep.auth_waiting.pop(conn.addr, None)
            if waiting is not None:
                # The link went before this end's pairing events: its answer still comes first.
                self._auth_done(ep, waiting)
            if conn.loss:
                pkt[5] = ST_CONN_TIMEOUT
            for s in [s for s in ep.syncs.values() if s.acl == handle]:
                del ep.syncs[s.handle]
                ep.event(event(EVT_DISCONN_COMPLETE, struct.pack("<BHB", ST_OK, s.handle, pkt[5])))
        ep.event(bytes(pkt))

    def _ev_remote_ext_features(self, ep, pkt):
        # btvirt reports page 1 as zeros; the peer's host set its own bits.
        if len(pkt) >= 15 and pkt[2] == ST_OK and pkt[5] == 1:
            conn = ep.conns.get((pkt[3] | (pkt[4] << 8)) & 0x0FFF)
            other = self.by_addr(conn.addr) if conn else None
            if other is not None:
                pkt[7] |= other.host_features
        ep.event(bytes(pkt))

    def _auth_requested(self, ep, opcode, params):
        conn = ep.conns.get(struct.unpack_from("<H", params, 0)[0] & 0x0FFF)
        if conn is not None:
            ep.auth_starts(conn.addr)
        return False

    def _ev_auth_complete(self, ep, pkt):
        conn = ep.conns.get((pkt[3] | (pkt[4] << 8)) & 0x0FFF)
        other = self.by_addr(conn.addr) if conn else None
        if other is not None:
            other.key_given.pop(ep.addr, None)
        if conn is not None and conn.addr in ep.auth_handed:
            ep.auth_handed.discard(conn.addr)
            self.counters.inc("auth_completes_dropped")
            return
        paired = conn is not None and conn.addr in ep.auth_paired
        if conn is not None:
            ep.auth_paired.discard(conn.addr)
        if conn is not None and conn.addr in ep.auth_asked:
            ep.auth_asked.discard(conn.addr)
        elif paired and other is not None and ep.addr in other.auth_asked:
            oconn = other.conn_to(ep.addr)
            if oconn is not None:
                # A simple pairing's one completion, given to the end that did not ask.
                other.auth_asked.discard(ep.addr)
                other.auth_handed.add(ep.addr)
                handed = bytes(pkt[:3]) + struct.pack("<H", oconn.handle)
                self.counters.inc("auth_completes_handed_on")
                if ep.addr in other.ssp_finished:
                    self._auth_done(other, handed)
                else:
                    other.auth_waiting[ep.addr] = handed
                    self.counters.inc("auth_completes_held")
                return
        reason = ep.refused.pop(conn.addr, None) if conn else None
        if reason is not None and pkt[2] != ST_OK:
            pkt[2] = reason
        fail = ep.fail_next.pop(EVT_AUTH_COMPLETE, None)
        if fail is not None and pkt[2] == ST_OK:
            pkt[2] = fail
        self._auth_done(ep, pkt)

    def _reset(self, ep, opcode, params):
        ep.reset()
        return False

    # ---- local name ----------------------------------------------------------
    # The chip takes a Write Local Name whose parameter ends at the name's zero
    # byte; btvirt reads the full 248 bytes whatever the length says, i.e.
    # whatever lies past the short command. It is given the name zero-filled.
    def _write_local_name(self, ep, opcode, params):
        ep.local_name = params[:NAME_LEN].ljust(NAME_LEN, b"\0")
        if len(params) >= NAME_LEN:
            return False
        ep.to_btvirt(bytes([h4.H4_CMD]) + struct.pack("<HB", opcode, NAME_LEN) + params.ljust(NAME_LEN, b"\0"))
        self.counters.inc("local_names_filled")
        return True

    # btvirt answers a remote-name request from its own record of the name and
    # without regard to page scan (which it is given for inquiry scan too); the
    # emulator knows both and answers as a controller would: the name when the
    # device is connectable, else a page timeout.
    def _remote_name(self, ep, opcode, params):
        addr = params[0:6]
        other = self.by_addr(addr)
        if other is None or other.local_name is None:
            return False
        ep.event(cmd_status(opcode, ST_OK))
        if not self.scans(addr, SCAN_PAGE):
            ep.event(event(EVT_REMOTE_NAME_COMPLETE, bytes([ST_PAGE_TIMEOUT]) + addr + bytes(NAME_LEN)))
            self.counters.inc("remote_names_unanswered")
            return True
        ep.event(event(EVT_REMOTE_NAME_COMPLETE, bytes([ST_OK]) + addr + other.local_name))
        self.counters.inc("remote_names_answered")
        return True

    # ---- scan enable ------------------------------------------------------
    # btvirt takes its page-scan bit for discoverable and connectable alike: it
    # is given that bit whenever either is on, and each bit is kept here.
    def _write_scan_enable(self, ep, opcode, params):
        value = params[0]
        if value > (SCAN_INQUIRY | SCAN_PAGE):
            ep.event(cmd_complete(opcode, bytes([ST_INVALID_PARAMS])))
            return True
        ep.scan = value
        ep.to_btvirt(bytes([h4.H4_CMD]) + struct.pack("<HBB", opcode, 1, SCAN_PAGE if value else 0))
        return True

    def _read_scan_enable(self, ep, opcode, params):
        if ep.scan is None:
            return False
        ep.event(cmd_complete(opcode, bytes([ST_OK, ep.scan])))
        return True

    def scans(self, addr, bit):
        """False when the controller of the address has that scan bit off."""
        other = self.by_addr(addr)
        return other is None or other.scan is None or bool(other.scan & bit)

    def _ev_inquiry_result(self, ep, pkt):
        if pkt[0] == EVT_EXT_INQUIRY_RESULT:
            if len(pkt) >= 9 and not self.scans(bytes(pkt[3:9]), SCAN_INQUIRY):
                self.counters.inc("inquiry_results_dropped")
                return
            ep.event(bytes(pkt))
            return
        count = pkt[2] if len(pkt) >= 3 else 0
        if len(pkt) < 3 + count * INQUIRY_RESPONSE_LEN:
            ep.event(bytes(pkt))
            return
        keep = []
        for i in range(count):
            r = bytes(pkt[3 + i * INQUIRY_RESPONSE_LEN:3 + (i + 1) * INQUIRY_RESPONSE_LEN])
            if self.scans(r[0:6], SCAN_INQUIRY):
                keep.append(r)
            else:
                self.counters.inc("inquiry_results_dropped")
        if keep:
            ep.event(event(pkt[0], bytes([len(keep)]) + b"".join(keep)))

    # ---- ACL connections -------------------------------------------------
    def _create_conn(self, ep, opcode, params):
        addr = params[0:6]
        if not self.scans(addr, SCAN_PAGE):
            # Nobody answers the page: it ends when the page timeout runs out.
            ep.event(cmd_status(opcode, ST_OK))
            ep.event(event(EVT_CONN_COMPLETE, struct.pack("<BH", ST_PAGE_TIMEOUT, 0) + addr + bytes([LINK_ACL, 0])))
            self.counters.inc("pages_unanswered")
            return True
        ep.paging.add(addr)
        other = self.by_addr(addr)
        if ep.auth_enable and other is not None and other.host_features & 1:
            ep.auth_at_setup.add(addr)
            ep.swallow.append(OP_WRITE_AUTH_ENABLE)
            ep.to_btvirt(bytes([h4.H4_CMD]) + struct.pack("<HBB", OP_WRITE_AUTH_ENABLE, 1, 0))
        return False

    def _accept_conn(self, ep, opcode, params):
        addr, role = params[0:6], params[6]
        req = ep.sync_requests.get(addr)
        if req is not None:
            # A synchronous request may be accepted with the ACL command.
            ep.event(cmd_status(opcode, ST_OK))
            self._complete_sync(ep, addr, ST_OK)
            return True
        if role == ROLE_CENTRAL:
            ep.switch_on_accept.add(addr)
        return False

    def _reject_conn(self, ep, opcode, params):
        addr, reason = params[0:6], params[6]
        if addr in ep.sync_requests:
            ep.event(cmd_status(opcode, ST_OK))
            self._complete_sync(ep, addr, reason)
            return True
        ep.rejected[addr] = reason
        caller = self.by_addr(addr)
        if caller is not None and ep.addr in caller.paging:
            caller.paging.discard(ep.addr)
            caller.event(event(EVT_CONN_COMPLETE, struct.pack("<BH", reason, 0) + ep.addr
                               + bytes([LINK_ACL, 0])))
        return False

    def _disconnect(self, ep, opcode, params):
        handle = struct.unpack_from("<H", params)[0] & 0x0FFF
        sync = ep.syncs.get(handle)
        if sync is None:
            return False
        ep.event(cmd_status(opcode, ST_OK))
        del ep.syncs[handle]
        ep.event(event(EVT_DISCONN_COMPLETE, struct.pack("<BHB", ST_OK, handle, ST_LOCAL_HOST)))
        other = self.by_addr(sync.addr)
        peer = next((s for s in other.syncs.values() if s.addr == ep.addr), None) if other else None
        if peer is not None:
            del other.syncs[peer.handle]
            other.event(event(EVT_DISCONN_COMPLETE, struct.pack("<BHB", ST_OK, peer.handle, params[2])))
        return True

    # ---- synchronous links ---------------------------------------------
    def _setup_sync(self, ep, opcode, params):
        handle = struct.unpack_from("<H", params)[0] & 0x0FFF
        if opcode == OP_SETUP_SYNC:
            voice, ptype = struct.unpack_from("<H", params, 12)[0], struct.unpack_from("<H", params, 15)[0]
            air = AIR_FROM_VOICE[voice & 3]
        else:
            ptype = struct.unpack_from("<H", params, 56)[0]
            air = AIR_FROM_CODING.get(params[10], 0x03)
        sync = ep.syncs.get(handle)
        if sync is not None:
            # A change of an existing link's parameters.
            ep.event(cmd_status(opcode, ST_OK))
            self._sync_changed(ep, sync)
            return True
        conn = ep.conns.get(handle)
        other, oconn = self.peer(ep, conn) if conn else (None, None)
        if oconn is None:
            ep.event(cmd_status(opcode, ST_UNKNOWN_CONN))
            return True
        ep.event(cmd_status(opcode, ST_OK))
        link_type = sync_link_type(ptype)
        other.sync_requests[ep.addr] = SyncRequest(ep, handle, link_type, air)
        other.event(event(EVT_CONN_REQUEST, ep.addr + ep.cls + bytes([link_type])))
        self.counters.inc("sync_requests")
        return True

    def _accept_sync(self, ep, opcode, params):
        addr = params[0:6]
        if addr not in ep.sync_requests:
            ep.event(cmd_status(opcode, ST_UNKNOWN_CONN))
            return True
        ep.event(cmd_status(opcode, ST_OK))
        self._complete_sync(ep, addr, ST_OK)
        return True

    def _reject_sync(self, ep, opcode, params):
        addr, reason = params[0:6], params[6]
        if addr not in ep.sync_requests:
            ep.event(cmd_status(opcode, ST_UNKNOWN_CONN))
            return True
        ep.event(cmd_status(opcode, ST_OK))
        self._complete_sync(ep, addr, reason)
        return True

    def _complete_sync(self, ep, addr, status):
        req = ep.sync_requests.pop(addr)
        caller = req.caller
        if status != ST_OK or caller not in self.endpoints:
            for side, peer_addr in ((ep, addr), (caller, ep.addr)):
                side.event(event(EVT_SYNC_COMPLETE, struct.pack("<BH", status, 0) + peer_addr
                                 + bytes([req.link_type, 0, 0]) + struct.pack("<HH", 0, 0)
                                 + bytes([req.air_mode])))
            return
        own_acl = ep.conn_to(addr)
        for side, peer_addr, acl in ((caller, ep.addr, req.acl), (ep, addr, own_acl.handle if own_acl else 0)):
            sync = Sync(side.alloc_sync(), acl, peer_addr, req.link_type)
            side.syncs[sync.handle] = sync
            side.event(event(EVT_SYNC_COMPLETE, struct.pack("<BH", ST_OK, sync.handle) + peer_addr
                             + bytes([req.link_type]) + self._sync_timing(req.link_type)
                             + bytes([req.air_mode])))
        self.counters.inc("sync_links")

    @staticmethod
    def _sync_timing(link_type):
        # SCO links report zero interval, window and lengths.
        if link_type == LINK_SCO:
            return bytes([0, 0]) + struct.pack("<HH", 0, 0)
        return bytes([ESCO_INTERVAL, ESCO_WINDOW]) + struct.pack("<HH", ESCO_LENGTH, ESCO_LENGTH)

    def _sync_changed(self, ep, sync):
        other = self.by_addr(sync.addr)
        peer = next((s for s in other.syncs.values() if s.addr == ep.addr), None) if other else None
        for side, s in ((ep, sync), (other, peer)):
            if s is not None:
                side.event(event(EVT_SYNC_CHANGED, struct.pack("<BH", ST_OK, s.handle)
                                 + self._sync_timing(s.link_type)))

    # ---- power modes, roles, link policy ---------------------------------
    def _conn_or_error(self, ep, opcode, params, complete):
        handle = struct.unpack_from("<H", params)[0] & 0x0FFF
        conn = ep.conns.get(handle)
        if conn is None:
            if complete:
                ep.event(cmd_complete(opcode, struct.pack("<BH", ST_UNKNOWN_CONN, handle)))
            else:
                ep.event(cmd_status(opcode, ST_UNKNOWN_CONN))
        return conn

    def _sniff(self, ep, opcode, params):
        conn = self._conn_or_error(ep, opcode, params, False)
        if conn is None:
            return True
        want = MODE_SNIFF if opcode == OP_SNIFF else MODE_ACTIVE
        interval = struct.unpack_from("<H", params, 2)[0] if want == MODE_SNIFF else 0
        if (want == MODE_SNIFF) == (conn.mode == MODE_SNIFF):
            ep.event(cmd_status(opcode, ST_DISALLOWED))
            return True
        ep.event(cmd_status(opcode, ST_OK))
        other, oconn = self.peer(ep, conn)
        for side, c in ((ep, conn), (other, oconn)):
            if c is not None:
                c.mode = want
                side.event(event(EVT_MODE_CHANGE, struct.pack("<BHBH", ST_OK, c.handle, want, interval)))
        self.counters.inc("mode_changes")
        return True

    def _role_discovery(self, ep, opcode, params):
        conn = self._conn_or_error(ep, opcode, params, True)
        if conn is not None:
            ep.event(cmd_complete(opcode, struct.pack("<BHB", ST_OK, conn.handle, conn.role)))
        return True

    def _switch_role(self, ep, opcode, params):
        addr, role = params[0:6], params[6]
        conn = ep.conn_to(addr)
        if conn is None:
            ep.event(cmd_status(opcode, ST_UNKNOWN_CONN))
            return True
        ep.event(cmd_status(opcode, ST_OK))
        other, oconn = self.peer(ep, conn)
        self._change_roles(ep, conn, other, oconn, role)
        return True

    def _read_link_policy(self, ep, opcode, params):
        conn = self._conn_or_error(ep, opcode, params, True)
        if conn is not None:
            ep.event(cmd_complete(opcode, struct.pack("<BHH", ST_OK, conn.handle, conn.policy)))
        return True

    def _write_link_policy(self, ep, opcode, params):
        conn = self._conn_or_error(ep, opcode, params, True)
        if conn is not None:
            conn.policy = struct.unpack_from("<H", params, 2)[0]
            ep.event(cmd_complete(opcode, struct.pack("<BH", ST_OK, conn.handle)))
        return True

    def _write_default_policy(self, ep, opcode, params):
        ep.default_policy = struct.unpack_from("<H", params)[0]
        return False

    def _write_host_support(self, ep, opcode, params):
        bit = 0x01 if opcode == OP_WRITE_SSP_MODE else 0x08
        ep.host_features = (ep.host_features | bit) if params[0] else (ep.host_features & ~bit)
        return False

    def _write_class(self, ep, opcode, params):
        ep.cls = params[0:3]
        return False

    def _read_sco_flow(self, ep, opcode, params):
        ep.event(cmd_complete(opcode, bytes([ST_OK, ep.sco_flow])))
        return True

    def _write_sco_flow(self, ep, opcode, params):
        if params[0] > 1:
            ep.event(cmd_complete(opcode, bytes([ST_INVALID_PARAMS])))
            return True
        ep.sco_flow = params[0]
        ep.event(cmd_complete(opcode, bytes([ST_OK])))
        return True

    def _read_buffer_size(self, ep, opcode, params):
        acl_len, sco_len, acl_num, sco_num = self.buffers
        ep.event(cmd_complete(opcode, struct.pack("<BHBHH", ST_OK, acl_len, sco_len, acl_num, sco_num)))
        return True

    # ---- on request (control socket) --------------------------------------
    def find_link(self, ep, addr_text):
        """The head unit's ACL link to a phone (by address, or the only one)."""
        if addr_text:
            conn = ep.conn_to(parse_bdaddr(addr_text))
        else:
            conns = list(ep.conns.values())
            conn = conns[0] if len(conns) == 1 else None
        if conn is None:
            raise ValueError("no such link")
        return conn

    def link_loss(self, ep, addr_text=None):
        """The radio link goes: Disconnection Complete 0x08 on both ends."""
        conn = self.find_link(ep, addr_text)
        conn.loss = True
        other, oconn = self.peer(ep, conn)
        if oconn is not None:
            oconn.loss = True
        ep.swallow.append(OP_DISCONNECT)
        ep.to_btvirt(bytes([h4.H4_CMD]) + struct.pack("<HBHB", OP_DISCONNECT, 3, conn.handle, 0x13))
        self.counters.inc("link_losses")

    def mark_sco(self, ep, indexes, flags):
        """The packets the end's host receives from now on, counted from 0, at the indexes
        carry the packet status flags (1 possibly invalid, 2 no data, 3 partly lost)."""
        if not 1 <= flags <= 3:
            raise ValueError("SCO_FLAGS flags 1..3")
        ep.sco_seen = 0
        ep.sco_marks = {i: flags for i in indexes}

    def fail_next(self, ep, what, status=ST_PIN_OR_KEY_MISSING):
        code = {"auth": EVT_AUTH_COMPLETE, "conn": EVT_CONN_COMPLETE}.get(what)
        if code is None:
            raise ValueError("FAIL_NEXT auth|conn [status]")
        ep.fail_next[code] = status

    def status_lines(self, ep):
        out = []
        for c in ep.conns.values():
            out.append("acl=0x%03X %s role=%d mode=%d" % (c.handle, bdaddr_text(c.addr), c.role, c.mode))
        for s in ep.syncs.values():
            out.append("sync=0x%03X %s type=%d acl=0x%03X" % (s.handle, bdaddr_text(s.addr), s.link_type, s.acl))
        return out


COMMANDS = {
    OP_RESET: Air._reset,
    OP_CREATE_CONN: Air._create_conn,
    OP_DISCONNECT: Air._disconnect,
    OP_ACCEPT_CONN: Air._accept_conn,
    OP_REJECT_CONN: Air._reject_conn,
    OP_SETUP_SYNC: Air._setup_sync,
    OP_ENH_SETUP_SYNC: Air._setup_sync,
    OP_ACCEPT_SYNC: Air._accept_sync,
    OP_ENH_ACCEPT_SYNC: Air._accept_sync,
    OP_REJECT_SYNC: Air._reject_sync,
    OP_SNIFF: Air._sniff,
    OP_EXIT_SNIFF: Air._sniff,
    OP_ROLE_DISCOVERY: Air._role_discovery,
    OP_SWITCH_ROLE: Air._switch_role,
    OP_READ_LINK_POLICY: Air._read_link_policy,
    OP_WRITE_LINK_POLICY: Air._write_link_policy,
    OP_WRITE_DEFAULT_LINK_POLICY: Air._write_default_policy,
    OP_WRITE_CLASS: Air._write_class,
    OP_WRITE_SCAN_ENABLE: Air._write_scan_enable,
    OP_WRITE_LOCAL_NAME: Air._write_local_name,
    OP_REMOTE_NAME_REQ: Air._remote_name,
    OP_READ_SCAN_ENABLE: Air._read_scan_enable,
    OP_WRITE_SSP_MODE: Air._write_host_support,
    OP_WRITE_SC_HOST: Air._write_host_support,
    OP_READ_SCO_FLOW: Air._read_sco_flow,
    OP_WRITE_SCO_FLOW: Air._write_sco_flow,
    OP_READ_BUFFER_SIZE: Air._read_buffer_size,
    OP_LINK_KEY_REPLY: Air._link_key_reply,
    OP_AUTH_REQUESTED: Air._auth_requested,
    OP_WRITE_AUTH_ENABLE: Air._write_auth_enable,
    OP_LINK_KEY_NEG_REPLY: Air._link_key_reply,
    OP_IO_CAP_REPLY: Air._io_cap_reply,
    OP_IO_CAP_NEG_REPLY: Air._io_cap_reply,
}

EVENTS = {
    EVT_INQUIRY_RESULT: Air._ev_inquiry_result,
    EVT_INQUIRY_RESULT_RSSI: Air._ev_inquiry_result,
    EVT_EXT_INQUIRY_RESULT: Air._ev_inquiry_result,
    EVT_CONN_COMPLETE: Air._ev_conn_complete,
    EVT_DISCONN_COMPLETE: Air._ev_disconn_complete,
    EVT_AUTH_COMPLETE: Air._ev_auth_complete,
    EVT_LINK_KEY_NOTIFICATION: Air._ev_link_key_notification,
    EVT_REMOTE_EXT_FEATURES: Air._ev_remote_ext_features,
}
