#!/usr/bin/python3
"""A synthetic car: its folder and the car package that installs it.

  synthetic_car.py CAR_DIR [--clip] [--demo] [--package OUT]

writes CAR_DIR/params.bin (3808 bytes) and the .tlx pictures (PNG files of
their own colours and alpha shapes, some 16-bit, 3-channel or grey). With
--clip the pasted pictures sit partly outside their base pictures. With
--demo the top pictures and the orbit view's eight pictures are drawn as a
car, placed over the car in the orbit view, and the plates read from
outside. With
--package the folder is also packed into the car package OUT (records of the
folder's files, named with backslashes under the car's folder name).

As a module: write_car() returns the layout records it wrote, pack() packs.
"""
import os
import struct
import sys

import cv2
import numpy as np

TOP = (20, 40)      # rows, cols of the top pictures
SIDE = (30, 60)     # side base pictures
TYRE = (10, 12)
LAMP = (4, 6)
DOOR = (8, 14)

rng = np.random.default_rng(19)


def write(path, img):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".png"
    assert cv2.imwrite(tmp, img)
    os.replace(tmp, path)


def solid(shape, alpha=None):
    colour = rng.integers(1, 255, 3)
    img = np.zeros(shape + (4,), np.uint8)
    img[..., :3] = colour
    img[..., 3] = 255 if alpha is None else alpha
    # a gradient keeps every pixel distinct from its neighbours
    img[..., 0] = (img[..., 0].astype(int) + np.arange(shape[1])[None, :]) % 256
    img[..., 1] = (img[..., 1].astype(int) + np.arange(shape[0])[:, None]) % 256
    return img


def disc_alpha(shape):
    r, c = np.mgrid[0:shape[0], 0:shape[1]]
    cy, cx = (shape[0] - 1) / 2, (shape[1] - 1) / 2
    inside = ((r - cy) / (shape[0] / 2)) ** 2 + ((c - cx) / (shape[1] / 2)) ** 2 <= 1
    return np.where(inside, 200, 0).astype(np.uint8)


def door_alpha(shape):
    a = np.zeros(shape, np.uint8)
    for r in range(shape[0]):
        if r == 3:
            continue  # a row with no opaque pixel
        a[r, 2 + r % 3] = 255
        a[r, shape[1] - 3 - r % 2] = 90
        # a transparent hole between them stays part of the span
    return a


# Records of the demo car: its size (which scales the orbit view by
# (5000 - 200) / 10 / 480 and (1960 - 60) / 10 / 190: by 1 for the scene's
# 480 x 190 car), the top picture's frame (the car 76 x 192 of 114 x 252, 20
# rows above its middle), the orbit camera (eye, pitch, field of view and
# stretch of its pictures), the orbit pictures' size and their crop.
DEMO_SIZE = (5000, 1960, 0)
DEMO_TOP = (76, 192, 20, 114, 252)
DEMO_LOOKAT = (400, 550, 500, 15, 50, 1.6)
PICTURE_SIZE = (700, 500, 1000, 600)
DEMO_CROP = [330, 109, 342, 287]
# Colours as shown: the library uploads a car picture's bytes as R, G, B, A.
BODY = (200, 40, 40, 255)
GLASS = (40, 60, 90, 255)
WHEEL = (25, 25, 25, 255)


def drawn_top():
    """The car from above, front up, in the frame of DEMO_TOP: body, windows
    and wheels."""
    img = np.zeros((252, 114, 4), np.uint8)
    cv2.rectangle(img, (19, 20), (95, 212), BODY, -1)
    for x, y in [(19, 52), (89, 52), (19, 160), (89, 160)]:
        cv2.rectangle(img, (x, y), (x + 6, y + 30), WHEEL, -1)
    cv2.rectangle(img, (27, 72), (87, 96), GLASS, -1)
    cv2.rectangle(img, (29, 178), (85, 192), GLASS, -1)
    return img


def drawn_orbit():
    """The car seen from its end in the orbit view: body, window and wheels on a clear ground."""
    img = np.zeros((140, 170, 4), np.uint8)
    for x in (15, 125):
        cv2.rectangle(img, (x, 105), (x + 30, 135), WHEEL, -1)
    cv2.rectangle(img, (5, 60), (165, 115), BODY, -1)
    cv2.rectangle(img, (30, 15), (140, 62), BODY, -1)
    cv2.rectangle(img, (40, 22), (130, 58), GLASS, -1)
    return img


