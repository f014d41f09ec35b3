#!/usr/bin/python3
"""Independent reader of params.bin: prints every value, one per line, as
`name index value`, or exits 1 when the file is not exactly 648 bytes."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
if len(data) != 648:
    print("size", len(data))
    sys.exit(1)
off = 0
for name, count in (("K", 9), ("D", 4), ("R", 3), ("T", 3)):
    for cam in range(4):
        vals = struct.unpack_from("<%dd" % count, data, off)
        off += 8 * count
        for i, v in enumerate(vals):
            print("%s%d %d %.17g" % (name, cam, i, v))
for i, v in enumerate(struct.unpack_from("<10i", data, off)):
    print("C %d %d" % (i, v))
