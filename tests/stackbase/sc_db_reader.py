#!/usr/bin/python3
"""Independent reader of the bond database file: prints the version word and
every 89-byte record (or "free"), then the number of bytes off the grid."""
import struct
import sys

HEADER = 4
RECORD = 89


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEADER:
        print("short %d" % len(data))
        return
    (version,) = struct.unpack_from("<I", data, 0)
    print("version %08X" % version)
    body = data[HEADER:]
    for k in range(len(body) // RECORD):
        r = body[k * RECORD:(k + 1) * RECORD]
        if r == bytes(RECORD):
            print("rec %d free" % k)
            continue
        lap, uap, spare, nap, in_use, status = struct.unpack_from("<IBBHBB", r, 0)
        key = r[10:26].hex()
        name = r[26:67].rstrip(b"\0").decode("latin-1")
        cod, s0, s1, s2, s3, trusted, key_type = struct.unpack_from("<I4IBB", r, 67)
        print("rec %d %04X:%02X:%06X spare=%d inuse=%d status=%d key=%s name=%s cod=%06X "
              "svc=%08X,%08X,%08X,%08X trusted=%d type=%d"
              % (k, nap, uap, lap, spare, in_use, status, key, name, cod, s0, s1, s2, s3, trusted, key_type))
    print("tail %d" % (len(body) % RECORD))


if __name__ == "__main__":
    main(sys.argv[1])
