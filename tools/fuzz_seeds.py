#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target: tests/fuzz_corpus/TARGET/seed-*.

The seeds are valid inputs in each target's own input form (see the comment
at the top of each target's source), so that fuzzing starts from real
frames, lines and files. Files named otherwise (regression inputs of faults
found by fuzzing) are left as they are. Run it again after changing a
target's input form; the output is deterministic.
"""

import importlib.util
import os
import zlib
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fuzz_corpus")

FRAGMENT_LEN = 252


# ---- HCI events --------------------------------------------------------------

def event(code, params):
    return bytes([code, len(params)]) + bytes(params)


def command_complete(opcode, ret, credits=1):
    return event(0x0E, bytes([credits, opcode & 0xFF, opcode >> 8]) + bytes(ret))


def command_status(status, opcode, credits=1):
    return event(0x0F, bytes([status, credits, opcode & 0xFF, opcode >> 8]))


ADDR = bytes([0x55, 0x44, 0x33, 0x22, 0x11, 0x00])   # 00:11:22:33:44:55, little-endian

VERSION_A = [0x00, 0x06, 0x0B, 0x00, 0x06, 0x5D, 0x00, 0x61, 0x87]   # LMP 6, subversion 0x8761
VERSION_B = [0x00, 0x0A, 0x0B, 0x00, 0x0A, 0x5D, 0x00, 0x61, 0x87]   # LMP 10: second variant

EVENTS = {
    "inquiry-complete": event(0x01, [0x00]),
    "inquiry-result": event(0x02, [1] + list(ADDR) + [1, 0, 0, 0x0C, 0x02, 0x5A, 0x34, 0x12]),
    "connection-complete": event(0x03, [0x00, 0x01, 0x00] + list(ADDR) + [0x01, 0x00]),
    "connection-request": event(0x04, list(ADDR) + [0x0C, 0x02, 0x5A, 0x01]),
    "disconnection-complete": event(0x05, [0x00, 0x01, 0x00, 0x13]),
    "remote-name": event(0x07, [0x00] + list(ADDR) + list(b"Phone\0") + [0] * 242),
    "encryption-change": event(0x08, [0x00, 0x01, 0x00, 0x01]),
    "cc-read-local-version": command_complete(0x1001, VERSION_A),
    "cc-read-bd-addr": command_complete(0x1009, [0x00] + list(ADDR)),
    "cc-read-local-name": command_complete(0x0C14, [0x00] + list(b"Car Kit\0") + [0] * 240),
    "cc-read-buffer-size": command_complete(0x1005, [0x00, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x08, 0x00]),
    "cc-credits-only": command_complete(0x0000, []),
    "command-status": command_status(0x00, 0x0405),
    "num-completed-packets": event(0x13, [2, 0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0x01, 0x00]),
    "mode-change": event(0x14, [0x00, 0x01, 0x00, 0x02, 0x00, 0x08]),
    "pin-code-request": event(0x16, list(ADDR)),
    "link-key-request": event(0x17, list(ADDR)),
    "link-key-notification": event(0x18, list(ADDR) + list(range(16)) + [0x04]),
    "sync-connection-complete": event(0x2C, [0x00, 0x06, 0x00] + list(ADDR) + [0x02, 0x0C, 0x06, 0x3C, 0x00,
                                                                                0x3C, 0x00, 0x02]),
    "ext-inquiry-result": event(0x2F, [1] + list(ADDR) + [1, 0, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0xC4]
                                + [6, 0x09] + list(b"Phone") + [0] * 233),
    "io-capability-request": event(0x31, list(ADDR)),
    "io-capability-response": event(0x32, list(ADDR) + [0x01, 0x00, 0x03]),
    "user-confirmation-request": event(0x33, list(ADDR) + [0x40, 0xE2, 0x01, 0x00]),
    "simple-pairing-complete": event(0x36, [0x00] + list(ADDR)),
}


# ---- H5 frames -----------------------------------------------------------------

def slip(body):
    out = bytearray([0xC0])
    for c in body:
        if c == 0xC0:
            out += b"\xDB\xDC"
        elif c == 0xDB:
            out += b"\xDB\xDD"
        else:
            out.append(c)
    out.append(0xC0)
    return bytes(out)


def crc16(data):
    """The data integrity check: CCITT polynomial, bits reversed, sent most significant byte first."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    crc = int("{:016b}".format(crc)[::-1], 2)
    return bytes([crc >> 8, crc & 0xFF])


def h5_frame(ptype, payload, reliable=False, seq=0, ack=0, with_crc=False):
    b0 = (seq & 7 if reliable else 0) | ((ack & 7) << 3) | (0x40 if with_crc else 0) | (0x80 if reliable else 0)
    b1 = (ptype & 0x0F) | ((len(payload) & 0x0F) << 4)
    b2 = len(payload) >> 4
    hdr = bytes([b0, b1, b2, (~(b0 + b1 + b2)) & 0xFF])
    body = hdr + bytes(payload)
    if with_crc:
        body += crc16(body)
    return slip(body)


SYNC = h5_frame(15, [0x01, 0x7E])
SYNC_RSP = h5_frame(15, [0x02, 0x7D])
CONFIG = h5_frame(15, [0x03, 0xFC, 0x11])
CONFIG_RSP = h5_frame(15, [0x04, 0x7B, 0x11])


def chunked(data, size):
    """h5_hci_fuzzer's framing of the bytes after the mode: a length byte (1 + b % 64), then the bytes."""
    out = bytearray()
    for i in range(0, len(data), size):
        part = data[i:i + size]
        out.append(len(part) - 1)
        out += part
    return bytes(out)


def h5_hci_seeds():
    seeds = {}
    for name in ("inquiry-result", "connection-complete", "remote-name", "cc-read-local-version",
                 "cc-read-local-name", "cc-credits-only", "command-status", "num-completed-packets",
                 "sync-connection-complete", "ext-inquiry-result", "link-key-notification",
                 "user-confirmation-request"):
        seeds["decode-" + name] = bytes([0]) + EVENTS[name]
    seeds["link-establishment"] = bytes([1]) + chunked(SYNC + SYNC_RSP + CONFIG + CONFIG_RSP, 64)
    frames = bytearray()
    seq = 0
    for name in ("connection-complete", "cc-read-local-version", "num-completed-packets", "remote-name",
                 "disconnection-complete"):
        frames += h5_frame(4, EVENTS[name], reliable=True, seq=seq, with_crc=seq % 2 == 1)
        seq += 1
    seeds["active-events"] = bytes([2]) + chunked(bytes(frames), 40)
    acl = [0x01, 0x20, 0x08, 0x00, 0x04, 0x00, 0x01, 0x00, 0x0A, 0x01, 0x02, 0x00]
    sco = [0x06, 0x00, 0x08] + list(range(8))
    vendor8 = [0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB, 0xCC, 0xDD]
    vendor13 = [0x02, 0x00, 0x11, 0x22, 0x33, 0x44]
    mixed = (h5_frame(2, acl, reliable=True, seq=0) + h5_frame(3, sco) + h5_frame(8, vendor8, reliable=True, seq=1)
             + h5_frame(13, vendor13, reliable=True, seq=2, with_crc=True) + h5_frame(0, [])
             + h5_frame(4, EVENTS["mode-change"], reliable=True, seq=3))
    seeds["active-acl-sco-vendor"] = bytes([2]) + chunked(mixed, 17)
    seeds["active-sync-again"] = bytes([2]) + chunked(SYNC + h5_frame(4, EVENTS["inquiry-complete"], True, 0), 64)
    return seeds


# ---- bring-up (tests/integration/bringup_event_fuzzer.cpp) ---------------------

BLOCK_A, BLOCK_B = 22, 45


def bringup_patch_len(chip_id, block):
    if chip_id == 1:
        return 9 * FRAGMENT_LEN - 100 - block
    if chip_id == 2:
        return 4 * FRAGMENT_LEN - block
    if chip_id == 3:
        return 130 * FRAGMENT_LEN + 10 - block
    return (chip_id * 53) % 700


def rec(e, advance=0, direct=False):
    return bytes([(advance & 3) | (4 if direct else 0), len(e)]) + e


def bringup_run(rom, block=BLOCK_A, rate_bits=0, version=VERSION_A, extras=None):
    """A whole bring-up as the controller answers it; extras[i] goes before the answer to fragment i."""
    extras = extras or {}
    out = bytearray()
    first = command_complete(0x1001, version)
    out += bytes([rate_bits << 4, len(first)]) + first
    out += rec(command_complete(0xFC6D, [0x00, rom]))
    out += rec(command_complete(0xFC17, [0x00]))
    total = bringup_patch_len(rom + 1, block) + block
    max_index = total // FRAGMENT_LEN
    for i in range(max_index + 1):
        out += extras.get(i, b"")
        number = i if i <= 127 else ((i - 1) % 127) + 1
        if i == max_index:
            number |= 0x80
        # The settling pause after the baud change comes before the first fragment.
        out += rec(command_complete(0xFC20, [0x00, number]), advance=1 if i == 0 else 0)
    out += rec(command_complete(0x1001, version), advance=1)
    out += rec(command_complete(0x0C13, [0x00]))
    return bytes(out)


def bringup_seeds():
    noise = (rec(command_complete(0x0000, [])) + rec(command_status(0x00, 0xFC20))
             + rec(command_complete(0xFC20, [0x00, 0x01])) + rec(bytes([0x0E, 0x09, 0x01]), direct=True)
             + rec(bytes([0x0E]), direct=True))
    # An error status is answered by sending the step again; silence by the resend timer; an
    # answer to another step is only logged.
    resend = (rec(command_complete(0x1001, [0x1F])) + rec(b"", advance=2) + rec(command_complete(0x1001, VERSION_A))
              + rec(command_complete(0x1001, VERSION_A)) + rec(command_complete(0xFC6D, [0x00, 0x00])))
    return {
        "rom0-variant-a": bringup_run(0),
        "rom1-empty-last-fragment": bringup_run(1, rate_bits=1),
        "rom2-numbering-past-127": bringup_run(2, rate_bits=2),
        "rom0-variant-b": bringup_run(0, block=BLOCK_B, rate_bits=3, version=VERSION_B),
        "rom0-noise-during-download": bringup_run(0, rate_bits=6, extras={3: noise}),
        "error-status-and-resend": resend,
        "other-events-first": b"".join(rec(EVENTS[n]) for n in ("inquiry-result", "connection-request",
                                                                  "num-completed-packets")),
    }