def write_car(car, clip=False, demo=False):
    """Writes the car folder; returns its tyre, lamp and door records."""
    p = lambda rel: os.path.join(car, rel)

    tops = ["top0000", "top1000", "top0100", "top0010", "top0001", "top1111", "top"]
    for name in tops:
        write(p("color/top/%s.tlx" % name), solid(TOP))
    write(p("color/a/130.tlx"), solid(SIDE, 255 - np.arange(SIDE[1], dtype=np.uint8)[None, :].repeat(SIDE[0], 0)))
    write(p("color/a/158.tlx"), solid(SIDE)[..., :3])  # three channels
    write(p("color/a/7.tlx"), solid(SIDE))
    write(p("color/a/0.tlx"), solid(SIDE))
    for side in ["left", "right"]:
        for folder in ["", "_10", "_20", "_30"]:
            for k in range(6):
                write(p("tires/%s%s/f%d.tlx" % (side, folder, k)), solid(TYRE, disc_alpha(TYRE)))
        for k in range(6):
            write(p("tires/%s/b%d.tlx" % (side, k)), solid(TYRE, disc_alpha(TYRE)))
        for n in range(6):
            write(p("color/door/%s/d%d.tlx" % (side, n)), solid(DOOR, door_alpha(DOOR)))
    for n in range(6):
        write(p("color/door/top/d%d.tlx" % n), solid(DOOR, door_alpha(DOOR)))
    # 16 bits per sample, no value half-way between two bytes
    wide = solid(TYRE, disc_alpha(TYRE)).astype(np.uint16) * 256 + 10
    write(p("tires/left/f3.tlx"), wide)
    write(p("tires/right/f1.tlx"), solid(TYRE)[..., :3])
    # A selectable car's last tyre frame is larger than 512 bytes.
    noise = rng.integers(0, 255, (32, 32, 4), dtype=np.uint8)
    noise[..., 3] = 255
    write(p("tires/right_30/f5.tlx"), noise)
    write(p("lights/left_light/4.tlx"), solid(LAMP, np.array([[0, 255, 255, 255, 255, 0]] * 4, np.uint8)))
    write(p("lights/right_light/5.tlx"), solid(LAMP)[..., 0])  # grey
    if demo:
        # Drawn last, so that the other pictures keep their colours.
        for name in tops:
            write(p("color/top/%s.tlx" % name), drawn_top())
        for angle in range(0, 192, 24):
            write(p("color/a/%d.tlx" % angle), drawn_orbit())

    tyres = [0] * 16
    if clip:
        tyres[0:2], tyres[4:6], tyres[8:10], tyres[12:14] = (-6, -5), (55, 25), (-4, 24), (53, -3)
    else:
        tyres[0:2], tyres[4:6], tyres[8:10], tyres[12:14] = (5, 14), (40, 15), (6, 13), (41, 16)
    lamps = [0] * 48
    lamps[16:18] = (58, 28) if clip else (30, 3)
    lamps[44:46] = (-2, -1) if clip else (20, 4)
    doors = []
    for n in range(6):  # left side picture; the first x is at least 2 (valid)
        doors += ([2, 25] if n % 2 == 0 else [-3, 20]) if clip else [10 + n, 2 + n]
        doors += [0, 0]
    for n in range(6):  # right side picture
        doors += [12 + n, 3, 0, 0]
    for n in range(6):  # top picture
        doors += ([35, 15] if clip else [5 + n, 4 + 2 * n]) + [0, 0]
    # The demo car keeps the engine's own tyre and orbit records and the
    # scene's proportions, and its orbit pictures cover it in the orbit view.
    cord = []
    for i in range(192):
        cord += DEMO_CROP if demo else [i, 2 * i, 100 + i, 50 + i]
    blob = struct.pack("<3i", *(DEMO_SIZE if demo else (4800, 1900, 0)))
    blob += struct.pack("<16i", *tyres)
    blob += struct.pack("<768f", *cord)
    blob += struct.pack("<5f", *(DEMO_TOP if demo else (80, 200, 20, 120, 260)))
    if demo:  # plates that read from outside the car
        blob += struct.pack("<24f", 20, 270, 95, 20, 270, 80, -20, 270, 95, -20, 270, 80,
                            -20, -270, 95, -20, -270, 80, 20, -270, 95, 20, -270, 80)
    else:
        blob += struct.pack("<24f", -20, 270, 95, -20, 270, 80, 20, 270, 95, 20, 270, 80,
                            20, -270, 95, 20, -270, 80, -20, -270, 95, -20, -270, 80)
    blob += struct.pack("<6f", *((76.5, 171.0, 158.8, 25.9, 72.2, 83.9) if demo else (80, 140, 150, 24, 30, 0)))
    blob += struct.pack("<6f", *(DEMO_LOOKAT if demo else (420, 560, 480, 18, 50, 1.6)))
    blob += struct.pack("<4f", *PICTURE_SIZE)
    blob += struct.pack("<48i", *lamps)
    blob += struct.pack("<72i", *doors)
    assert len(blob) == 3808
    with open(p("params.bin"), "wb") as f:
        f.write(blob)
    return tyres, lamps, doors


def pack(car, out):
    folder = os.path.basename(os.path.normpath(car))
    with open(out, "wb") as f:
        for dirpath, _, names in sorted(os.walk(car)):
            for n in sorted(names):
                rel = os.path.relpath(os.path.join(dirpath, n), car)
                if rel.startswith("expected"):
                    continue
                name = (folder + "\\" + rel.replace("/", "\\")).encode()
                data = open(os.path.join(dirpath, n), "rb").read()
                f.write(struct.pack("<i", len(name)) + name + struct.pack("<i", len(data)) + data)
                f.write(bytes([0x11, 0x22, 0x33, 0x44]))


def main():
    car = sys.argv[1]
    write_car(car, "--clip" in sys.argv[2:], "--demo" in sys.argv[2:])
    if "--package" in sys.argv:
        pack(car, sys.argv[sys.argv.index("--package") + 1])


if __name__ == "__main__":
    main()
