"""Patch image and configuration block formats of the controller, and the
download the host must send (selected patch followed by the configuration
block with the operating baud code and the device address written in)."""

import struct

PATCH_SIGNATURE = b"Realtech"
CONFIG_SIGNATURE = bytes([0x55, 0xAB, 0x23, 0x87])
FRAGMENT_LEN = 252
NUMBER_WRAP = 127
LAST_FLAG = 0x80

# Per configuration-block size: (baud offset, baud width, address offset).
CONFIG_LAYOUT = {
    22: (9, 4, 16),
    45: (20, 2, 39),
}

BAUD_CODES = {
    115200: 0x701D,
    460800: 0x6008,
    500000: 0x5008,
    921600: 0x6004,
    1500000: 0x8002,
    3000000: 0x8001,
}
CODE_TO_BAUD = {v: k for k, v in BAUD_CODES.items()}


class FormatError(Exception):
    pass


def build_patch_image(version, patches):
    """patches: list of (chip_id, bytes). Offsets count from the image start."""
    n = len(patches)
    head = 8 + 4 + 2 + n * (2 + 2 + 4)
    out = bytearray(PATCH_SIGNATURE)
    out += struct.pack("<IH", version, n)
    for chip_id, _ in patches:
        out += struct.pack("<H", chip_id)
    for _, data in patches:
        if len(data) > 0xFFFF:
            raise FormatError("patch longer than 65535 bytes")
        out += struct.pack("<H", len(data))
    off = head
    for _, data in patches:
        out += struct.pack("<I", off)
        off += len(data)
    for _, data in patches:
        out += data
    return bytes(out)


def parse_patch_image(img):
    """Returns (version, [(chip_id, length, offset)]); checks every length against the image."""
    if len(img) < 14 or img[:8] != PATCH_SIGNATURE:
        raise FormatError("no patch signature")
    version, n = struct.unpack_from("<IH", img, 8)
    head = 14 + n * 8
    if len(img) < head:
        raise FormatError("patch table truncated")
    ids = struct.unpack_from("<%dH" % n, img, 14)
    lens = struct.unpack_from("<%dH" % n, img, 14 + 2 * n)
    offs = struct.unpack_from("<%dI" % n, img, 14 + 4 * n)
    entries = []
    for chip_id, length, off in zip(ids, lens, offs):
        if off + length > len(img):
            raise FormatError("patch for chip id %d beyond the image" % chip_id)
        entries.append((chip_id, length, off))
    return version, entries


def select_patch(img, rom_version):
    """The first patch whose chip id is the ROM version + 1."""
    _, entries = parse_patch_image(img)
    for chip_id, length, off in entries:
        if chip_id == rom_version + 1:
            return img[off:off + length]
    raise FormatError("no patch for chip id %d" % (rom_version + 1))


def build_config(entries):
    """entries: list of (offset, data). Signature, 16-bit length of the rest, entries."""
    body = bytearray()
    for off, data in entries:
        body += struct.pack("<HB", off, len(data)) + bytes(data)
    return CONFIG_SIGNATURE + struct.pack("<H", len(body)) + bytes(body)


def parse_config(blk):
    """Returns [(offset, position of the data in the block, data)]."""
    if len(blk) < 6 or blk[:4] != CONFIG_SIGNATURE:
        raise FormatError("no configuration signature")
    (length,) = struct.unpack_from("<H", blk, 4)
    if 6 + length != len(blk):
        raise FormatError("configuration length %d does not match %d bytes" % (length, len(blk)))
    pos = 6
    out = []
    while pos < len(blk):
        if pos + 3 > len(blk):
            raise FormatError("configuration entry header truncated")
        off, n = struct.unpack_from("<HB", blk, pos)
        if pos + 3 + n > len(blk):
            raise FormatError("configuration entry beyond the block")
        out.append((off, pos + 3, blk[pos + 3:pos + 3 + n]))
        pos += 3 + n
    return out


def address_bytes(src8):
    """The 8-byte platform value (LAP bytes 0-3 most significant first, UAP byte 4,
    NAP bytes 6-7 low first) as the six bytes the controller stores, LAP low first."""
    if len(src8) != 8:
        raise FormatError("device address value must be 8 bytes")
    lap = int.from_bytes(src8[0:4], "big") & 0xFFFFFF
    uap = src8[4]
    nap = src8[6] | (src8[7] << 8)
    return bytes([lap & 0xFF, (lap >> 8) & 0xFF, (lap >> 16) & 0xFF, uap, nap & 0xFF, nap >> 8])


def fill_config(blk, baud_code, src8):
    """Configuration block with the baud code and address written at the layout's places."""
    layout = CONFIG_LAYOUT.get(len(blk))
    if layout is None:
        raise FormatError("no layout for a %d-byte configuration block" % len(blk))
    baud_off, baud_width, addr_off = layout
    out = bytearray(blk)
    if baud_code is not None:
        out[baud_off:baud_off + baud_width] = baud_code.to_bytes(baud_width, "little")
    out[addr_off:addr_off + 6] = address_bytes(src8)
    return bytes(out)


def expected_download(img, blk, rom_version, baud_code, src8):
    return select_patch(img, rom_version) + fill_config(blk, baud_code, src8)


def fragment_number(index, total_fragments):
    """Number byte of fragment `index` of a download of `total_fragments`
    (= length // 252 + 1): 0..127, then 1..127 again; the last one has 0x80."""
    n = index if index <= NUMBER_WRAP else ((index - 1) % NUMBER_WRAP) + 1
    if index == total_fragments - 1:
        n |= LAST_FLAG
    return n


def fragments(download):
    """The fragments the host sends for `download`: [(number byte, data)]."""
    total = len(download) // FRAGMENT_LEN + 1
    return [(fragment_number(i, total), download[i * FRAGMENT_LEN:(i + 1) * FRAGMENT_LEN])
            for i in range(total)]