# ---- command lines (tests/core_handlers/handlers_fuzzer.cpp) --------------------

def handlers_seeds():
    init, mode1, mode2, carplay, fill = 1, 2, 4, 0x40, 0x80
    lines = {
        "pair-and-connect": (init, b"AT#DA\r\nAT#DB\r\nAT#DC001122334455\r\nAT#SC\r\nAT#DD\r\n"),
        "calls": (init, b"AT#DW10086\r\nAT#DE\r\nAT#DX5\r\nAT#DG\r\nAT#DH\r\nAT#DY\r\n"),
        "music": (init, b"AT#MA\r\nAT#MD\r\nAT#ME\r\nAT#MC\r\nAT#MV\r\nAT#VA\r\nAT#VB\r\n"),
        "settings": (init, b"AT#MMCar Kit\r\nAT#MN1234\r\nAT#MG\r\nAT#MP\r\nAT#MX\r\nAT#MY\r\nAT#VE\r\n"),
        "phonebook": (init, b"AT#PA\r\nAT#PN\r\nAT#PH\r\nAT#PI\r\nAT#PJ\r\nAT#PR\r\nAT#PS\r\n"),
        "spp": (init | mode1, b"AT#SC001122334455\r\nAT#VG0,4,abcd\r\nAT#SD0\r\n"),
        "not-initialised": (0, b"AT#DA\r\nAT#MA\r\nnot a command\r\n"),
        "carplay": (init | carplay, b"AT#QV\r\nAT#DR\r\nAT#IR\r\n"),
        "carplay-bridge": (init | mode2 | carplay, b"AT#HR\r\nAT#VR\r\nAT#DR\r\nAT#IR\r\n"),
    }
    seeds = {name: bytes([m]) + text for name, (m, text) in lines.items()}
    seeds["fill-field"] = bytes([fill]) + b"+GVER:<addr>,<name>\0name\0Phone \xe4\xbd\xa0"
    seeds["fill-number"] = bytes([fill]) + b"IC<number>\0number\0+8610086"
    return seeds


# ---- text helpers (tests/core_config/text_fuzz.cpp) ------------------------------

def text_seeds():
    return {
        "clip": b'+CLIP: "10086",129,,,"Mobile",0',
        "utf8-name": "Zoë 你好 ☎".encode("utf-8"),
        "base64-photo": b"/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAA==",
        "hex-payload": b"0011223344556677AABBccddeeff",
        "address": b"A1B2C3D4E5F6",
        "charset": b'+CSCS: "UTF-8"',
        "at-line": b"AT#DC001122334455",
    }


# ---- bt_conf.ini (tests/core_config/config_reader_fuzz.cpp) ----------------------

def config_seeds():
    return {
        "both-sections": b"[CONFIGURE]\nlocalname=Car Kit\nautoconnect=1\nlastname=\npincode=0000\n"
                         b"[PAIRSTLIST]\naddr0=001122334455\nname0=Phone\naddr1=A1B2C3D4E5F6\nname1=Tab\n",
        "configure-only": b"[CONFIGURE]\nlocalname=Kit\ncom=/dev/ttyS1\nhas_hf=1\nhas_spp=0\n",
        "pair-list-first": b"[PAIRSTLIST]\naddr0=AABBCCDDEEFF\n[CONFIGURE]\nlastaddr=0011:22:334455\n",
        "crlf-and-blank": b"[CONFIGURE]\r\nlocalname=Kit\r\n\r\n[PAIRSTLIST]\r\n",
        "value-with-equals": b"[CONFIGURE]\nlastname=a=b=c\nlocalname=K",
    }


# ---- mesh caches (tests/zarn_mesh/mesh_cache_fuzz.cpp) ---------------------------

def mesh_part(nv, base):
    """nv vertices on a small grid strip, with texture coordinates and its triangles."""
    verts, tex = [], []
    for i in range(nv):
        verts += [base + i * 0.5, (i % 2) * 1.0, 0.25 * i]
        tex += [i / max(1, nv - 1), (i % 2) * 1.0]
    idx = []
    for i in range(nv - 2):
        idx += [i, i + 1, i + 2]
    return verts, tex, idx


def part_of_slot(slot):
    return slot if slot < 4 else 4 + (slot - 4) // 2


def mesh_eight(partial):
    parts = [mesh_part(4 + k % 3, float(k)) for k in range(8)]
    out = bytearray()
    out += struct.pack("<8i", *[len(v) for v, _, _ in parts])
    out += struct.pack("<8i", *[len(t) for _, t, _ in parts])
    out += struct.pack("<8i", *[len(i) for _, _, i in parts])
    if partial:
        out += struct.pack("<8i", *[3 * (k % 2) for k in range(8)])
    for v, _, _ in parts:
        out += struct.pack("<%df" % len(v), *v)
    for s in range(12):
        t = parts[part_of_slot(s)][1]
        out += struct.pack("<%df" % len(t), *t)
    for _, _, i in parts:
        out += struct.pack("<%dH" % len(i), *i)
    return bytes(out)


def mesh_one(nv):
    v, t, i = mesh_part(nv, 2.0)
    return (struct.pack("<3i", len(v), len(t), len(i)) + struct.pack("<%df" % len(v), *v)
            + struct.pack("<%df" % len(t), *t) + struct.pack("<%dH" % len(i), *i))


def mesh_seeds():
    return {"flat-eight": mesh_eight(False), "bowl-eight": mesh_eight(True), "one-part": mesh_one(5),
            "one-part-single-triangle": mesh_one(3)}


# ---- buffer chains (tests/stackbase/msg_block_fuzz.cpp) --------------------------

def msg_block_seeds():
    # Operation byte % 7: 0 new block (n, bytes), 1 header block (n % 32, odd, bytes),
    # 2 peek (offset, n/2), 3 read (n/2), 4 discard (n), 5 duplicate and read, 6 flatten first.
    return {
        "blocks-read": bytes([0, 8]) + bytes(range(8)) + bytes([0, 4, 9, 9, 9, 9, 2, 2, 3, 3, 4]),
        "header-and-flatten": bytes([1, 4, 1, 0xAA, 0xBB, 0xCC, 0xDD, 0, 6]) + bytes(6) + bytes([6, 5]),
        "discard-duplicate": bytes([0, 20]) + bytes(range(20)) + bytes([4, 5, 5, 2, 3, 4, 6]),
    }


# ---- SPP socket bridge (tests/core_sockets/spp_bridge_fuzzer.cpp) -----------------

def spp_seeds():
    open_, send, send_addr, leave, connected, data, disconnected, restart, listen, projection = range(10)

    def client_bytes(k, b):
        return bytes([send, k, len(b)]) + b

    return {
        "bind-connect-exchange": bytes([open_, send_addr, 0, 0, connected, 1, 0]) + client_bytes(0, b"hello")
                                 + bytes([data, 1, 3]) + b"abc" + bytes([disconnected, 1]),
        "address-in-pieces": bytes([open_]) + client_bytes(0, b"A1B2C3") + client_bytes(0, b"D4E5F6")
                             + bytes([connected, 2, 1]) + client_bytes(0, b"x" * 250) + bytes([leave, 0]),
        "same-phone-twice": bytes([open_, send_addr, 0, 0, connected, 0, 0, open_, send_addr, 1, 0])
                            + client_bytes(1, b"again") + bytes([data, 0, 2]) + b"ok" + bytes([leave, 0, leave, 0]),
        "bad-address": bytes([open_]) + client_bytes(0, b"00112233445G") + bytes([open_, send_addr, 0, 3]),
        "data-before-instance": bytes([open_, send_addr, 0, 1]) + client_bytes(0, b"early")
                                + bytes([connected, 0, 1, restart]),
        "through-the-listener": bytes([listen, send_addr, 0, 2, connected, 4, 2]) + client_bytes(0, b"via the path")
                                + bytes([data, 4, 4]) + b"back" + bytes([leave, 0]),
        "projection-round-trip": bytes([projection, 6, 20]) + bytes(range(20)) + bytes([projection, 63, 200])
                                 + bytes(range(200)) + bytes([projection, 0, 0]),
        "all-slots": bytes([open_] * 12) + b"".join(bytes([send_addr, k, k]) for k in range(12))
                     + bytes([connected, 3, 3, disconnected, 3]),
    }


def dm_event_seeds():
    """Length-prefixed controller events for the links the target sets up:
    handle 1 connected, handle 2 disconnecting, a third being created."""
    def seq(*events):
        return b"".join(bytes([len(e)]) + e for e in events)
    link = [bytes([0x00 + i, 0x01, 0x00, 0x5E, 0x2B, 0x1A]) for i in range(3)]
    h1 = bytes([0x01, 0x00])
    return {
        "connect-and-drop": seq(
            event(0x03, bytes([0x00, 0x03, 0x00]) + link[2] + bytes([0x01, 0x00])),
            event(0x05, bytes([0x00]) + h1 + bytes([0x13]))),
        "incoming-request": seq(
            event(0x04, ADDR + bytes([0x0C, 0x02, 0x5A, 0x01])),
            command_status(0x00, 0x0409),
            event(0x03, bytes([0x00, 0x04, 0x00]) + ADDR + bytes([0x01, 0x00]))),
        "pairing": seq(
            event(0x17, link[0]),
            event(0x31, link[0] + bytes([0x01, 0x00, 0x03])),
            event(0x33, link[0] + bytes([0x40, 0xE2, 0x01, 0x00])),
            event(0x36, bytes([0x00]) + link[0]),
            event(0x18, link[0] + bytes(range(16)) + bytes([0x04])),
            event(0x06, bytes([0x00]) + h1)),
        "pin-and-encrypt": seq(
            event(0x16, link[0]),
            command_complete(0x040D, bytes([0x00]) + link[0]),
            event(0x08, bytes([0x00]) + h1 + bytes([0x01]))),
        "modes-and-role": seq(
            event(0x14, bytes([0x00]) + h1 + bytes([0x02, 0x20, 0x03])),
            event(0x12, bytes([0x00]) + link[0] + bytes([0x01])),
            event(0x23, bytes([0x00]) + h1 + bytes([0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00]))),
        "sco": seq(
            event(0x04, link[0] + bytes([0x04, 0x02, 0x20, 0x02])),
            event(0x2C, bytes([0x00, 0x06, 0x00]) + link[0] + bytes([0x02, 0x0C, 0x06, 0x3C, 0x00, 0x3C, 0x00, 0x02])),
            event(0x05, bytes([0x00, 0x06, 0x00, 0x16]))),
        "credits-and-names": seq(
            command_complete(0x0C19, bytes([0x00, 0x03]), credits=0),
            command_status(0x01, 0x0C24),
            event(0x07, bytes([0x00]) + link[1] + b"phone" + bytes(200)),
            event(0x13, bytes([0x01]) + h1 + bytes([0x02, 0x00]))),
    }


