import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "emuctl"))
import counters  # noqa: E402
import download  # noqa: E402
import gen_firmware  # noqa: E402
import rtkfw  # noqa: E402

SRC8 = bytes.fromhex("00123456AB00CDEF")   # LAP 0x123456, UAP 0xAB, NAP 0xEFCD
ADDR6 = bytes([0x56, 0x34, 0x12, 0xAB, 0xCD, 0xEF])


_DIRS = []


def tearDownModule():
    for t in _DIRS:
        t.cleanup()


def generate(shape, variant="both", rom=0):
    t = tempfile.TemporaryDirectory(prefix="emuctl-fw.")
    _DIRS.append(t)
    d = t.name
    gen_firmware.main(["--out", d, "--shape", shape, "--variant", variant, "--rom-version", str(rom), "-q"])
    return d


def read(d, name):
    with open(os.path.join(d, name), "rb") as f:
        return f.read()


class Formats(unittest.TestCase):
    def test_generated_images(self):
        d = generate("normal")
        for pname, cname, n, csize in [("rtl8761a_fw", "rtl8761a_config", 4, 22),
                                       ("rtl8761b_fw", "rtl8761b_config", 2, 45)]:
            img = read(d, pname)
            self.assertEqual(img[:8], b"Realtech")
            (count,) = struct.unpack_from("<H", img, 12)
            self.assertEqual(count, n)
            _, entries = rtkfw.parse_patch_image(img)
            self.assertEqual([e[0] for e in entries], list(range(1, n + 1)))
            blk = read(d, cname)
            self.assertEqual(len(blk), csize)
            self.assertEqual(blk[:4], bytes([0x55, 0xAB, 0x23, 0x87]))
            self.assertEqual(struct.unpack_from("<H", blk, 4)[0], csize - 6)
            baud_off, width, addr_off = rtkfw.CONFIG_LAYOUT[csize]
            data_pos = [pos for _, pos, _ in rtkfw.parse_config(blk)]
            self.assertIn(baud_off, data_pos)
            self.assertIn(addr_off, data_pos)

    def test_fill_config(self):
        blk22 = gen_firmware.config_block(22)
        got = rtkfw.fill_config(blk22, 0x5008, SRC8)
        self.assertEqual(got[9:13], bytes([0x08, 0x50, 0, 0]))
        self.assertEqual(got[16:22], ADDR6)
        blk45 = gen_firmware.config_block(45)
        got = rtkfw.fill_config(blk45, 0x6004, SRC8)
        self.assertEqual(got[20:22], bytes([0x04, 0x60]))
        self.assertEqual(got[39:45], ADDR6)
        self.assertEqual(got[:20], blk45[:20])
        self.assertEqual(got[22:39], blk45[22:39])

    def test_select_patch(self):
        d = generate("normal", "a", rom=1)
        img = read(d, "rtl8761a_fw")
        _, entries = rtkfw.parse_patch_image(img)
        chip2 = next(e for e in entries if e[0] == 2)
        self.assertEqual(rtkfw.select_patch(img, 1), img[chip2[2]:chip2[2] + chip2[1]])
        with self.assertRaises(rtkfw.FormatError):
            rtkfw.select_patch(img, 7)

    def test_shapes(self):
        cases = [("wrap", 131, 0x83), ("exact", 21, 0x94), ("normal", 36, None)]
        for shape, nfrag, last in cases:
            d = generate(shape, "a")
            dl = rtkfw.expected_download(read(d, "rtl8761a_fw"), read(d, "rtl8761a_config"), 0, 0x5008, SRC8)
            frags = rtkfw.fragments(dl)
            self.assertEqual(len(frags), nfrag, shape)
            if last is not None:
                self.assertEqual(frags[-1][0], last, shape)
            if shape == "exact":
                self.assertEqual(frags[-1][1], b"")

    def test_fragment_numbers(self):
        nums = [rtkfw.fragment_number(i, 300) for i in range(300)]
        self.assertEqual(nums[:3], [0, 1, 2])
        self.assertEqual(nums[126:130], [126, 127, 1, 2])
        self.assertEqual(nums[253:257], [126, 127, 1, 2])
        self.assertEqual(nums[-1], (((299 - 1) % 127) + 1) | 0x80)


class Reassembly(unittest.TestCase):
    def setUp(self):
        d = generate("wrap", "b")
        self.img = read(d, "rtl8761b_fw")
        self.blk = read(d, "rtl8761b_config")
        self.want = rtkfw.expected_download(self.img, self.blk, 0, 0x5008, SRC8)

    def run_download(self, frags):
        log = []
        d = download.Download(log.append, counters.Counters())
        done = False
        for num, data in frags:
            done = d.fragment(num, data)
        self.assertTrue(done)
        return d.check(self.want, len(self.blk), rtkfw.CONFIG_LAYOUT[len(self.blk)])

    def test_good_download_with_resend(self):
        frags = rtkfw.fragments(self.want)
        frags.insert(129, frags[128])     # the fragment after the wrap sent twice
        ok, detail = self.run_download(frags)
        self.assertTrue(ok, detail)

    def test_faults_found(self):
        frags = rtkfw.fragments(self.want)
        wrong_offset = list(frags)
        # After the wrap a host that takes the data offset from the number byte.
        n = wrong_offset[128][0]
        wrong_offset[128] = (n, self.want[n * 252:(n + 1) * 252])
        bad_addr = rtkfw.fragments(self.want[:-1] + bytes([self.want[-1] ^ 1]))
        bad_number = list(frags)
        bad_number[128] = (128, frags[128][1])
        cases = [
            (wrong_offset, "patch byte"),
            (bad_addr, "device address"),
            (bad_number, "numbered 80"),
        ]
        for fr, text in cases:
            ok, detail = self.run_download(fr)
            self.assertFalse(ok)
            self.assertIn(text, detail)


if __name__ == "__main__":
    unittest.main()
