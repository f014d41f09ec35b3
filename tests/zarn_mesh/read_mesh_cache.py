#!/usr/bin/python3
"""Independent reader of the mesh cache files (stdlib only).

usage: read_mesh_cache.py FILE flat|bowl|one
Prints one line of key=value fields; exits 1 when the counts do not
account for the file's size exactly."""
import struct
import sys


def main():
    path, kind = sys.argv[1], sys.argv[2]
    data = open(path, 'rb').read()
    parts = 1 if kind == 'one' else 8
    off = 0

    def ints(n):
        nonlocal off
        vals = list(struct.unpack_from('<%di' % n, data, off))
        off += 4 * n
        return vals

    vc = ints(parts)
    tc = ints(parts)
    ic = ints(parts)
    pc = ints(parts) if kind == 'bowl' else []
    # texture slots: one per part for parts 0-3, two per seam part
    if parts == 1:
        slot_counts = tc
    else:
        slot_counts = tc[0:4] + [tc[4 + (s - 4) // 2] for s in range(4, 12)]
    need = off + 4 * sum(vc) + 4 * sum(slot_counts) + 2 * sum(ic)
    if need != len(data):
        print('size=%d need=%d' % (len(data), need))
        return 1
    verts = struct.unpack_from('<%df' % sum(vc), data, off)
    off += 4 * sum(vc)
    tex = struct.unpack_from('<%df' % sum(slot_counts), data, off)
    off += 4 * sum(slot_counts)
    idx = struct.unpack_from('<%dH' % sum(ic), data, off)
    fmt = lambda xs: ','.join(str(x) for x in xs)
    print('size=%d vc=%s tc=%s ic=%s pc=%s vsum=%.3f tsum=%.5f isum=%d zmin=%.3f' % (
        len(data), fmt(vc), fmt(tc), fmt(ic), fmt(pc), sum(verts), sum(tex), sum(idx),
        min(verts[2::3])))
    return 0


if __name__ == '__main__':
    sys.exit(main())
