#!/usr/bin/python3
"""Independent reference for the pad-detector moments.

Lays two-dimensional Gaussian beams of known centre, widths and tilt over the
pads (layout as printed in the detector's channel map below), and computes
the expected moments with numpy: centroid by numpy.average, principal widths
and axis from numpy.linalg.eigh of the weighted covariance.

Output format as fit_reference.py; the samples are the 128 channel values.
"""
import math
import sys

import numpy as np

GRID = """
.  .  .  49 43 37 27  28  29  .   .   .
.  .  54 48 42 36 23  24  25  26  .   .
.  58 53 47 41 35 18  19  20  21  22  .
61 57 52 46 40 34 12  13  14  15  16  17
60 56 51 45 39 33 6   7   8   9   10  11
59 55 50 44 38 32 0   1   2   3   4   5
69 68 67 66 65 64 96  102 108 114 119 123
75 74 73 72 71 70 97  103 109 115 120 124
81 80 79 78 77 76 98  104 110 116 121 125
.  86 85 84 83 82 99  105 111 117 122 .
.  .  90 89 88 87 100 106 112 118 .   .
.  .  .  93 92 91 101 107 113 .   .   .
"""
PADS = [(int(tok), i, j)
        for i, line in enumerate(GRID.strip().splitlines())
        for j, tok in enumerate(line.split()) if tok != "."]


def beam(cx, cy, major, minor, axis_deg, height=100.0, offset=0.0):
    """Channel values of a beam; channels without a pad carry a large decoy."""
    th = math.radians(axis_deg)
    u = np.array([math.cos(th), math.sin(th)])  # x right, y down
    v = np.array([-u[1], u[0]])
    values = np.full(128, 1e6)
    for ch, i, j in PADS:
        d = np.array([j + 0.5 - cx, i + 0.5 - cy])
        values[ch] = offset + height * math.exp(-0.5 * ((d @ u / major) ** 2 + (d @ v / minor) ** 2))
    return values


def moments(values, threshold):
    w = np.zeros((12, 12))
    for ch, i, j in PADS:
        w[i, j] = values[ch] if values[ch] >= threshold else 0.0
    rows, cols = np.mgrid[0:12, 0:12]
    x, y = cols + 0.5, rows + 0.5
    total = w.sum()
    cx, cy = np.average(x, weights=w), np.average(y, weights=w)
    cov = np.array([[np.average((x - cx) ** 2, weights=w), np.average((x - cx) * (y - cy), weights=w)],
                    [np.average((x - cx) * (y - cy), weights=w), np.average((y - cy) ** 2, weights=w)]])
    evals, evecs = np.linalg.eigh(cov)
    axis = math.atan2(evecs[1, 1], evecs[0, 1])
    axis = (axis + math.pi / 2) % math.pi - math.pi / 2  # into [-pi/2, pi/2)
    return {"sum": total, "max": w.max(), "cx": cx, "cy": cy,
            "major": max(0.25, math.sqrt(evals[1])), "minor": max(0.25, math.sqrt(max(evals[0], 0))),
            "rmsX": math.sqrt(cov[0, 0]), "rmsY": math.sqrt(cov[1, 1]), "axis": axis}


def main():
    cases = [  # name, beam, threshold, turns of pi between the major axis and the reported angle
        ("round_centre", beam(6.0, 6.0, 1.5, 1.5, 0), 0.0, None),
        ("tilt_30", beam(6.3, 5.4, 2.0, 1.0, 30), 0.0, 0),
        ("tilt_minus_30", beam(5.2, 6.6, 2.2, 1.1, -30), 0.0, 0),
        ("tilt_60", beam(6.1, 5.9, 2.0, 1.0, 60), 0.0, -1),
        ("tilt_120", beam(5.8, 6.2, 2.0, 1.2, 120), 0.0, 1),
        ("off_centre_with_threshold", beam(3.7, 4.2, 1.4, 0.9, 15, height=80, offset=3), 5.0, 0),
        ("wide_clipped_by_corners", beam(7.5, 7.0, 3.5, 2.0, 45), 0.0, -1),
    ]
    for name, values, threshold, turns in cases:
        params = {"threshold": threshold}
        if turns is not None:
            params["turns"] = turns
        print("CASE", name, "pads", " ".join("%s=%r" % kv for kv in params.items()))
        print("SAMPLES", " ".join(repr(float(v)) for v in values))
        print("EXPECT", " ".join("%s=%r" % (k, float(v)) for k, v in moments(values, threshold).items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