# ---- L2CAP -----------------------------------------------------------------

def l2cap_signal(code, ident, payload):
    return bytes([code, ident]) + len(payload).to_bytes(2, "little") + bytes(payload)


def l2cap_options_seeds():
    qos = bytes([0x03, 22, 0x00, 0x01]) + bytes(20)
    return {
        "mtu": bytes([0x01, 0x02, 0xA0, 0x02]),
        "mtu-flush": bytes([0x01, 0x02, 0x30, 0x00, 0x02, 0x02, 0xFF, 0xFF]),
        "qos": qos,
        "unknown-hint": bytes([0x81, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x04]),
        "short-value": bytes([0x01, 0x01, 0x30]),
    }


def l2cap_signal_seeds():
    def sig(*cmds):
        out = b""
        for c in cmds:
            out += bytes([0, len(c)]) + c
        return out
    conn = l2cap_signal(0x02, 1, [0x01, 0x00, 0x40, 0x00])
    cfg = l2cap_signal(0x04, 2, [0x40, 0x00, 0x00, 0x00, 0x01, 0x02, 0xA0, 0x02])
    return {
        "connect-config-disconnect": sig(conn) + bytes([2, 0]) + sig(
            cfg, l2cap_signal(0x05, 3, [0x40, 0x00, 0x00, 0x00, 0x00, 0x00]),
            l2cap_signal(0x06, 4, [0x40, 0x00, 0x40, 0x00])),
        "echo-info": sig(l2cap_signal(0x08, 5, b"ping"), l2cap_signal(0x0A, 6, [0x02, 0x00]),
                         l2cap_signal(0x0A, 7, [0x01, 0x00])),
        "unknown-and-short": sig(l2cap_signal(0x1F, 8, []), bytes([0x02, 9, 0x04])),
        "timeouts": sig(conn) + bytes([4, 60, 4, 60, 3, 2]),
    }


def l2cap_acl_seeds():
    def raw(word, payload):
        return bytes([0, word & 0xFF, word >> 8, len(payload)]) + payload
    basic = lambda cid, data: len(data).to_bytes(2, "little") + cid.to_bytes(2, "little") + data
    echo = basic(1, l2cap_signal(0x08, 1, b"ABCD"))
    conn = basic(1, l2cap_signal(0x02, 2, [0x03, 0x00, 0x41, 0x00]))
    return {
        "signalling": raw(0x2001, echo) + raw(0x2001, conn) + bytes([4, 3, 1, 1]),
        "fragments": raw(0x2001, echo[:6]) + raw(0x1001, echo[6:]),
        "connectionless": raw(0x2001, basic(2, bytes([0x01, 0x00]) + b"broadcast")),
        "links": bytes([2, 1, 1]) + raw(0x2002, echo) + bytes([5, 10]),
        "short-header": raw(0x2001, bytes([0x05, 0x00])),
    }


# ---- libzarn pictures ----------------------------------------------------------

def png_grey(width, height, pixel):
    """A grey PNG (the decoders read pictures by content, whatever the name)."""
    raw = b"".join(b"\x00" + bytes(pixel(x, y) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return len(data).to_bytes(4, "big") + body + (zlib.crc32(body) & 0xFFFFFFFF).to_bytes(4, "big")
    head = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 0, 0, 0, 0])
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def squares(x, y, boxes, ground=200):
    return 20 if any(x0 <= x < x1 and y0 <= y < y1 for x0, y0, x1, y1 in boxes) else ground


def board(x, y, x0, y0, cell, nx, ny):
    i, j = (x - x0) // cell, (y - y0) // cell
    if 0 <= i < nx and 0 <= j < ny:
        return 30 if (i + j) % 2 else 220
    return 220


def snapshot_seeds():
    cam = [(300, 400, 420, 520), (860, 400, 980, 520)]
    mosaic = [(x0 + dx, y0 + dy, x1 + dx, y1 + dy) for dx in (0, 1280) for dy in (0, 720) for x0, y0, x1, y1 in cam]
    return {
        "mosaic-luma1": b"\x06" + png_grey(2560, 1440, lambda x, y: squares(x, y, mosaic)),
        "mosaic-luma2": b"\x07" + png_grey(2560, 1440, lambda x, y: squares(x, y, mosaic)),
        "camera-board": b"\x02" + png_grey(1280, 720, lambda x, y: min(squares(x, y, cam), board(x, y, 560, 200, 24, 7, 5))),
        "small": b"\x00" + png_grey(64, 36, lambda x, y: 128),
        "truncated": b"\x01" + png_grey(1280, 720, lambda x, y: squares(x, y, cam))[:200],
    }


def finder_seeds():
    def seed(w, h, flags, cols, rows, pixel):
        head = bytes([(w - 3) % 7, (h - 3) % 7, flags, (cols - 16) % 113, (rows - 16) % 113])
        return head + bytes(pixel(x, y) for y in range(rows) for x in range(cols))
    return {
        "board-4x3": seed(4, 3, 0, 100, 80, lambda x, y: board(x, y, 10, 8, 16, 5, 4)),
        "board-6x4-adaptive": seed(6, 4, 3, 120, 96, lambda x, y: board(x, y, 4, 8, 16, 7, 5)),
        "board-at-border": seed(4, 3, 8, 80, 64, lambda x, y: board(x, y, 0, 0, 16, 5, 4)),
        "noise": seed(5, 5, 1, 64, 64, lambda x, y: (x * 7919 + y * 104729) % 251),
    }


# ---- car packages and car files -----------------------------------------------

def car_params_blob():
    """A whole car params.bin (3808 bytes) with plausible records."""
    blob = struct.pack("<3i", 4800, 1900, 0)
    blob += struct.pack("<16i", *([3, 2] * 8))
    blob += struct.pack("<768f", *[v for i in range(192) for v in (i, 2 * i, 100 + i, 50 + i)])
    blob += struct.pack("<5f", 80, 200, 20, 120, 260)
    blob += struct.pack("<24f", *([-20, 270, 95] * 8))
    blob += struct.pack("<6f", 80, 140, 150, 24, 30, 0)
    blob += struct.pack("<6f", 420, 560, 480, 18, 50, 1.6)
    blob += struct.pack("<4f", 700, 500, 1000, 600)
    blob += struct.pack("<48i", *([4, 6] * 24))
    blob += struct.pack("<72i", *([10, 2, 0, 0] * 18))
    return blob


def car_params_seeds():
    blob = car_params_blob()
    return {"whole": blob, "cut-in-cords": blob[:1000], "cut-before-doors": blob[:3500], "empty": b""}


def package_record(name, data):
    return struct.pack("<i", len(name)) + name + struct.pack("<i", len(data)) + data + bytes([0x11, 0x22, 0x33, 0x44])


def package_seeds():
    pic = png_grey(8, 8, lambda x, y: 40 * (x % 4))
    car = package_record(b"car\\params.bin", car_params_blob()) + \
        package_record(b"car\\color\\top\\top0000.tlx", pic) + package_record(b"car/tires/left/f0.tlx", pic)
    return {
        "car": car,
        "climbing-name": package_record(b"car\\..\\..\\escape.bin", b"x"),
        "truncated": car[:60],
        "long-name": package_record(b"car\\" + b"n" * 300, b"data"),
    }


def tlx_seeds():
    head = bytes([8, 2, 254, 3, 1, 0, 1, 3])
    return {
        "grey-png": head + png_grey(24, 16, lambda x, y: (x * 9 + y * 5) % 256),
        "flat-png": bytes(8) + png_grey(4, 4, lambda x, y: 255),
        "garbage": head + bytes(range(64)),
    }


# ---- RFCOMM frames (tests/rfcomm/rfc_frame_fuzz.cpp) ------------------------

