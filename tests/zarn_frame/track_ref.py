#!/usr/bin/python3
"""Reference of the guide lines: which lines a frame draws with their arc or
segment parameters, and the 102 ribbon vertices of each, in double
precision, with the bumper cut, the single-view mapping (cv2.fisheye
projection into the front or rear camera and its source rectangle) and the
rear mirror.

track_ref.py CASE_JSON       prints one line per drawn slot: slot x0 y0 z0 x1 ...
CASE_JSON keys: width, length, params[6], angle, gear, view, kind (0 ground,
1 single view, 2 3D view), style, rect[4], cams {"0": {K, D, rvec, tvec}, ...}.
"""
import json
import math
import sys

import numpy as np

RIBBON = 5.0
LINE = 500.0
STEPS = 50


def turn_lines(W, L, p, angle, gear, single, style, left):
    """(slot line, cx, cy, start degrees, sweep, radius, length) of a turn."""
    WB = p[1] - p[2]
    gap = p[3] / 3
    tire = p[3]
    R = WB / math.tan(math.radians(angle))
    cx = -(R - W / 2) if left else R - W / 2
    cy = p[2]
    start = (lambda t: math.degrees(t)) if left else (lambda t: 180 - math.degrees(t))
    out = []
    if gear == 0:
        sw = 1 if left else -1
        t1 = math.atan(WB / (R + gap))
        out.append((0, cx, cy, start(t1), sw, WB / math.sin(t1) + (0 if left else RIBBON / 2), LINE * (1 + math.sin(t1))))
        if not single or angle < 20:
            t2 = math.atan((WB / 2) / (R - W - gap))
            out.append((1, cx, cy, start(t2), sw, (WB / 2) / math.sin(t2) - (RIBBON / 2 if left else 0),
                        LINE * (1 + math.cos(t2) / 2)))
        if style in (1, 2):
            t3 = math.atan(WB / (R - tire / 2))
            out.append((6, cx, cy, start(t3), sw, WB / math.sin(t3), LINE * (1 + math.sin(t3))))
            if not single or angle < 25:
                t4 = math.atan(WB / (R - W + tire / 2))
                out.append((7, cx, cy, start(t4), sw, WB / math.sin(t4), LINE * (1 + math.sin(t4))))
    else:
        sw = -1 if left else 1
        h = L / 2 - p[2] - p[4] / 2
        out.append((0, cx, cy, start(0), sw, R - W - gap, LINE))
        t2 = math.atan(h / (R + gap))
        out.append((1, cx, cy, start(t2), sw, h / math.sin(t2), (h + LINE) * (1 + math.sin(t2) / 4)))
        if style in (1, 2):
            out.append((6, cx, cy, start(0), sw, R - W + tire / 2, LINE))
            out.append((7, cx, cy, start(0), sw, R - tire / 2, LINE))
    return out



def straight_lines(W, p, gear, style):
    gap = p[3] / 3
    y = p[1] if gear == 0 else -p[1]
    out = [(0, -(W / 2 + gap), y), (1, W / 2 + gap, y)]
    if style in (1, 2):
        tx = (W - 10 - p[3]) / 2
        out += [(6, -tx, y), (7, tx, y)]
    return out


def project(cam, pts):
    import cv2
    img, _ = cv2.fisheye.projectPoints(np.asarray(pts, np.float64).reshape(-1, 1, 3), np.array(cam["rvec"], np.float64),
                                       np.array(cam["tvec"], np.float64), np.array(cam["K"], np.float64), np.array(cam["D"], np.float64))
    img = img.reshape(-1, 2)
    img[:, 0] = np.clip(img[:, 0], 0, 1279)
    img[:, 1] = np.clip(img[:, 1], 0, 719)
    return img


def finish(c, v):
    """Single-view mapping and rear mirror (single-view and 3D-view kinds) of vertices v (N, 3)."""
    if c["kind"] == 1:
        cam = c["cams"][str(c["view"])]
        uv = project(cam, np.column_stack([v[:, :2], np.zeros(len(v))]))
        rx, ry, rw, rh = c["rect"]
        us = uv[:, 0] / 1280
        vs = 1 - uv[:, 1] / 720
        v = np.column_stack([(2 * us - (2 * rx + rw)) / rw, (2 * vs + 2 * ry + rh - 2) / rh, np.zeros(len(v))])
    if c["kind"] != 0 and c["view"] in (1, 9):
        v[:, 0] = -v[:, 0]
    return v


def bumper_line(c):
    b = c["length"] // 2
    sign = 1 if c["view"] in (0, 8) else -1
    return b, sign


def arc_vertices(c, line):
    slot, cx, cy, start, sw, radius, length = line
    half = (RIBBON if slot < 6 else c["params"][3]) / 2
    inner, outer = radius - half, radius + half
    phi = math.radians(start) + np.arange(51) * (length / radius / STEPS * sw)
    v = np.zeros((102, 3))
    v[0::2, 0] = cx + np.cos(phi) * inner
    v[0::2, 1] = cy + np.sin(phi) * inner
    v[1::2, 0] = cx + np.cos(phi) * outer
    v[1::2, 1] = cy + np.sin(phi) * outer
    if c["kind"] != 0:
        b, sign = bumper_line(c)
        yb = sign * c["length"] * 0.5 - cy
        if abs(inner) < abs(yb):
            inner = yb
        if abs(yb) > abs(outer):
            outer = yb
        dIn = math.sqrt(abs(inner * inner - yb * yb))
        dOut = math.sqrt(abs(outer * outer - yb * yb))
        xIn, xOut = (cx - dIn, cx - dOut) if cx > 0 else (cx + dIn, cx + dOut)
        beside = np.abs(v[:, 1]) < b
        odd = (np.arange(102) % 2) == 1
        v[beside, 1] = sign * b
        v[beside & odd, 0] = xOut
        v[beside & ~odd, 0] = xIn
    return finish(c, v)


def line_vertices(c, line):
    slot, x, y0 = line
    step = LINE / STEPS
    if (c["gear"] != 0) != (c["view"] == 1 and c["kind"] == 1):
        step = -step
    half = (RIBBON if slot < 6 else c["params"][3]) / 2
    y = y0 + np.arange(51) * step
    v = np.zeros((102, 3))
    v[0::2, 0], v[1::2, 0] = x + half, x - half
    v[0::2, 1] = v[1::2, 1] = y
    if c["kind"] != 0:
        b, sign = bumper_line(c)
        v[np.abs(v[:, 1]) < b, 1] = sign * b
    return finish(c, v)


def frame_lines(c):
    """{slot: vertices} of the lines a frame draws."""
    base = 2 * c["kind"]
    a = max(-32.0, min(32.0, c["angle"]))
    out = {}
    if a == 0:
        for line in straight_lines(c["width"], c["params"], c["gear"], c["style"]):
            out[line[0] + base] = line_vertices(c, line)
    else:
        for line in turn_lines(c["width"], c["length"], c["params"], abs(a), c["gear"], c["kind"] == 1, c["style"], a > 0):
            out[line[0] + base] = arc_vertices(c, line)
    return out


if __name__ == "__main__":
    c = json.loads(sys.argv[1])
    for slot, v in sorted(frame_lines(c).items()):
        print(slot, " ".join("%.9g" % x for x in v.reshape(-1)))
