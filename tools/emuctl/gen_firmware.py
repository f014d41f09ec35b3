#!/usr/bin/python3
"""Writes synthetic patch images and configuration blocks for the service's
firmware folder (ROOT/system/etc/hux/firmware).

Patch contents are deterministic pseudo-random bytes, so a download can be
checked byte for byte. The configuration blocks carry placeholder baud and
address bytes that the host must overwrite.
"""

import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rtkfw  # noqa: E402

FW_SUBDIR = "system/etc/hux/firmware"
VARIANTS = {
    # name: (patch file, config file, patch count, config size, firmware version)
    "a": ("rtl8761a_fw", "rtl8761a_config", 4, 22, 0x0000DF5A),
    "b": ("rtl8761b_fw", "rtl8761b_config", 2, 45, 0x0000DF5B),
}
PLACEHOLDER = 0xEE


def patch_bytes(seed, length):
    rnd = random.Random(seed)
    return rnd.randbytes(length)


def config_block(size):
    """Entries laid out so that baud code and address data sit where the host writes them."""
    ph = PLACEHOLDER
    if size == 22:
        return rtkfw.build_config([
            (0x000C, bytes([ph] * 4)),             # baud code, block bytes 9-12
            (0x0030, bytes([ph] * 6)),             # address, block bytes 16-21
        ])
    if size == 45:
        return rtkfw.build_config([
            (0x00F4, bytes([0x01, 0x00, 0x04, 0x28, 0x0A, 0x00, 0x03, 0x20])),  # fixed settings
            (0x000C, bytes([ph] * 2)),             # baud code, block bytes 20-21
            (0x01BE, bytes([0x7F, 0x3F, 0x00, 0x00, 0x15, 0x02, 0x01, 0x05, 0x00, 0x00, 0x01])),
            (0x0030, bytes([ph] * 6)),             # address, block bytes 39-44
        ])
    raise ValueError("configuration blocks are 22 or 45 bytes")


def patch_lengths(count, selected_len, rom_version):
    """Every patch has a distinct length; the one for chip id rom+1 gets selected_len."""
    lens = []
    for i in range(count):
        chip_id = i + 1
        lens.append(selected_len if chip_id == rom_version + 1 else 1000 + 97 * i)
    return lens


def make_variant(name, selected_len, rom_version):
    pfile, cfile, count, csize, version = VARIANTS[name]
    patches = [(i + 1, patch_bytes("%s-%d" % (name, i), n))
               for i, n in enumerate(patch_lengths(count, selected_len, rom_version))]
    return pfile, rtkfw.build_patch_image(version, patches), cfile, config_block(csize)


def download_len_for(args_len, csize, kind):
    """Selected patch length for the requested download shape."""
    if args_len is not None:
        return args_len
    if kind == "wrap":        # > 128 fragments: numbering wraps past 127
        return 130 * rtkfw.FRAGMENT_LEN + 100 - csize
    if kind == "exact":       # download length a multiple of 252: empty last fragment
        return 20 * rtkfw.FRAGMENT_LEN - csize
    return 9000 - csize       # ordinary: 36 fragments


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", help="HU_ROOT; files go to ROOT/" + FW_SUBDIR)
    ap.add_argument("--out", help="output folder (instead of --root)")
    ap.add_argument("--variant", choices=["a", "b", "both"], default="both")
    ap.add_argument("--shape", choices=["normal", "wrap", "exact"], default="normal",
                    help="wrap: download of more than 128 fragments; "
                         "exact: download length a multiple of 252")
    ap.add_argument("--patch-len", type=int, help="length of the selected patch (overrides --shape)")
    ap.add_argument("--rom-version", type=int, default=0,
                    help="ROM version the controller will report (selects chip id ROM+1)")
    ap.add_argument("-q", "--quiet", action="store_true")
    args = ap.parse_args(argv)
    if not args.out and not args.root:
        ap.error("give --root or --out")
    out = args.out or os.path.join(args.root, FW_SUBDIR)
    names = ["a", "b"] if args.variant == "both" else [args.variant]
    for name in names:
        csize = VARIANTS[name][3]
        if not 0 <= args.rom_version < VARIANTS[name][2]:
            ap.error("variant %s has chip ids 1..%d" % (name, VARIANTS[name][2]))
        sel = download_len_for(args.patch_len, csize, args.shape)
        if not 0 < sel <= 0xFFFF:
            ap.error("patch length out of range")
        pfile, img, cfile, blk = make_variant(name, sel, args.rom_version)
        write_file(os.path.join(out, pfile), img)
        write_file(os.path.join(out, cfile), blk)
        if not args.quiet:
            print("%s: %s (%d bytes, selected patch %d), %s (%d bytes), download %d bytes"
                  % (name, pfile, len(img), sel, cfile, len(blk), sel + len(blk)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
