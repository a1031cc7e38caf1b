#!/usr/bin/python3
"""Independent reference for the kel_math profile fits.

Builds synthetic beam profiles (seeded, so every run prints the same cases)
and computes the expected fit results with numpy in double precision:
least squares through numpy.linalg.lstsq (not the normal equations the
library solves), moments with numpy.average, the three-point parabola with
numpy.polyfit. Only the selection rules (threshold, window, run) are
restated, since they decide which samples a fit may use.

Output, one block per case:
  CASE <name> <fit> <param>=<value> ...
  SAMPLES <v0> <v1> ...
  EXPECT <key>=<value> ...
"""
import math
import sys

import numpy as np

SQRT2PI = math.sqrt(2.0 * math.pi)


def gauss(n, peaks, offset=0.0, noise=0.0, seed=0):
    x = np.arange(n, dtype=float)
    y = np.full(n, float(offset))
    for height, mean, sd in peaks:
        y += height * np.exp(-((x - mean) ** 2) / (2.0 * sd * sd))
    if noise:
        y += np.random.default_rng(seed).normal(0.0, noise, n)
    return y


def first_max(y):
    """Largest positive sample, first of equals (None when none is positive)."""
    best, idx = 0.0, None
    for i, v in enumerate(y):
        if v > best:
            best, idx = v, i
    return best, idx


def normal_pdf(x, mean, sd):
    return math.exp(-((x - mean) ** 2) / (2 * sd * sd)) / (SQRT2PI * sd)


def shifted_window(c, h, n):
    if 2 * h + 1 >= n:
        return 0, n - 1
    if c - h < 0:
        return 0, 2 * h
    if c + h > n - 1:
        return n - 1 - 2 * h, n - 1
    return c - h, c + h


def run_around(y, p, first, last, threshold):
    s = p
    while s - 1 >= first and y[s - 1] >= threshold:
        s -= 1
    e = p
    while e + 1 <= last and y[e + 1] >= threshold:
        e += 1
    return s, e


def ref_moments(y, fraction=None, half_width=None):
    n = len(y)
    mx, p = first_max(y)
    if fraction is not None:
        w = np.where(y > fraction * mx, y, 0.0)
        lo, hi = 0, n - 1
    else:
        lo, hi = shifted_window(p, half_width, n)
        w = y.copy()
    idx = np.arange(lo, hi + 1, dtype=float)
    ww = w[lo:hi + 1]
    if ww.sum() <= 0:
        return {"code": -4}
    mean = np.average(idx, weights=ww)
    var = np.average((idx - mean) ** 2, weights=ww)
    sd = math.sqrt(var)
    return {
        "code": 0, "mean": mean, "sd": sd,
        "skewness": np.average((idx - mean) ** 3, weights=ww) / sd ** 3,
        "kurtosis": np.average((idx - mean) ** 4, weights=ww) / var ** 2,
        "amplitude": mx / normal_pdf(p, mean, sd),
    }


def ref_three_point(y, min_peak, edge_fraction):
    n = len(y)
    mx = max(0.0, float(np.max(y)))
    p = int(np.argmax(y)) if mx > 0 else 0
    if min_peak > mx:
        return {"code": -2}
    if p < 1 or p >= n - 1:
        return {"code": -3}
    yn = np.where(y / mx <= 0, 1e-20, y / mx)
    lo, hi = p - 1, p + 1
    while yn[lo] > edge_fraction and yn[hi] > edge_fraction:
        if yn[hi] < yn[lo] and lo > 0:
            lo -= 1
        elif hi == n - 1:
            break
        else:
            hi += 1
    a, b, _ = np.polyfit([lo, p, hi], np.log([yn[lo], 1.0, yn[hi]]), 2)
    mean = -b / (2 * a)
    sd = math.sqrt(-1 / (2 * a))
    return {"code": 0, "mean": mean, "sd": sd, "amplitude": mx / normal_pdf(p, mean, sd),
            "lo": lo, "hi": hi}


