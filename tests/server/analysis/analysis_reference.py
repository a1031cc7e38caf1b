#!/usr/bin/python3
"""Expected results of the beam-analysis IDevices for synthetic profiles.

Reuses the numpy fits of tests/kel_math/fit_reference.py and restates only
what the IDevices add: strip order, sums, centring, the ion chamber's
current window and the Gaussian fit's halves and options.

Output in the format of fit_reference.py (CASE, SAMPLES, EXPECT blocks).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "kel_math"))
from fit_reference import emit, gauss, ref_least_squares, ref_moments, ref_residual, \
    ref_three_point  # noqa: E402

FAILED = -10000.0


def bpm_case(name, x, y):
    expect = {"sx": float(np.sum(x)), "sy": float(np.sum(y))}
    fx = ref_three_point(np.array(x), 1e-15, 0.5)
    fy = ref_three_point(np.array(y), 1e-15, 0.5) if fx["code"] == 0 else {"code": -1}
    if fx["code"] == 0 and fy["code"] == 0:
        expect.update(xpos=fx["mean"] - 7.5, ypos=fy["mean"] - 7.5, width=fx["sd"],
                      height=fy["sd"])
    else:
        expect.update(xpos=FAILED, ypos=FAILED, width=FAILED, height=FAILED)
    # The sample carries y first, then x.
    emit(name, "bpm", {}, list(y) + list(x), expect)


def window_sum(strips, mean, sd):
    def bound(v):
        r = math.ceil(v) if v > 0 else math.floor(v)
        return min(max(int(r), 0), 127)
    lo, hi = bound(mean - 3 * sd), bound(mean + 3 * sd)
    return lo, hi, float(np.sum(strips[lo:hi + 1])) if lo <= hi else 0.0


def chamber_case(name, x, y, hcc):
    fx = ref_moments(x, fraction=0.15)
    fy = ref_moments(y, fraction=0.15)
    xlo, xhi, xsum = window_sum(x, fx["mean"], fx["sd"])
    ylo, yhi, ysum = window_sum(y, fy["mean"], fy["sd"])
    expect = {"xpos": fx["mean"] - 64.5, "ypos": fy["mean"] - 64.5, "width": fx["sd"],
              "height": fy["sd"], "xlo": xlo, "xhi": xhi, "ylo": ylo, "yhi": yhi,
              "xcurrent": xsum, "ycurrent": ysum, "beam": hcc}
    tail = [7.0, 8.0, 9.0]
    emit(name, "ionchamber", {"hcc": hcc}, list(x) + tail + list(y) + tail, expect)


def gaussian_case(name, profile, peaks, threshold, channels, weighting):
    fraction = threshold / 100.0
    half_width = int(math.floor(channels + 0.5))
    power = int(math.floor(weighting + 0.5))
    expect = {}
    for p in range(peaks):
        part = profile.copy()
        if peaks == 2:
            if p == 0:
                part[64:] = 0
            else:
                part[:64] = 0
        fit = ref_least_squares(part, fraction, half_width, 1e-15, 1e-14, power, False)
        key = "" if p == 0 else "_2"
        if fit["code"] == 0:
            quality = ref_residual(part, fit, 1)["quality"]
            expect.update({"position" + key: fit["mean"], "sigma" + key: fit["sd"],
                           "amplitude" + key: fit["peak"], "confidence" + key: quality})
        else:
            for k in ("position", "sigma", "amplitude", "confidence"):
                expect[k + key] = FAILED
    sample = list(profile) + [0.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5][:7]
    emit(name, "gaussianfit", {"peaks": peaks, "threshold": threshold, "channels": channels,
                               "weighting": weighting}, sample, expect)


def main():
    bpm_case("bpm_beam", gauss(16, [(2e-9, 8.4, 2.1)]), gauss(16, [(1e-9, 6.2, 1.7)]))
    bpm_case("bpm_nanoamperes", np.full(16, 2.5e-8 / 16), gauss(16, [(1e-9, 7.0, 2.0)]))
    bpm_case("bpm_flat", np.full(16, 1e-9), np.full(16, 1e-9))

    chamber_case("chamber_centred_and_edge", gauss(128, [(1000.0, 64.5, 2.0)]),
                 gauss(128, [(800.0, 1.0, 1.0)]), 5e-9)
    chamber_case("chamber_off_centre", gauss(128, [(1000.0, 40.3, 5.5)]),
                 gauss(128, [(600.0, 90.8, 3.2)]), 2e-8)

    one = gauss(128, [(1000.0, 52.3, 4.0)])
    two = gauss(128, [(900.0, 31.6, 3.5), (700.0, 95.2, 4.5)])
    gaussian_case("gauss_one_peak", one, 1, 10.0, 20.0, 1.0)
    gaussian_case("gauss_two_peaks", two, 2, 10.0, 20.0, 1.0)
    # Noise and a pedestal make the threshold, the window and the weights matter.
    noisy = gauss(128, [(1000.0, 52.3, 4.0)], offset=30.0, noise=15.0, seed=3)
    gaussian_case("gauss_rounded_options", noisy, 1, 20.0, 4.5, 1.49)
    gaussian_case("gauss_plain_options", noisy, 1, 10.0, 20.0, 1.0)


if __name__ == "__main__":
    main()