def _load_fcs_reference():
    # The bitwise reference the RFCOMM tests check the stack's FCS against.
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "rfcomm", "fcs_reference.py")
    spec = importlib.util.spec_from_file_location("fcs_reference", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod.fcs


rfc_fcs = _load_fcs_reference()


def rfc_length(n):
    return bytes([n << 1 | 1]) if n < 128 else bytes([(n << 1) & 0xFF, n >> 7])


def rfc_frame(dlci, cr, control, info=b"", credits=None):
    head = bytes([dlci << 2 | cr << 1 | 1, control]) + rfc_length(len(info))
    fcs = rfc_fcs(head[:2] if control & 0xEF == 0xEF else head)
    if credits is not None:
        head += bytes([credits])
    return head + info + bytes([fcs])


def rfc_mcc(type_, cr, value):
    return bytes([type_ << 2 | cr << 1 | 1]) + rfc_length(len(value)) + value


def rfcomm_frame_seeds():
    uih0 = lambda cmd: bytes([1]) + rfc_frame(0, 1, 0xEF, cmd)
    return {
        "sabm-dlci0": bytes([0]) + rfc_frame(0, 1, 0x3F),
        "ua-dlci0": bytes([0]) + rfc_frame(0, 1, 0x73),
        "dm-dlci2": bytes([0]) + rfc_frame(2, 1, 0x1F),
        "disc-dlci2": bytes([0]) + rfc_frame(2, 1, 0x53),
        "uih-data": bytes([1]) + rfc_frame(2, 1, 0xEF, b"hello"),
        "uih-credits": bytes([1]) + rfc_frame(2, 1, 0xFF, b"data", credits=7),
        "uih-long": bytes([1]) + rfc_frame(3, 0, 0xEF, bytes(range(200))),
        "pn": uih0(rfc_mcc(0x20, 1, bytes([2, 0xF0, 7, 0, 0xF4, 3, 0, 7]))),
        "msc": uih0(rfc_mcc(0x38, 1, bytes([0x0B, 0x8D]))),
        "msc-break": uih0(rfc_mcc(0x38, 0, bytes([0x0B, 0x0C, 0x07]))),
        "rpn-query": uih0(rfc_mcc(0x24, 1, bytes([0x0B]))),
        "rpn": uih0(rfc_mcc(0x24, 0, bytes([0x0B, 3, 3, 0, 0x11, 0x13, 0x7F, 0x3F]))),
        "rls": uih0(rfc_mcc(0x14, 1, bytes([0x0B, 0x03]))),
        "test": uih0(rfc_mcc(0x08, 1, bytes(range(130)))),
        "fcon": uih0(rfc_mcc(0x28, 1, b"")),
        "fcoff": uih0(rfc_mcc(0x18, 1, b"")),
        "nsc": uih0(rfc_mcc(0x04, 0, bytes([0xC3]))),
    }


def rfcomm_rx_seeds():
    # Flags byte (bit 0 credit-based flow, bit 1 this side started the
    # multiplexer), then records: kind byte, 16-bit little-endian length,
    # and (kind other than 1) that many bytes of one L2CAP payload. The
    # phone's DLCs are 2 and 4 (3 and 5 when this side started).
    def rec(payload):
        return bytes([0]) + struct.pack("<H", len(payload)) + payload
    def wait(tenths):
        return bytes([1]) + struct.pack("<H", tenths)
    def uih0(cmd, cr=1):
        return rec(rfc_frame(0, cr, 0xEF, cmd))
    dlci = lambda d: bytes([d << 2 | 3])
    every = b"".join(rec(rfc_frame(d, 1, 0x3F)) for d in range(0, 64, 7))
    return {
        "credit-data": bytes([1]) + rec(rfc_frame(2, 1, 0xFF, b"hello", credits=3))
                       + rec(rfc_frame(4, 1, 0xFF, b"", credits=9)),
        "plain-data-outgoing": bytes([2]) + rec(rfc_frame(3, 0, 0xEF, b"abc")) + rec(rfc_frame(5, 0, 0xEF, b"x")),
        "pf-without-credit-flow": bytes([0]) + rec(rfc_frame(2, 1, 0xFF, b"x")) + rec(rfc_frame(2, 1, 0x73)),
        "long-frame": bytes([1]) + rec(rfc_frame(4, 1, 0xFF, bytes(range(200)), credits=1)),
        "dlc-commands": bytes([1]) + uih0(rfc_mcc(0x38, 1, dlci(2) + bytes([0x8D])))
                        + uih0(rfc_mcc(0x38, 1, dlci(2) + bytes([0x8C, 0x07])))
                        + uih0(rfc_mcc(0x14, 1, dlci(4) + bytes([0x03])))
                        + uih0(rfc_mcc(0x24, 1, dlci(2)))
                        + uih0(rfc_mcc(0x24, 1, dlci(4) + bytes([3, 3, 0, 0x11, 0x13, 0x7F, 0x3F])))
                        + uih0(rfc_mcc(0x20, 1, bytes([2, 0xF0, 0, 0, 0x40, 0, 0, 7]))),
        "new-dlci-commands": bytes([0]) + uih0(rfc_mcc(0x20, 1, bytes([6, 0, 0, 0, 0x7F, 0, 0, 0])))
                             + rec(rfc_frame(6, 1, 0x3F)) + uih0(rfc_mcc(0x24, 1, dlci(8)))
                             + uih0(rfc_mcc(0x38, 1, dlci(10) + bytes([0x8D]))),
        "mux-commands": bytes([0]) + uih0(rfc_mcc(0x08, 1, bytes(range(20)))) + uih0(rfc_mcc(0x3E, 1, b"\x01"))
                        + uih0(rfc_mcc(0x04, 0, bytes([0x93]))) + uih0(rfc_mcc(0x28, 1, b""))
                        + uih0(rfc_mcc(0x18, 1, b"")) + uih0(rfc_mcc(0x08, 0, b"ab")),
        "close": bytes([1]) + rec(rfc_frame(2, 1, 0x53)) + rec(rfc_frame(0, 1, 0x53)) + wait(60),
        "dm-and-timeouts": bytes([3]) + rec(rfc_frame(3, 0, 0x1F)) + wait(700) + rec(rfc_frame(0, 0, 0x0F)),
        "every-dlci": bytes([1]) + every,
    }


# ---- SDP data elements (tests/sdp/sdp_element_fuzz.cpp) -------------------------

def sdp_element_seeds():
    # One input is read as an element, a run, a service record and a request tail.
    serial = bytes([0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01,
                    0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00,
                    0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03])
    own = bytes([0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x10, 0x00,
                 0x09, 0x02, 0x00, 0x35, 0x03, 0x09, 0x01, 0x00,
                 0x09, 0x02, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x01])
    auto = bytes([0x35, 0x11, 0x1C, 0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6,
                  0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66])
    return {
        "serial-record": serial,
        "server-record": own,
        "android-auto-pattern": auto,
        "attribute-range-list": bytes([0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF]),
        "text-and-32-bit-length": bytes([0x09, 0x01, 0x00, 0x25, 0x03]) + b"SPP"
                                  + bytes([0x09, 0x01, 0x01, 0x27, 0x00, 0x00, 0x00, 0x02]) + b"ok",
        "search-request": bytes([0x02, 0x00, 0x01, 0x00, 0x08, 0x35, 0x03, 0x19, 0x01, 0x00, 0x00, 0x05, 0x00]),
    }


# ---- SDP server requests (tests/sdp/sds_pdu_fuzz.cpp) ----------------------------

def sds_pdu_seeds():
    # MTU byte (bit 0 hands-free connected, bit 1 inMtu 672, bit 2 outMtu 672), then
    # PDUs with a 16-bit little-endian length.
    def pdu(pid, tid, params):
        body = bytes([pid, tid >> 8, tid & 0xFF, len(params) >> 8, len(params) & 0xFF]) + bytes(params)
        return struct.pack("<H", len(body)) + body
    whole = [0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF]
    l2cap = [0x35, 0x03, 0x19, 0x01, 0x00]
    auto = [0x35, 0x11, 0x1C, 0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6,
            0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66]
    return {
        "search": bytes([7]) + pdu(0x02, 1, l2cap + [0x00, 0x10, 0x00])
                  + pdu(0x02, 2, [0x35, 0x03, 0x19, 0x10, 0x00, 0x00, 0x01, 0x00]),
        "attribute-continued": bytes([0]) + pdu(0x04, 1, [0, 0, 0, 0, 0x00, 0x14] + whole + [0x00])
                               + pdu(0x04, 2, [0, 0, 0, 0, 0x00, 0x14] + whole + [0x02, 0x00, 0x0F]),
        "search-attribute-continued": bytes([1]) + pdu(0x06, 1, l2cap + [0xFF, 0xFF] + whole + [0x00])
                                      + pdu(0x06, 2, l2cap + [0xFF, 0xFF] + whole + [0x02, 0x00, 0x24]),
        "android-auto": bytes([0]) + pdu(0x06, 1, auto + [0x00, 0x40] + whole + [0x00]),
        "errors": bytes([7]) + pdu(0x04, 1, [0, 1, 0, 9, 0x00, 0x40] + whole + [0x00])
                  + pdu(0x09, 2, [0x00]) + pdu(0x01, 3, [0x00, 0x03]),
    }


# ---- SDP client responses (tests/sdp/sdc_response_fuzz.cpp) ---------------------

def sdc_response_seeds():
    # Set-up byte (bits 0-1 request, bit 2 MTUs 672, bit 3 transaction ids as
    # given), then response PDUs with a 16-bit little-endian length.
    def pdu(pid, tid, params):
        body = bytes([pid, tid >> 8, tid & 0xFF, len(params) >> 8, len(params) & 0xFF]) + bytes(params)
        return struct.pack("<H", len(body)) + body
    rec1 = [0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00]
    rec2 = [0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x01, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B]
    whole = [0x35, 0x1C, 0x35, 0x08] + rec1 + [0x35, 0x10] + rec2
    def parts(pid, cuts, conts):
        out = b""
        for i in range(len(cuts) - 1):
            part = whole[cuts[i]:cuts[i + 1]]
            out += pdu(pid, i + 1, [len(part) >> 8, len(part) & 0xFF] + part + conts[i])
        return out
    conts = [[0x02, 0xAA, 0xBB], [0x01, 0xCC], [0x00]]
    return {
        "search-handles": bytes([0]) + pdu(0x03, 1, [0, 2, 0, 1, 0, 1, 0, 0, 0x02, 0x00, 0x01])
                          + pdu(0x03, 2, [0, 2, 0, 1, 0, 1, 0, 1, 0x00]),
        "attribute-continued": bytes([1]) + parts(0x05, [0, 11, 21, 30], conts),
        "search-attribute-continued": bytes([2]) + parts(0x07, [0, 11, 21, 30], conts),
        "open-search-two-requests": bytes([3]) + parts(0x07, [0, 30], [[0x00]]) + parts(0x07, [0, 5, 30], [[0x01, 0x01], [0x00]]),
        "large-mtu-error": bytes([6]) + pdu(0x01, 1, [0x00, 0x03]),
        "late-and-nothing-found": bytes([8]) + pdu(0x03, 9, [0, 0, 0, 0, 0]) + pdu(0x03, 1, [0, 0, 0, 0, 0]),
    }


def bnep_packet_seeds():
    def pkt(conn, data):
        data = bytes(data)
        return bytes([conn, len(data) & 0xFF, len(data) >> 8]) + data
    local = bytes([0x00, 0x11, 0x22, 0x33, 0x44, 0x55])
    peer2 = bytes([0x1A, 0x2B, 0x5E, 0xA1, 0xB2, 0xC4])
    bcast = bytes([0xFF] * 6)
    ipv4 = bytes([0x08, 0x00])
    payload = b"\x45\x00\x00\x14frame"
    return {
        "ethernet-types": pkt(0, b"\x00" + local + peer2 + ipv4 + payload) + pkt(0, b"\x02" + ipv4 + payload)
                          + pkt(1, b"\x03" + peer2 + ipv4 + payload) + pkt(0, b"\x04" + bcast + ipv4 + payload),
        "forward-and-flood": pkt(0, b"\x00" + peer2 + local + ipv4 + payload) + bytes([2])
                             + pkt(1, b"\x04" + bcast + b"\x08\x06" + payload) + bytes([2]),
        "extensions": pkt(0, b"\x82" + ipv4 + b"\x81\x02\xAA\xBB\x00\x03\x03\x00\x00" + payload)
                      + pkt(1, b"\x80" + local + peer2 + ipv4 + b"\x00\x04\x01\x02\x11\x15" + payload),
        "vlan": pkt(0, b"\x02\x81\x00\x00\x05\x86\xDD" + payload) + pkt(0, b"\x02\x81\x00\x00"),
        "control": pkt(0, b"\x01\x03\x00\x04\x08\x00\x08\x06") + pkt(1, b"\x01\x05\x00\x0C" + bcast + bcast)
                   + pkt(0, b"\x01\x07") + pkt(1, b"\x01\x01\x04\x00\x00\x11\x16\x00\x00\x11\x15")
                   + pkt(0, b"\x81\x03\x00\x00\x00\x03\x05\x00\x00") + pkt(1, b"\x01\x02\x00\x00"),
        "queue-and-time": b"".join(pkt(0, b"\x00" + peer2 + local + ipv4 + payload) for _ in range(9))
                          + bytes([3, 40, 2, 3, 80]),
    }


# ---- device search manager (tests/sd/sd_eir_fuzz.cpp) ----------------------------

def sd_eir_seeds():
    # A bonded-list count and its records (address index, 41 name bytes,
    # trusted), then operations: 0 inquiry result (address, class, RSSI, EIR
    # length, EIR), 1 name confirm (address, result, 41 bytes), 2 name copy,
    # 3 search (flags, inquiry x 100 ms, duration x 1 s, limit), 4 stop,
    # 5 clock step, 6 look-up and device list, 7 bond or debond.
    def bonds(*names):
        out = bytes([len(names)])
        for i, name in enumerate(names):
            out += bytes([i]) + name.ljust(41, b"\0")[:41] + bytes([i & 1])
        return out

    def field(kind, data):
        return bytes([len(data) + 1, kind]) + data

    def result(addr, eir=b"", cod=(0x0C, 0x02, 0x5A), rssi=0xC4):
        return bytes([0, addr]) + bytes(cod) + bytes([rssi, len(eir)]) + eir

    def name_cfm(addr, status, name):
        return bytes([1, addr, status]) + name.ljust(41, b"\0")[:41]

    def uuids16(*u):
        return b"".join(struct.pack("<H", x) for x in u)

    app_search = bytes([3, 0, 0, 30, 0])
    long_name = field(0x09, b"L" * 50) + field(0x03, uuids16(0x110A, 0x111F, 0x112F, 0x1200))
    return {
        "application-search": bonds(b"Paired") + app_search
                              + result(1, long_name) + result(1, long_name) + result(0)
                              + result(2) + name_cfm(2, 0, "Caf\u00e9".encode()) + bytes([4]),
        "guard-and-retry": bonds() + app_search + result(3) + bytes([5, 20]) + name_cfm(3, 2, b"")
                           + result(4) + name_cfm(4, 1, b"") + name_cfm(4, 0, b"Retried") + bytes([5, 200]),
        "eir-lists": bonds() + app_search
                     + result(1, field(0x02, uuids16(0x1105, 0x1301)) + field(0x05, struct.pack("<II", 0x111E, 0x1800)))
                     + result(2, field(0x04, struct.pack("<I", 0x1203)) + bytes([12, 0x09]) + b"cut")
                     + result(3, bytes([0]) + field(0x09, b"after")) + bytes([6, 1, 48]),
        "timed-names": bonds(b"A", b"B") + bytes([3, 0x42, 3, 5, 3]) + result(5, rssi=0xE0) + result(6, rssi=0xB0)
                       + bytes([5, 2]) + name_cfm(6, 0, b"Strong") + name_cfm(5, 0, b"Weak") + bytes([5, 40]),
        "bonds-and-lists": bonds(b"One", b"", b"Three") + app_search + result(0, field(0x09, b"Ring"))
                           + bytes([7, 0x01, 7, 0x80, 6, 0, 24, 2, 1]) + b"Copy".ljust(41, b"\0")
                           + bytes([7, 0x82, 6, 1, 0]),
    }


# ---- security controller (tests/sc_ctl/sc_ctl_fuzz.cpp) --------------------------

def sc_ctl_seeds():
    # u16 length and sc_db.db contents, then operations: 0 request (type, n, n
    # bytes after the type, address index), 2 device-manager event (row of the
    # target's list, n, bytes, address), 4 connection-manager answer (row, n,
    # bytes, address), 5 search-manager name answer (result, address, class,
    # info length, info), 6 clock step (x 200 ms), 7 record readers.
    def db(records):
        out = struct.pack("<I", 0xFFFF0001)
        for lap, name, key_type, trusted in records:
            rec = struct.pack("<IBBH", lap, 0x5E, 0, 0x1A2B) + bytes([1, 16]) + bytes([lap & 0xFF] * 16)
            rec += name.ljust(41, b"\0")[:41] + struct.pack("<I", 0x5A020C) + bytes(16)
            rec += bytes([trusted, key_type])
            out += rec
        return struct.pack("<H", len(out)) + out

    def op(code, row, body=b"", addr=0):
        return bytes([code, row, len(body)]) + body + bytes([addr])

    def sd(addr, name=b""):
        info = (struct.pack("<HH", len(name) + 2, 0x0009) + name) if name else b""
        return bytes([5, 1 if name else 0, addr, 0, len(info)]) + info

    ready = (op(4, 0, bytes([6])) + op(4, 1) + op(2, 4, bytes([0, 0, 1, 4, 1])))
    addr8 = bytes(8)
    pin = (op(2, 2, bytes(14), 1) + op(2, 7, bytes(14), 1) + sd(1)
           + op(4, 2, bytes([0, 0]) + addr8 + b"Phone\0", 1)
           + op(0, 3, bytes([1, 0]) + addr8 + bytes([0, 1, 4]) + b"1234", 1)
           + op(2, 8, bytes(10) + bytes([0]) + bytes(range(16)), 1))
    compare = (op(0, 1, bytes(2) + addr8, 2) + op(2, 14, bytes(12), 2)
               + op(2, 13, bytes(10) + bytes([1, 0, 5]), 2)
               + op(2, 16, bytes(10) + struct.pack("<II", 0x5A020C, 123456), 2) + sd(2, b"Bumble")
               + op(0, 17, bytes([1, 0]) + addr8 + bytes([0, 1]), 2)
               + op(2, 8, bytes(10) + bytes([5]) + bytes(16), 2) + op(2, 21, bytes(10) + bytes([0]), 2))
    long_name = b"N" * 41
    stored = db([(0x100, b"Car phone", 4, 0), (0x101, long_name, 254, 1), (0x102, b"", 5, 0)])
    debond_all = (op(0, 2, bytes(10), 0) + op(2, 0, bytes(3), 0) + op(2, 5, bytes(12), 0)
                  + op(2, 5, bytes(12), 1) + op(2, 5, bytes(12), 2))
    timeouts = ready + op(2, 9, bytes(10) + struct.pack("<II", 1, 5) + bytes([1]), 3) + bytes([6, 140]) + pin
    return {
        "remote-pin": struct.pack("<H", 0) + ready + pin,
        "local-compare": struct.pack("<H", 0) + ready + compare,
        "stored-records": stored + ready + bytes([7]) + op(2, 18, bytes(14) + bytes([1]), 1)
                          + op(2, 9, bytes(10) + struct.pack("<II", 1, 5) + bytes([1]), 1) + debond_all,
        "timeouts": stored + timeouts,
        "short-file": struct.pack("<H", 7) + bytes([1, 0, 0xFF, 0xFF, 9, 9, 9]) + ready + bytes([7]),
    }


# ---- connection manager ------------------------------------------------------

def cm_dm_event_seeds():
    """Records (kind, length, bytes) of cm_dm_event_fuzz: 0 inquiry start, 1 inquiry complete,
    2/3 inquiry results (count, blocks, per response address, modes, offset, RSSI), 4 extended
    result (address, RSSI, blocks of 32 EIR bytes), 5 name read, 6 remote name, 7 local name,
    8 ACL up, 9 remote features, 10 ACL down, 11/12 cache write answers, 13 name cancel."""
    def rec(kind, body):
        return bytes([kind, len(body)]) + bytes(body)
    response = [1, 1, 2, 0x34, 0x12, 0xC4]
    eir = bytes([6, 0x09]) + b"Phone" + bytes([3, 0x03, 0x1E, 0x11])
    full = bytes([239, 0xFF]) + bytes(238)
    return {
        "inquiry-and-results": rec(0, [0]) + rec(2, [4, 2] + response * 6) + rec(3, [1, 1] + response * 3)
        + rec(4, [1, 0xC4, 1] + list(eir.ljust(32, b"\0"))) + rec(1, [0]) + rec(1, [3]),
        "full-eir": rec(0, [0]) + rec(4, [2, 0xB0, 8] + list(full[:200])) ,
        "names": rec(5, [0, 1]) + rec(6, [0, 1] + list(b"Pixel-Test".ljust(32, b"x")))
        + rec(7, [0, 3] + list(b"N" * 96) + [0]) + rec(7, [0, 1] + list(b"Car".ljust(32, b"\0")) + [1]),
        "cached-name-cancel": rec(3, [1, 1] + response * 3) + rec(5, [0, 1]) + rec(13, [1]) + rec(11, [])
        + rec(12, []),
        "acl": rec(8, [1, 1]) + rec(9, [1, 0] + list(range(8))) + rec(10, [1, 8]) + rec(10, [2, 0x13]),
    }


def cm_l2ca_config_seeds():
    """Records (kind, length, bytes) of cm_l2ca_config_fuzz: kind bit 3 a configuration confirm
    (first byte's bit 0 the result, kind bit 4 continued), else a configuration indication whose
    options are the bytes (kind bit 0 continued); kind bits 1-2 pick the channel (accepting,
    connecting, connected, unknown)."""
    def rec(kind, body):
        return bytes([kind, len(body)]) + bytes(body)
    mtu = [1, 2, 0xE8, 0x03]
    flow = [3, 22, 0, 2] + [0x11] * 20
    return {
        "accept-mtu": rec(0, mtu) + rec(8, [0]),
        "unknown-type-4": rec(0, mtu + [4, 2, 0, 0]) + rec(8, [0]),
        "flow-counter": rec(2, mtu + flow) + rec(10, [0]),
        "continued": rec(1, mtu[:3]) + rec(1, mtu[3:] + [2, 2]) + rec(0, [0x10, 0]) + rec(8, [0]),
        "continued-too-long": rec(1, [2, 38] + [0] * 38) + rec(1, [0] * 12) + rec(0, mtu),
        "connected-smaller": rec(4, [1, 2, 0x20, 0x00]) + rec(6, mtu) + rec(4, [1, 9]),
    }


def cm_mode_seeds():
    """Records (kind, length, bytes) of cm_mode_fuzz: 0 ACL up (address, incoming), 1 ACL down
    (address, reason), 2 link (kind, slot, state choice, address, SCO for RFCOMM and L2CAP, requested,
    current, priority, sub-rating, sniff set), 3 link request (kind, slot, mode), 4 CM mode request (kind, index, mode),
    5 mode change (status choice, address, mode, interval), 6 link-policy (odd) or remote-features
    answer (address), 7 record policy and mode, 8 re-pairing timer start (odd) or stop, 9 time."""
    def rec(kind, body):
        return bytes([kind, len(body)]) + bytes(body)
    up = rec(0, [0, 1]) + rec(6, [0, 0])
    sniff = [0x20, 0x03, 0x90, 0x01, 4, 0, 2, 0]
    return {
        "sniff-then-active": up + rec(2, [0, 0, 3, 0, 0, 2, 0, 5, 1] + sniff) + rec(2, [1, 0, 3, 0, 0, 0, 0, 7, 0] + sniff)
        + rec(3, [0, 0, 2]) + rec(3, [1, 0, 2]) + rec(5, [0, 0, 2, 0x20, 0x03]) + rec(3, [0, 0, 0])
        + rec(5, [0, 0, 0, 0, 0]),
        "release-in-sniff": up + rec(7, [0, 0x0C, 2]) + rec(2, [2, 1, 2, 0, 0, 2, 0xFF, 0] + sniff)
        + rec(4, [2, 1, 0]) + rec(5, [0, 0, 0, 0, 0]) + rec(6, [1, 0]),
        "refusals-and-loss": up + rec(2, [0, 2, 3, 0, 1, 2, 2, 3, 0] + sniff) + rec(7, [0, 0x08, 2])
        + rec(3, [0, 2, 3]) + rec(3, [0, 2, 0]) + rec(5, [4, 0, 2, 0, 0]) + rec(5, [4, 0, 2, 0, 0])
        + rec(1, [0, 0x08]) + rec(9, [0xE8, 0x03]),
        "policy-record-and-timer": up + rec(7, [0, 0x04, 3]) + rec(4, [5, 0, 0]) + rec(5, [0, 0, 0, 0, 0])
        + rec(6, [1, 0]) + rec(8, [1, 1]) + rec(9, [0x2C, 0x01]) + rec(8, [0, 0]),
    }


def sdr_record_seeds():
    # Remote records as the head unit's search reads them, and attribute values.
    protocols = bytes([0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00,
                       0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03])
    return {
        "serial-port": bytes([0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01]) + protocols,
        "class-128": bytes([0x09, 0x00, 0x01, 0x35, 0x11, 0x1C, 0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                            0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB]),
        "additional-lists": bytes([0x09, 0x00, 0x0D, 0x35, 0x0E, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00,
                                   0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x09]),
        "wrapped-with-name": bytes([0x36, 0x00, 0x0D, 0x09, 0x01, 0x00, 0x26, 0x00, 0x05]) + b"Phone"
                             + bytes([0x09, 0x03, 0x11, 0x09, 0x00, 0x05]),
        "sequence-runs-past-end": bytes([0x09, 0x00, 0x01, 0x37, 0xFF, 0xFF, 0xFF, 0xFF, 0x19, 0x11]),
    }


def hf_at_seeds():
    # Byte 0: piece size - 1 in bits 0-5, bit 6 during the set-up; then the phone's bytes.
    def seed(flags, text):
        return bytes([flags]) + text
    return {
        "setup-answers": seed(0x43, b"\r\n+BRSF: 871\r\n\r\nOK\r\n\r\n+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3))"
                              b"\r\n\r\nOK\r\n\r\n+CIND: 0,1\r\n\r\nOK\r\n\r\nOK\r\n\r\n+CHLD: (0,1,1x,2,2x,3,4)\r\n\r\nOK\r\n"),
        "call-results": seed(0x3F, b"\r\n+CIEV: 2,1\r\n\r\nRING\r\n\r\n+CLIP: \"5551234\",129\r\n"
                                   b"\r\n+CLCC: 1,1,4,0,0,\"5551234\",129\r\n\r\n+CLCC: 2,0,0,0,1\r\n\r\nOK\r\n"),
        "other-results": seed(0x07, b"\r\n+CNUM: ,\"5551234\",129,,4\r\n\r\n+CME ERROR: 3\r\n\r\n+COPS: 0,0,\"Net\"\r\n"
                                    b"\r\n+BTRH: 1\r\n\r\n+VGS: 7\r\n\r\n+VGM=16\r\n\r\n+BSIR: 1\r\n\r\nERROR\r\n"),
        "split-cr": seed(0x00, b"\r\nok\rx\r\n\r"),
        "no-end": seed(0x3F, b"+CIND: (\"a" + b"x" * 200),
    }


def hf_record_seeds():
    # Attribute answers 0x0311, 0x0301, 0x0100, 0x0009, separated by FE FE.
    sep = b"\xfe\xfe"
    return {
        "full": bytes([0x35, 0x06, 0x09, 0x03, 0x11, 0x09, 0x00, 0x3F]) + sep
                + bytes([0x35, 0x05, 0x09, 0x03, 0x01, 0x08, 0x01]) + sep
                + bytes([0x35, 0x0A, 0x09, 0x01, 0x00, 0x25, 0x05]) + b"Phone" + sep
                + bytes([0x35, 0x0D, 0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x05]),
        "name-too-long": sep + sep + bytes([0x35, 0x37, 0x09, 0x01, 0x00, 0x25, 0x32]) + b"n" * 50,
        "version-cut": sep + sep + sep + bytes([0x35, 0x0D, 0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x1E]),
        "features-text": bytes([0x35, 0x07, 0x09, 0x03, 0x11, 0x25, 0x02, 0x41, 0x42]),
    }


def spp_name_read_seeds():
    # Name reads of a plain serial connect: {length, result, attribute list} per record.
    def answer(attrs, result=0):
        return bytes([len(attrs), result]) + attrs
    name = lambda text: bytes([0x09, 0x01, 0x00, 0x25, len(text)]) + text
    return {
        "two-names": answer(name(b"COM1")) + answer(name(b"Bumble serial")),
        "failed-read": answer(name(b"COM1")) + answer(b"", 22),
        "long-name": answer(name(b"N" * 60)),
        "name-runs-past-end": answer(bytes([0x09, 0x01, 0x00, 0x25, 0x30]) + b"short"),
        "wide-length": answer(bytes([0x09, 0x01, 0x00, 0x26, 0xFF, 0xFF]) + b"ab"),
    }


# ---- AVRCP manager (tests/avrcp) ---------------------------------------------------

def _rec16(body, lead=b""):
    body = bytes(body)
    return bytes(lead) + struct.pack("<H", len(body)) + body


def avctp_join_seeds():
    # MTU seed byte, then u16-length packets of the AVRCP channel.
    play = bytes([0x30, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x44, 0x00])
    group = bytes([0x30, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x7E, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01])
    meta = bytes([0x32, 0x11, 0x0E, 0x0C, 0x48, 0x00, 0x00, 0x19, 0x58, 0x30, 0x00, 0x00, 0x09]) + bytes(9)
    start = bytes([0x34, 3, 0x11, 0x0E, 0x0C, 0x48, 0x00, 0x00, 0x19, 0x58, 0x20, 0x00]) + bytes(160)
    cont = bytes([0x38]) + bytes(range(170))
    end = bytes([0x3C]) + bytes(range(100))
    return {
        "single-frames": bytes([66]) + _rec16(play) + _rec16(group) + _rec16(meta) + _rec16(play[:5]),
        "start-continue-end": bytes([66]) + _rec16(start) + _rec16(cont) + _rec16(end),
        "cut-for-small-mtu": bytes([1]) + _rec16(meta + bytes(40)) + _rec16(start[:3]) + _rec16(b"\x38"),
        "stray-and-mixed": bytes([5]) + _rec16(cont) + _rec16(start) + _rec16(bytes([0x48]) + cont[1:])
                           + _rec16(end),
    }


def avrcp_metadata_seeds():
    # Flags (bit 0 command, bits 4-7 code), u16-length metadata frames from the opcode.
    def pdu(pid, params, ptype=0, length=None):
        n = len(params) if length is None else length
        return bytes([0x00, 0x00, 0x19, 0x58, pid, ptype, n >> 8, n & 0xFF]) + bytes(params)
    title = ("Ä€" * 200 + "x" * 200).encode()[:1200]
    attrs = bytes([2]) + struct.pack(">IHH", 1, 0x6A, len(title)) + title + struct.pack(">IHH", 2, 0x6A, 4) + b"Band"
    parts = [attrs[i:i + 502] for i in range(0, len(attrs), 502)]
    frags = b"".join(_rec16(pdu(0x20, p, 1 if i == 0 else 3 if i == len(parts) - 1 else 2), [0xC0])
                     for i, p in enumerate(parts))
    return {
        "responses": _rec16(pdu(0x10, [3, 2, 1, 2]), [0xC0]) + _rec16(pdu(0x30, bytes(8) + b"\x01"), [0xC0])
                     + _rec16(pdu(0x13, [1, 2, 3]), [0xC0]) + _rec16(pdu(0x15, [1, 1, 0, 0x6A, 2, 0x41, 0x42]), [0xC0]),
        "notifications": _rec16(pdu(0x31, [1, 1]), [0xF0]) + _rec16(pdu(0x31, [2] + [0] * 8), [0xD0])
                         + _rec16(pdu(0x31, [8, 2, 1, 2, 3, 4]), [0xD0]),
        "commands": _rec16(pdu(0x20, bytes(8) + bytes([1, 0, 0, 0, 1])), [0x11]) + _rec16(pdu(0x40, [0x20]), [0x01])
                    + _rec16(pdu(0x17, [1, 0, 0x6A]), [0x01]) + _rec16(pdu(0x14, [1, 2, 2]), [0x01]),
        "fragments": frags,
        "rejected-and-group": _rec16(pdu(0x30, []), [0xA0])
                              + _rec16(bytes([0x7C, 0x7E, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01]), [0x01]),
    }


def avrcp_record_seeds():
    # Found-entries byte, then (slot, u16 length, attribute answer) records.
    protocols = bytes([0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x17, 0x35, 0x06,
                       0x19, 0x00, 0x17, 0x09, 0x01, 0x04])
    profiles = bytes([0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0E, 0x09, 0x01, 0x06])
    features = bytes([0x09, 0x03, 0x11, 0x09, 0x00, 0x01])
    provider = bytes([0x09, 0x01, 0x02, 0x25, 0x05]) + b"Maker"
    name = bytes([0x09, 0x01, 0x00, 0x25, 0x06]) + b"Target"
    full = b"".join(_rec16(v, [slot]) for slot, v in enumerate([protocols, profiles, features, provider, name]))
    return {
        "target": bytes([1]) + full,
        "both": bytes([3]) + full + b"".join(_rec16(v, [8 + slot]) for slot, v in enumerate([protocols, profiles])),
        "truncated": bytes([1]) + _rec16(protocols[:12], [0]) + _rec16(name[:7], [4]),
    }


# ---- AVDTP signalling ------------------------------------------------------------

def av_record(kind, body=b"", length=None):
    return bytes([kind, len(body) if length is None else length]) + bytes(body)


AV_SBC = bytes([0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35])


def avdtp_signal_seeds():
    sig = lambda b: av_record(0, b)
    answer = lambda sel=0: av_record(2, length=sel)
    set_config = sig(bytes([0x10, 0x03, 0x04, 0x08]) + AV_SBC)
    big = bytes([0x24, 0x03, 0x03, 0x04, 0x08]) + AV_SBC * 4
    return {
        "phone-streams": bytes([200]) + sig([0x00, 0x01]) + answer() + sig([0x10, 0x02, 0x04]) + set_config
                         + answer() + sig([0x20, 0x06, 0x04]) + answer() + av_record(3) + sig([0x30, 0x07, 0x04])
                         + answer() + av_record(1, bytes([0x80, 0x60, 0, 1] + [0] * 8 + [0x9C]))
                         + sig([0x40, 0x09, 0x04]) + answer() + sig([0x50, 0x08, 0x04]) + answer(),
        "fragmented-set-configuration": bytes([0]) + sig(big[:48]) + sig(bytes([0x28]) + big[48:60])
                                        + sig(bytes([0x2C]) + big[60:]) + answer(),
        "rejected-and-unknown": bytes([100]) + sig([0x00, 0x02, 0x04, 0x00]) + sig([0x10, 0x0D])
                                + sig([0x21, 0x01]) + sig([0x33, 0x01]) + sig([0x40, 0x0A, 0x0C]),
        "own-commands-and-answers": bytes([100]) + answer(0x10) + sig([0x12, 0x01, 0x04, 0x08]) + answer(0x22)
                                    + sig([0x23, 0x03, 0x07, 0x29]) + av_record(6, length=40) + answer(0x31)
                                    + av_record(5, length=4) + av_record(5, length=0) + av_record(4),
        "abort-and-loss": bytes([100]) + set_config + answer() + sig([0x20, 0x06, 0x04]) + answer()
                          + av_record(3) + sig([0x30, 0x0A, 0x04]) + answer() + av_record(7, length=1)
                          + av_record(7),
    }


def av_capability_seeds():
    return {
        "sbc": AV_SBC,
        "sbc-and-protection": AV_SBC + bytes([0x04, 0x02, 0x02, 0x00]),
        "every-category": bytes([0x01, 0x00, 0x02, 0x00, 0x03, 0x03, 1, 2, 3, 0x05, 0x01, 0x00, 0x06, 0x01, 0x00,
                                 0x08, 0x00]),
        "codec-cut": bytes([0x01, 0x00, 0x07, 0x06, 0x00, 0x00]),
    }


def pse_serve_seeds():
    # Byte 0: block size - 1 in bits 0-4, bit 5 challenge first, bit 6 bare link, bit 7 user answers;
    # then the client's OBEX packets.
    def hdr(hid, value):
        return bytes([hid]) + struct.pack(">H", len(value) + 3) + value

    def pkt(op, rest):
        return bytes([op]) + struct.pack(">H", len(rest) + 3) + rest

    def ucs2(text):
        return text.encode("utf-16-be") + b"\0\0"

    def typ(text):
        return hdr(0x42, text.encode() + b"\0")

    target = bytes([0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8, 0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66])
    cid = bytes([0xCB, 0x00, 0x00, 0x02, 0x09])
    connect = pkt(0x80, bytes([0x10, 0x00, 0x10, 0x00]) + hdr(0x46, target))
    challenge = hdr(0x4D, bytes([0x00, 0x10]) + bytes(range(16)) + bytes([0x01, 0x01, 0x01]))
    params = hdr(0x4C, bytes([0x04, 0x02, 0x01, 0xF4, 0x06, 0x08]) + bytes(8) + bytes([0x07, 0x01, 0x01]))
    pull = pkt(0x83, cid + typ("x-bt/phonebook") + hdr(0x01, ucs2("SIM1/telecom/pb.vcf")) + params)
    mch = pkt(0x83, cid + typ("x-bt/phonebook") + hdr(0x01, ucs2("telecom/mch.vcf"))
              + hdr(0x4C, bytes([0x04, 0x02, 0x00, 0x00])))
    listing = pkt(0x83, typ("x-bt/vcard-listing") + hdr(0x01, ucs2("pb"))
                  + hdr(0x4C, bytes([0x01, 0x01, 0x00, 0x02, 0x04]) + b"Ann\0" + bytes([0x03, 0x01, 0x00])))
    entry = pkt(0x83, typ("x-bt/vcard") + hdr(0x01, ucs2("1.vcf")))
    setpaths = (pkt(0x85, bytes([0x02, 0x00]) + hdr(0x01, ucs2("telecom")))
                + pkt(0x85, bytes([0x02, 0x00]) + hdr(0x01, ucs2("PB")))
                + pkt(0x85, bytes([0x03, 0x00])) + pkt(0x85, bytes([0x02, 0x00]) + hdr(0x01, b"")))
    abort = pkt(0xFF, hdr(0x05, ucs2("stop")))
    return {
        "connect": bytes([0xDF]) + connect + pull + pkt(0x83, cid) + pkt(0x81, cid),
        "connect-challenged": bytes([0xC4]) + pkt(0x80, bytes([0x10, 0x00, 0x10, 0x00]) + hdr(0x46, target)
                                                  + challenge) + entry,
        "server-challenge": bytes([0xFF]) + connect
                            + pkt(0x80, bytes([0x10, 0x00, 0x10, 0x00]) + hdr(0x46, target)
                                  + hdr(0x4E, bytes([0x00, 0x10]) + bytes(16))),
        "gets": bytes([0x9F]) + pull + pkt(0x83, cid) + mch + listing + pkt(0x83, b"") + entry + pkt(0x83, b""),
        "setpath-abort": bytes([0x87]) + setpaths + pull + abort + entry,
        "split-bytes": bytes([0x80]) + mch + abort,
        "bad": bytes([0x1F]) + pkt(0x83, typ("x-bt/phonebook") + hdr(0x01, b"\0a")) + b"\xff\x00\x01" + bytes(3),
    }


# ---- OBEX ----------------------------------------------------------------------

PBAP_TARGET = bytes([0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8, 0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66])


def obex_header(hid, value):
    return bytes([hid]) + struct.pack(">H", len(value) + 3) + value


def obex_packet(code, rest):
    return bytes([code]) + struct.pack(">H", len(rest) + 3) + rest


def obex_accept(extra=b""):
    return obex_packet(0xA0, bytes([0x10, 0x00, 0x20, 0x00, 0xCB, 0, 0, 0, 1])
                       + obex_header(0x4A, PBAP_TARGET) + extra)


def obex_challenge():
    return obex_header(0x4D, bytes([0x00, 0x10]) + bytes(range(16)) + bytes([0x01, 0x01, 0x01, 0x02, 0x02]) + b"pb")


def obex_response():
    return obex_header(0x4E, bytes([0x00, 0x10]) + bytes(range(16, 32)) + bytes([0x01, 0x03]) + b"car"
                       + bytes([0x02, 0x10]) + bytes(range(16)))


def obex_app_params():
    return obex_header(0x4C, bytes([0x08, 0x02, 0x01, 0x2C, 0x09, 0x01, 0x03, 0x06, 0x08]) + bytes(8)
                       + bytes([0x02, 0x04]) + b"Ann\0")


def obex_packet_seeds():
    name = "telecom/pb.vcf".encode("utf-16-be") + b"\0\0"
    return {
        "connect": obex_packet(0x80, bytes([0x10, 0x00, 0x1F, 0x00]) + obex_header(0x46, PBAP_TARGET)
                               + obex_challenge()),
        "accept": obex_accept(obex_response()),
        "unauthorized": obex_packet(0xC1, bytes([0x10, 0x00, 0x40, 0x00]) + obex_challenge()),
        "get": obex_packet(0x83, bytes([0xCB, 0, 0, 0, 1]) + obex_header(0x01, name)
                           + obex_header(0x42, b"x-bt/phonebook\0") + obex_app_params()),
        "body": obex_packet(0x90, obex_app_params() + obex_header(0x48, b"BEGIN:VCARD\r\n")),
        "setpath": obex_packet(0x85, bytes([0x02, 0x00, 0xCB, 0, 0, 0, 1]) + obex_header(0x01, "pb".encode("utf-16-be") + b"\0\0")),
        "header-past-end": obex_packet(0xA0, bytes([0x48, 0x00, 0x40]) + b"abc"),
    }


def obex_receive_seeds():
    whole = obex_packet(0xA0, obex_header(0x48, bytes(100)))
    return {
        "whole": bytes([4, len(whole)]) + whole,
        "split-head": bytes([4, 1]) + whole[:1] + bytes([1]) + whole[1:2] + bytes([len(whole) - 2]) + whole[2:],
        "three-then-rest": bytes([4, 3]) + whole[:3] + bytes([len(whole) - 3]) + whole[3:],
        "short-length": bytes([4, 3, 0x83, 0x00, 0x02]),
        "too-long-connect": bytes([0, 4, 0x80, 0x10, 0x00, 0x10]),
    }


def pac_client_seeds():
    def data(b):
        return bytes([0, len(b)]) + b

    def req(t, v=0):
        return bytes([1, 2, t, v])

    accept = obex_accept(obex_header(0x4E, bytes([0x00, 0x10]) + bytes(16)))
    plain = obex_accept()
    part = obex_packet(0x90, obex_header(0x48, b"BEGIN:VCARD\r\nEND:VCARD\r\n"))
    last = obex_packet(0xA0, obex_app_params() + obex_header(0x49, b"END"))
    return {
        "refused-digest": bytes([4, 1, 1]) + data(accept),
        "challenged": data(obex_packet(0xC1, bytes([0x10, 0x00, 0x40, 0x00]) + obex_challenge())) + req(1, 40),
        "pull": data(plain) + req(2) + bytes([2, 0]) + data(part) + req(3) + data(last) + req(3),
        "abort": data(plain) + req(2) + req(11) + data(obex_packet(0xA0, b"")) + bytes([3, 1, 11]),
        "folders": data(plain) + req(4) + data(obex_packet(0xA0, b"")) + req(5) + req(6) + req(12, 1),
        "listing": data(plain) + req(7, 250) + req(7, 2) + data(obex_packet(0xC4, b"")) + bytes([4, 0]),
        "split": data(plain[:2]) + data(plain[2:]) + bytes([3, 1, 30]),
    }


def hfp_result_seeds():
    # Records of hfp_result_fuzz: 0 unit {length, bytes}, 1 call-list entry {index, status,
    # number length, number, type length, type}, 2 indicator {value, name length, name},
    # 3 time {tenths of a second}, 4 command {which}.
    def unit(text):
        return bytes([0, len(text)]) + text
    def entry(index, status, number, type_=b"129"):
        return bytes([1, index, status, len(number)]) + number + bytes([len(type_)]) + type_
    def ciev(name, value):
        return bytes([2, value, len(name)]) + name
    def wait(tenths):
        return bytes([3, tenths])
    def cmd(which):
        return bytes([4, which])
    ok = unit(b"\r\nOK\r\n")
    return {
        "set-up-answers": ok + unit(b"\r\n+CGMI: SAMSUNG\r\n") + ok + unit(b"+CGMM: GT-I9000") + ok + ok
        + unit(b"ERROR") + unit(b" ok") + unit(b"\r\n+BRSF: 871\r\n") + unit(b"+CSRBATT?") + unit(b"+CSRFN: (6,2)\r\n"),
        "incoming": ciev(b"callsetup", 1) + unit(b"\r\n+CLIP: \"5551234\",129\r\n") + cmd(1) + ciev(b"call", 1)
        + ciev(b"callsetup", 0) + ciev(b"signal", 4) + ciev(b"battchg", 3) + wait(5) + ciev(b"call", 0),
        "incoming-no-number": ciev(b"callsetup", 1) + wait(130) + entry(1, 4, b"\"5551234"),
        "outgoing": cmd(0) + ciev(b"callsetup", 2) + entry(1, 2, b"\"5551234\"") + wait(2) + ciev(b"callsetup", 3)
        + ciev(b"call", 1) + cmd(6) + cmd(2) + wait(40) + ciev(b"call", 0),
        "waiting-call": ciev(b"call", 1) + entry(1, 0, b"\"5551234\"") + unit(b"\r\n+CCWA: \"" + b"7" * 90 + b"\",129,1\r\n")
        + wait(10) + cmd(5) + ciev(b"callheld", 1) + wait(10) + entry(1, 1, b"\"" + b"9" * 120 + b"\"")
        + entry(2, 0, b"\"5559876\"") + ciev(b"callheld", 0) + wait(15) + cmd(4) + cmd(3),
        "second-from-list": ciev(b"call", 1) + entry(1, 0, b"\"5551234\"") + entry(2, 5, b"\"" + b"8" * 127 + b"\"")
        + ciev(b"callsetup", 0) + entry(1, 0, b"\"" + b"8" * 127 + b"\"") + unit(b"OK"),
        "apple-ok": unit(b"+CGMI: Apple Inc.\r\n") + ciev(b"call", 1) + entry(1, 0, b"\"5551234\"")
        + ciev(b"callheld", 1) + wait(10) + unit(b"\r\nOK\r\n"),
        "unterminated": unit(b"+CCWA: \"123") + unit(b"+CLIP:") + entry(1, 4, b"\"", b"") + entry(1, 4, b"", b"1")
        + unit(b"+CIEV: 300,1") + unit(b"+CIND: (\"call\""),
    }


def voice_sco_seeds():
    # Records of voice_sco_fuzz: 0 packet {flags, length, data}, 1 call state {talking,
    # other}, 2 captured frame {microphone byte}, 3 played frame, 4 packet length {0: 48, else 120}.
    def pkt(length, flags=0, fill=0x10):
        return bytes([0, flags, length]) + bytes([fill]) * length
    def state(talking, other=0):
        return bytes([1, talking, other])
    def cap(b):
        return bytes([2, b])
    play = bytes([3])
    def plen(b):
        return bytes([4, b])
    call = pkt(48) + cap(9) + cap(9) + pkt(48) + pkt(48, 1) + pkt(48) + play + pkt(48, 3) + play
    return {
        "call-48": call + b"".join(pkt(48, 1) for _ in range(8)) + pkt(48) + play,
        "call-120": plen(1) + pkt(120) + cap(40) + pkt(120, 2) + pkt(120) + play + pkt(48, 1) + play,
        "ringing-and-idle": state(3) + pkt(48, 1) + state(3, 3) + pkt(48) + state(0) + pkt(30, 2) + state(1)
        + pkt(30, 1) + pkt(0),
        "record-overflow": cap(1) * 40 + pkt(48) * 3 + play * 5,
    }


TARGETS = {
    "hf_at_fuzz": hf_at_seeds,
    "hf_record_fuzz": hf_record_seeds,
    "pse_serve_fuzz": pse_serve_seeds,
    "h5_hci_fuzzer": h5_hci_seeds,
    "bringup_event_fuzzer": bringup_seeds,
    "handlers_dispatch_fuzzer": handlers_seeds,
    "core_text_fuzz": text_seeds,
    "core_config_reader_fuzz": config_seeds,
    "zarn_mesh_cache_fuzz": mesh_seeds,
    "stackbase_msg_block_fuzz": msg_block_seeds,
    "spp_bridge_fuzzer": spp_seeds,
    "dm_event_fuzz": dm_event_seeds,
    "l2cap_options_fuzz": l2cap_options_seeds,
    "l2cap_signal_fuzz": l2cap_signal_seeds,
    "l2cap_acl_fuzz": l2cap_acl_seeds,
    "zarn_snapshot_fuzz": snapshot_seeds,
    "zarn_finder_fuzz": finder_seeds,
    "zarn_package_fuzz": package_seeds,
    "zarn_car_params_fuzz": car_params_seeds,
    "zarn_tlx_fuzz": tlx_seeds,
    "rfcomm_frame_fuzz": rfcomm_frame_seeds,
    "rfcomm_rx_fuzz": rfcomm_rx_seeds,
    "sdp_element_fuzz": sdp_element_seeds,
    "sds_pdu_fuzz": sds_pdu_seeds,
    "sdc_response_fuzz": sdc_response_seeds,
    "bnep_packet_fuzz": bnep_packet_seeds,
    "sc_ctl_fuzz": sc_ctl_seeds,
    "cm_dm_event_fuzz": cm_dm_event_seeds,
    "cm_l2ca_config_fuzz": cm_l2ca_config_seeds,
    "cm_mode_fuzz": cm_mode_seeds,
    "sdr_record_fuzz": sdr_record_seeds,
    "spp_name_read_fuzz": spp_name_read_seeds,
    "avctp_join_fuzz": avctp_join_seeds,
    "avrcp_metadata_fuzz": avrcp_metadata_seeds,
    "avrcp_record_fuzz": avrcp_record_seeds,
    "avdtp_signal_fuzz": avdtp_signal_seeds,
    "av_capability_fuzz": av_capability_seeds,
    "sd_eir_fuzz": sd_eir_seeds,
    "obex_packet_fuzz": obex_packet_seeds,
    "obex_receive_fuzz": obex_receive_seeds,
    "pac_client_fuzz": pac_client_seeds,
    "hfp_result_fuzz": hfp_result_seeds,
    "voice_sco_fuzz": voice_sco_seeds,
}


def main():
    for target, make in TARGETS.items():
        d = os.path.join(ROOT, target)
        os.makedirs(d, exist_ok=True)
        for f in os.listdir(d):
            if f.startswith("seed-"):
                os.remove(os.path.join(d, f))
        for name, data in make().items():
            with open(os.path.join(d, "seed-" + name), "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