def ref_least_squares(y, fraction, half_width, min_peak, min_sum, power, subtract_background,
                      floor_log=True):
    y = y.copy()
    n = len(y)
    background = 0.0
    if subtract_background and n > 3 and half_width <= n // 2:
        _, p0 = first_max(y)
        c = (n // 2 + p0) % n
        lo, hi = shifted_window(c, half_width, n)
        background = float(np.mean(y[lo:hi + 1]))
    y -= background
    mx, p = first_max(y)
    if min_peak > mx:
        return {"code": -2}
    if p is None or p < 1 or p >= n - 1:
        return {"code": -3}
    if min_sum > y.sum():
        return {"code": -4}
    first, last = max(p - half_width, 0), min(p + half_width, n - 1)
    s, e = run_around(y, p, first, last, fraction * mx)
    if e - s + 1 < 3:
        return {"code": -5}
    yy = y[s:e + 1]
    x = np.arange(e - s + 1, dtype=float)
    if floor_log:
        w = np.where(yy > 0, (yy / mx) ** power, 0.0)
        ly = np.log(np.where(yy > 0, yy, 1e-20))
    else:
        w = np.ones_like(yy)
        ly = np.log(yy)
    sw = np.sqrt(w)
    design = np.stack([np.ones_like(x), x, x * x], axis=1) * sw[:, None]
    c0, c1, c2 = np.linalg.lstsq(design, ly * sw, rcond=None)[0]
    if c2 >= 0:
        return {"code": -8}
    sd = math.sqrt(-1 / (2 * c2))
    peak = math.exp(c0 - c1 * c1 / (4 * c2))
    return {"code": 0, "mean": s - c1 / (2 * c2), "sd": sd, "peak": peak,
            "amplitude": SQRT2PI * peak * sd, "background": background, "first": s, "last": e,
            "sum": float(y.sum())}


def ref_residual(y, fit, half_width):
    """Residual of a fitted curve over the shifted window around the peak."""
    n = len(y)
    mx, p = first_max(y)
    lo, hi = shifted_window(p, half_width, n)
    x = np.arange(lo, hi + 1, dtype=float)
    curve = fit["peak"] * np.exp(-((x - fit["mean"]) ** 2) / (2 * fit["sd"] ** 2))
    r = math.sqrt(float(np.sum(((y[lo:hi + 1] - curve) / mx) ** 2)))
    return {"residual": r, "quality": max(0.0, (1 - r) * 100)}


def ref_significance(y, mean, sd, k):
    n = len(y)
    lo, hi = math.ceil(mean - k * sd), math.floor(mean + k * sd)
    inside = [y[i] for i in range(n) if lo <= i <= hi]
    outside = np.array([y[i] for i in range(n) if not lo <= i <= hi])
    noise = float(np.std(outside, ddof=1))
    return {"lo": lo, "hi": hi, "noiseSd": noise,
            "significance": sum(inside) / (math.sqrt(len(inside)) * noise)}


def emit(name, fit, params, y, expect):
    print("CASE", name, fit, " ".join("%s=%r" % kv for kv in params.items()))
    print("SAMPLES", " ".join(repr(float(v)) for v in y))
    print("EXPECT", " ".join("%s=%r" % (k, float(v)) for k, v in expect.items()))


def main():
    # 128-sample profiles of the least-squares and moment fits.
    profiles = {
        "clean": gauss(128, [(1000, 63.3, 6.0)]),
        "narrow": gauss(128, [(500, 40.7, 1.6)]),
        "noisy": gauss(128, [(1000, 71.8, 5.0)], noise=10.0, seed=7),
        "offset": gauss(128, [(800, 50.25, 7.0)], offset=60.0),
        "offset_noisy": gauss(128, [(800, 80.6, 4.5)], offset=40.0, noise=8.0, seed=11),
        "two_peaks": gauss(128, [(1000, 38.4, 4.0), (600, 92.1, 5.0)]),
        "near_low_edge": gauss(128, [(900, 1.4, 3.0)]),
        "near_high_edge": gauss(128, [(900, 125.8, 2.5)]),
    }
    lsq = [  # name, profile, fraction, halfWidth, minPeak, minSum, power, background
        ("lsq_clean", "clean", 0.1, 1024, 0, 0, 0, False),
        ("lsq_clean_weighted", "clean", 0.02, 20, 0, 0, 2, False),
        ("lsq_narrow", "narrow", 0.05, 1024, 0, 0, 1, False),
        ("lsq_noisy", "noisy", 0.2, 1024, 0, 0, 0, False),
        ("lsq_noisy_weighted", "noisy", 0.05, 30, 0, 0, 2, False),
        ("lsq_offset_subtracted", "offset", 0.1, 10, 0, 0, 0, True),
        ("lsq_offset_kept", "offset", 0.3, 1024, 0, 0, 1, False),
        ("lsq_offset_noisy", "offset_noisy", 0.15, 10, 0, 0, 1, True),
        ("lsq_two_peaks", "two_peaks", 0.1, 1024, 0, 0, 0, False),
        ("lsq_near_low_edge", "near_low_edge", 0.05, 1024, 0, 0, 0, False),
        ("lsq_near_high_edge", "near_high_edge", 0.05, 1024, 0, 0, 0, False),
        ("lsq_min_peak", "clean", 0.1, 1024, 2000, 0, 0, False),
        ("lsq_min_sum", "clean", 0.1, 1024, 0, 1e6, 0, False),
        ("lsq_short_run", "narrow", 0.9, 1024, 0, 0, 0, False),
    ]
    for name, prof, frac, hw, min_peak, min_sum, power, bg in lsq:
        y = profiles[prof]
        r = ref_least_squares(y, frac, hw, min_peak, min_sum, power, bg)
        if r["code"] == 0:
            adjusted = y - r["background"]
            q = ref_residual(adjusted, r, 8)
            r.update(q)
        emit(name, "lsq", {"fraction": frac, "halfWidth": hw, "minPeak": min_peak,
                           "minSum": min_sum, "power": power, "background": int(bg),
                           "residualHalfWidth": 8}, y, r)

    # Tabulated parabola fit: the same solution as unweighted least squares.
    for name, prof, frac in [("table_clean", "clean", 0.1), ("table_noisy", "noisy", 0.25),
                             ("table_two_peaks", "two_peaks", 0.2)]:
        y = profiles[prof]
        r = ref_least_squares(y, frac, 1024, 0, 0, 0, False, floor_log=False)
        emit(name, "table", {"fraction": frac, "halfWidth": 1024}, y, r)

    moments = [  # name, profile, fraction or None, halfWidth or None
        ("moments_clean", "clean", 0.15, None),
        ("moments_noisy", "noisy", 0.15, None),
        ("moments_two_peaks", "two_peaks", 0.15, None),
        ("moments_offset", "offset", 0.5, None),
        ("moments_window", "clean", None, 12),
        ("moments_window_edge", "near_high_edge", None, 6),
    ]
    for name, prof, frac, hw in moments:
        y = profiles[prof]
        r = ref_moments(y, frac, hw)
        params = {"fraction": frac} if frac is not None else {"halfWidth": hw}
        emit(name, "moments", params, y, r)

    # 16-sample profiles of the beam position monitor's three-point fit.
    three = [  # name, samples, minPeak, edgeFraction
        ("three_clean", gauss(16, [(100, 7.4, 1.5)]), 1e-15, 0.5),
        ("three_clean_tight", gauss(16, [(100, 7.4, 1.5)]), 0.0, 0.98),
        ("three_wide", gauss(16, [(100, 8.2, 3.5)]), 1e-15, 0.5),
        ("three_noisy", gauss(16, [(100, 6.6, 2.0)], noise=2.0, seed=3), 1e-15, 0.5),
        ("three_offset", gauss(16, [(100, 9.3, 1.8)], offset=15.0), 1e-15, 0.5),
        ("three_near_edge", gauss(16, [(100, 1.2, 1.0)]), 1e-15, 0.5),
        ("three_peak_first", gauss(16, [(100, 0.2, 1.5)]), 1e-15, 0.5),
        ("three_peak_last", gauss(16, [(100, 15.1, 1.5)]), 1e-15, 0.5),
        ("three_two_peaks", gauss(16, [(100, 4.3, 1.2), (70, 11.6, 1.2)]), 1e-15, 0.5),
        ("three_min_peak", gauss(16, [(100, 7.4, 1.5)]), 200.0, 0.5),
    ]
    for name, y, min_peak, ef in three:
        emit(name, "three", {"minPeak": min_peak, "edgeFraction": ef}, y,
             ref_three_point(y, min_peak, ef))

    # Peak significance of a noisy peak over a flat background.
    y = gauss(128, [(60, 64.0, 3.0)], offset=5.0, noise=2.0, seed=5)
    emit("significance_noisy", "significance", {"mean": 64.2, "sd": 3.1, "k": 3}, y,
         ref_significance(y, 64.2, 3.1, 3))
    return 0


if __name__ == "__main__":
    sys.exit(main())
