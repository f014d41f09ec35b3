#!/usr/bin/python3
"""Compares the camera poses of params.bin (printed by read_params.py) with
the synthetic cameras of truth.txt: check_cloth_params.py PARAMS_LINES TRUTH SCALE.
Prints each camera's position error (cm) and orientation error (degrees);
exits 1 when a position is off by 4 cm or more or an orientation by 2.5
degrees or more (the squares' acute outer corners are detected a few pixels
inside their tips, which the solve carries into the right camera's pose)."""
import sys

import cv2
import numpy as np

values = {}
for line in open(sys.argv[1]):
    name, idx, val = line.split()
    values.setdefault(name, {})[int(idx)] = float(val)
truth = [list(map(float, l.split())) for l in open(sys.argv[2]) if l.strip()]
scale = float(sys.argv[3])
ok = True
for cam in range(4):
    r = np.array([values["R%d" % cam][i] for i in range(3)])
    t = np.array([values["T%d" % cam][i] for i in range(3)])
    R, _ = cv2.Rodrigues(r)
    centre = -R.T @ t
    want_centre = np.array(truth[cam][24:27])
    want_r = np.array(truth[cam][27:30])
    Rw, _ = cv2.Rodrigues(want_r)
    e, _ = cv2.Rodrigues(R.T @ Rw)
    cm = np.linalg.norm(centre - want_centre) * scale
    deg = np.linalg.norm(e) * 180 / np.pi
    print("camera %d: position %.2f cm, orientation %.3f deg" % (cam, cm, deg))
    if not (cm < 4.0 and deg < 2.5):
        ok = False
sys.exit(0 if ok else 1)
