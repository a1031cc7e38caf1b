"""Sample streams for the R88X implant IDevice and the results they must give,
computed here with numpy in single precision.

Prints one case after another, one command a line:
  CASE name
  PROP name value            a device property (before the IDevice is made)
  WRITE wire value           a client write (int, float or 0/1 by the wire name)
  CLOCK ms                   the wall clock, in ms after the IDevice was made
  SAMPLE ns w0 ... wN        a sample: 32-bit words in hex, stamped ns
  EXPECT wire n v1 ... vn    what the wire's channel holds now
  COUNT wire n               values the wire published since the case began
Elements 32, 33 and 41 of a sample carry integers bit for bit (struct.pack).
"""
import math
import struct
import sys

import numpy as np

f32 = np.float32
F = np.float32
CUPS = np.array([
    (-175, -175), (0, -175), (175, -175), (-100, -100), (0, -100), (100, -100),
    (-50, -50), (0, -50), (50, -50), (-175, 0), (-100, 0), (-50, 0), (0, 0), (50, 0),
    (100, 0), (175, 0), (-50, 50), (0, 50), (50, 50), (-100, 100), (0, 100), (100, 100),
    (-175, 175), (0, 175), (175, 175)], dtype=np.float32)
IONS = 1.5978329390763776e17
out = []


def emit(*words):
    out.append(" ".join(str(w) for w in words))


def fmt(v):
    return "%.9g" % float(v)


def word_of_float(x):
    return struct.unpack("<I", struct.pack("<f", float(x)))[0]


def word_of_int(i):
    return struct.unpack("<I", struct.pack("<i", int(i)))[0]


class Reference:
    """What the IDevice does, computed independently of its code."""

    def __init__(self, props):
        self.p = props
        self.xcup = int(props.get("xCup", 0))
        self.ycup = int(props.get("yCup", 0))
        self.method = {"TIME": 1, "EXP": 2}.get(props.get("doseAveragingMethod", "NONE"), 0)
        self.gain = np.array([float(props.get("gain%d" % (i + 1), 0.0)) for i in range(25)], F)
        self.inner_cup = int(props.get("dumpInnerCup", 0))
        self.outer_cup = int(props.get("dumpOuterCup", 0))
        self.normal = f32(int(props.get("normalScalar", 0)))
        self.corr_in = np.array([float(props.get("correctionInner%d" % (j + 1), 0)) for j in range(30)], F)
        self.corr_out = np.array([float(props.get("correctionOuter%d" % (j + 1), 0)) for j in range(30)], F)
        self.scale_in = np.array([float(props.get("scaleInner%d" % (j + 1), 0)) for j in range(30)], F)
        self.scale_out = np.array([float(props.get("scaleOuter%d" % (j + 1), 0)) for j in range(30)], F)
        self.s = dict(target=f32(0), cups=0xffff, radius=f32(10000), threshold=f32(0),
                      avgtime=f32(0), useoff=True, scalex=f32(1e8), scaley=f32(1e8),
                      imagecup=13, nimage=1000, lam=f32(1), wfull=f32(5), whalf=f32(20),
                      direction=0, mag=1, aperture=f32(1), encoff=0, E=0)
        self.mode = 0
        self.saved = 0
        self.countdown = 0
        self.offset = np.zeros(32, F)
        self.offsum = np.zeros(32, F)
        self.t = 0
        self.tprev = 0
        self.cur = np.zeros(32, F)
        self.enc = 0
        self.avgsum = np.zeros(25, F)
        self.avgcount = 0
        self.ready = False
        self.avg = np.zeros(25, F)
        self.dose = np.zeros(25, F)
        self.implant = False
        self.first = False
        self.itime = f32(0)
        self.clock = 0
        self.timer_start = 0
        self.pub = {}
        self.wx = [f32(10), f32(-10)]
        self.wy = [f32(10), f32(-10)]
        self.image_tag = 0
        self.dump_tag = 0
        self.reset_image()
        self.reset_dump()

    def publish(self, wire, value):
        self.pub.setdefault(wire, []).append(value)

    # --- actions ---
    def action(self, a):
        m = self.mode
        new = m
        if a == 1 and m != 4:
            self.offset[:] = 0
            self.offsum[:] = 0
            self.countdown = 40
            self.saved = m
            new = 1
        elif a == 2 and m != 4:
            self.reset_image()
            new = 2
        elif a == 3:
            new = 4
        elif a == 4 and m != 4:
            self.dose[:] = 0
            self.itime = f32(0)
            self.implant = True
            self.first = True
            new = 4
        elif a == 5:
            self.implant = True
            self.first = True
            new = 4
        elif a == 6:
            self.implant = False
            new = 4
        elif a == 7 and m != 4:
            self.reset_dump()
            new = 5
        elif a in (1, 2, 4, 7):
            new = 4
        self.publish("digital_in_implant_in_progress", int(self.implant))
        return new

    def write_action(self, a):
        self.mode = self.action(a)
        self.publish("int_in_mode", self.mode)
        self.publish("int_out_action", self.mode)

    # --- samples ---
    def sample(self, ns, elements):
        self.t = ns
        self.cur = (elements[:32] - self.offset).astype(F)
        if self.mode == 1:
            self.offsum = (self.offsum + self.cur).astype(F)
            self.countdown -= 1
            if self.countdown < 1:
                self.offset = (self.offsum.astype(np.float64) / 40.0).astype(F)
                self.mode = self.saved
        elif self.mode == 2:
            if self.dose_cups():
                self.image()
        elif self.mode == 4:
            self.dose_cups()
        elif self.mode == 5:
            self.dump()

    def dose_cups(self):
        s = self.s
        if not (0 <= self.xcup < 32 and 0 <= self.ycup < 32):
            return False
        if self.implant and not self.first:
            dt = self.t - self.tprev
            if dt < 0:
                dt += 1000000000
            if dt == 0:
                return False
        if self.implant:
            self.tprev = self.t
            self.first = False
        x = self.cur[self.xcup] * s["scalex"]
        y = self.cur[self.ycup] * s["scaley"]
        r2 = s["radius"] * s["radius"]
        c = self.cur[:25] * self.gain
        dist = (y - CUPS[:, 1]) ** 2 + (x - CUPS[:, 0]) ** 2
        inside = (dist < r2) | (r2 <= 0)
        c = np.where(inside & (c > s["threshold"]), c, f32(0)).astype(F)
        self.cur[:25] = c
        if self.method == 1:
            self.avgsum = (self.avgsum + c).astype(F)
            self.avgcount += 1
            if f32(self.clock - self.timer_start) > s["avgtime"] * f32(1000):
                self.avg = (self.avgsum / f32(self.avgcount)).astype(F)
                self.avgsum[:] = 0
                self.avgcount = 0
                self.ready = True
                self.timer_start = self.clock
        elif self.method == 2:
            a = min(max(s["avgtime"] * f32(0.01), f32(0)), f32(1))
            self.avg = ((f32(1) - a) * self.avgsum + a * c).astype(F)
            self.avgsum = self.avg.copy()
            self.ready = True
        else:
            self.avg = c.copy()
            self.ready = True
        if self.implant:
            k = IONS / np.float64(s["aperture"])
            self.dose = (self.dose.astype(np.float64) + c.astype(np.float64) * k).astype(F)
        if self.ready:
            self.statistics()
        return True

    def statistics(self):
        s = self.s
        sel = np.array([(s["cups"] >> i) & 1 for i in range(25)], bool)
        n = int(sel.sum())
        total_current = np.sum(self.avg, dtype=F)
        total_dose = np.sum(self.dose, dtype=F) / f32(25)
        sel_current = np.sum(self.avg[sel], dtype=F)
        sel_dose = np.sum(self.dose[sel], dtype=F) / f32(n) if n else f32(0)
        if n:
            mins = (self.avg[sel].min(), self.avg[sel].max(), self.dose[sel].min(), self.dose[sel].max())
        else:
            mins = (f32(0),) * 4
        average = sel_current / f32(n) if n else f32(0)
        uniformity = (mins[3] - mins[2]) * f32(50) / sel_dose if sel_dose != 0 else f32(0)
        density = average / s["aperture"]
        rate = f32(0)
        if self.implant:
            self.itime = f32(np.float64(self.itime) + 0.0256)
            rate = sel_dose / self.itime
            if s["target"] <= sel_dose:
                self.action(6)
        for wire, v in (("analog_in_total_current", total_current),
                        ("analog_in_selected_current", sel_current),
                        ("analog_in_average_current", average),
                        ("analog_in_minimum_current", mins[0]),
                        ("analog_in_maximum_current", mins[1]),
                        ("analog_in_total_dose", total_dose),
                        ("analog_in_selected_dose", sel_dose),
                        ("analog_in_minimum_dose", mins[2]),
                        ("analog_in_maximum_dose", mins[3]),
                        ("analog_in_uniformity", uniformity),
                        ("analog_in_beam_current_density", density),
                        ("analog_in_dose_rate", rate)):
            self.publish(wire, v)
        self.publish("variant_in_current", self.avg.copy())
        self.publish("variant_in_dose", self.dose.copy())

    # --- image ---
    def reset_image(self):
        self.sigsum = f32(0)
        self.n = 0
        self.px = self.py = 0
        self.run = [f32(10000), f32(-10000), f32(10000), f32(-10000)]
        self.sizes = [f32(0)] * 4
        self.projx = np.zeros(1024, F)
        self.projy = np.zeros(1024, F)
        self.img = np.zeros(128 * 128, F)

    @staticmethod
    def bin(v, top):
        if not (v >= 1):
            return 0
        return top if v >= top else int(v)

    def image(self):
        s = self.s
        cup = s["imagecup"]
        if not (0 <= cup < 32) or (s["useoff"] and cup >= 25):
            return
        a = s["lam"] * f32(0.01)
        b = f32(1) - a
        mag = f32(s["mag"])

        def axis(window):
            span = window[1] - window[0]
            centre = (window[1] + window[0]) / f32(2)
            left = centre - span / (f32(2) * mag)
            bins = mag * f32(1024) / span
            return span, left, bins

        spanx, leftx, binsx = axis(self.wx)
        spany, lefty, binsy = axis(self.wy)
        ox = CUPS[cup][0] / s["scalex"] if s["useoff"] else f32(0)
        oy = CUPS[cup][1] / s["scaley"] if s["useoff"] else f32(0)
        xs, ys, sig = self.cur[self.xcup], self.cur[self.ycup], self.cur[cup]
        self.sigsum = self.sigsum + sig
        self.n += 1
        self.run = [min(self.run[0], xs), max(self.run[1], xs), min(self.run[2], ys), max(self.run[3], ys)]
        posx = xs + ox - leftx
        posy = ys + oy - lefty
        ix = self.bin(posx * binsx, 1023)
        iy = self.bin(posy * binsy, 1023)
        px, py = self.px, self.py
        passes = {0: True, 1: ix > px, 2: iy > py, 3: ix < px, 4: iy < py,
                  5: ix > px and iy > py, 6: ix > px and iy < py,
                  7: ix < px and iy > py, 8: ix < px and iy < py}.get(s["direction"], False)
        self.px, self.py = ix, iy
        if passes:
            self.projx[1023 - ix] += sig
            self.projy[1023 - iy] += sig
            jx = self.bin(posx * mag * f32(128) / spanx, 127)
            jy = self.bin(posy * mag * f32(128) / spany, 127)
            self.img[(127 - jx) + (127 - jy) * 128] = sig
        if self.n < s["nimage"]:
            return
        fx, hx = widths(self.projx, s["wfull"], s["whalf"])
        fy, hy = widths(self.projy, s["wfull"], s["whalf"])
        fx, hx = fx * (s["scalex"] / binsx), hx * (s["scalex"] / binsx)
        fy, hy = fy * (s["scaley"] / binsy), hy * (s["scaley"] / binsy)
        self.wx = [self.run[0], self.run[1]]
        self.wy = [self.run[2], self.run[3]]
        sizes = [a * new + b * old for new, old in zip((fx, fy, hx, hy), self.sizes)]
        div = f32(self.n) * s["aperture"]
        density = self.sigsum / div if div != 0 else f32(0)
        current = density * f32(3.14159) * sizes[0] * sizes[0] * sizes[1] * sizes[1]
        for wire, v in (("analog_in_image_current", current),
                        ("analog_in_image_current_density", density),
                        ("analog_in_image_full_size_x", sizes[0]),
                        ("analog_in_image_full_size_y", sizes[1]),
                        ("analog_in_image_half_size_x", sizes[2]),
                        ("analog_in_image_half_size_y", sizes[3])):
            self.publish(wire, v)
        self.publish("variant_in_image_projection_x", self.projx.copy())
        self.publish("variant_in_image_projection_y", self.projy.copy())
        self.publish("variant_in_image_data", self.img.copy())
        self.image_tag += 1
        self.publish("int_in_image_tag", self.image_tag)
        self.reset_image()

    # --- dump ---
    def reset_dump(self):
        self.h = self.si = self.M = self.T = 0
        self.sums = [f32(0)] * 4  # inner, outer, H2, HP
        self.present = np.zeros((2000, 30), bool)
        self.inenc = np.zeros((2000, 30), F)
        self.outenc = np.zeros((2000, 30), F)
        self.indata = np.zeros((2000, 30), F)
        self.outdata = np.zeros((2000, 30), F)
        self.finished = -1

    def dump(self):
        E = self.s["E"]
        if E <= 0 or not (0 <= self.inner_cup < 32 and 0 <= self.outer_cup < 32):
            return
        d = self.enc - self.s["encoff"]
        if d < 0:
            d += 30 * E
        hole = 30 if d < 0 else d // E
        if self.finished >= 0:
            if hole == self.finished:
                return
            self.finished = -1
        if hole > self.h:
            self.M = max(self.M, self.si)
            self.h, self.si = hole, 0
        elif hole < self.h:
            self.h = 30
        if self.h < 30 and self.si < 2000:
            h, i = self.h, self.si
            inner, outer = self.cur[self.inner_cup], self.cur[self.outer_cup]
            self.present[i, h] = True
            self.T += 1
            self.inenc[i, h] += f32(d)
            self.indata[i, h] += inner
            self.outdata[i, h] += outer
            share = outer / self.corr_out[h]
            self.sums[0] = self.sums[0] + inner / self.corr_in[h]
            self.sums[1] = self.sums[1] + share
            self.sums[2 if h < 15 else 3] = self.sums[2 if h < 15 else 3] + share
            self.si += 1
        if self.h > 28:
            own = self.h == hole
            self.complete(E)
            self.reset_dump()
            if own:
                self.finished = hole

    def complete(self, E):
        M = self.M
        for j in range(30):
            # The present samples of a hole are a prefix of its column.
            n = int(np.argmin(self.present[:M, j])) if not self.present[:M, j].all() else M
            v = f32(E // 2) - (self.inenc[:n, j] - f32(j * E))
            self.inenc[:n, j] = self.scale_in[j] * v
            self.outenc[:n, j] = self.scale_out[j] * v
            last = (np.trunc(self.inenc[n - 1, j]), np.trunc(self.outenc[n - 1, j]),
                    self.indata[n - 1, j], self.outdata[n - 1, j]) if n else (f32(0),) * 4
            for arr, v in zip((self.inenc, self.outenc, self.indata, self.outdata), last):
                arr[n:M, j] = v
        sph = self.T / 30.0
        inner = f32(np.float64(self.normal * self.sums[0]) / sph)
        outer, h2, hp = (f32(np.float64(self.normal) * 2.0 * np.float64(x) / sph) for x in self.sums[1:])
        both = inner + outer
        for wire, v in (("analog_in_dump_inner_current", inner),
                        ("analog_in_dump_outer_current", outer),
                        ("analog_in_dump_h2_current", h2),
                        ("analog_in_dump_hp_current", hp),
                        ("analog_in_dump_hp_total_ratio", hp / both if both != 0 else f32(0)),
                        ("analog_in_dump_hp_outer_ratio", hp / self.sums[1] if self.sums[1] != 0 else f32(0))):
            self.publish(wire, v)
        for wire, arr in (("variant_in_dump_inner_encoder", self.inenc),
                          ("variant_in_dump_outer_encoder", self.outenc),
                          ("variant_in_dump_inner_data", self.indata),
                          ("variant_in_dump_outer_data", self.outdata)):
            self.publish(wire, arr.reshape(-1).copy())
        self.dump_tag += 1
        self.publish("int_in_dump_tag", self.dump_tag)


def widths(p, f, g):
    """(full, half) in bins: levels placed by linear interpolation on the
    cumulative curve C (C[0] = 0, C[i] = p[0] + ... + p[i])."""
    c = np.cumsum(p, dtype=F)
    total = c[-1]
    c[0] = 0
    levels = [f * total, g * total, (f32(1) - g) * total, (f32(1) - f) * total]
    pos = [f32(0)] * 4
    start = 0
    for l, q in enumerate(levels):
        hits = np.nonzero(c[start:] >= q)[0]
        if len(hits) == 0:
            break
        k = start + int(hits[0])
        start = k
        lower_hits = np.nonzero(c[:k] != c[k])[0]
        kl = int(lower_hits[-1]) if len(lower_hits) else 0
        span = c[k] - c[kl]
        pos[l] = f32(kl) if span == 0 else f32(kl) + (q - c[kl]) * f32(k - kl) / span
    return pos[3] - pos[0], pos[2] - pos[1]


# --- the case runner -----------------------------------------------------------------

WIRE_KEYS = {
    "analog_out_target_dose": "target", "int_out_selected_cups": "cups",
    "analog_out_dose_cup_radius": "radius", "analog_out_min_dose_current_threshold": "threshold",
    "analog_out_dosimetry_averaging_time": "avgtime", "digital_out_image_use_cup_offsets": "useoff",
    "analog_out_image_scale_x": "scalex", "analog_out_image_scale_y": "scaley",
    "int_out_beam_image_cup": "imagecup", "int_out_beam_image_samples": "nimage",
    "analog_out_beam_image_lambda": "lam", "analog_out_image_width_full": "wfull",
    "analog_out_image_width_half": "whalf", "int_out_beam_image_direction": "direction",
    "int_out_beam_image_magnification": "mag", "int_out_encoder_offset": "encoff",
    "int_out_encoder_per_hole": "E",
}


class Case:
    def __init__(self, name, props):
        emit("CASE", name)
        for k, v in props.items():
            emit("PROP", k, v)
        self.ref = Reference(props)
        self.ns = 0

    def write(self, wire, value):
        emit("WRITE", wire, value)
        r = self.ref
        if wire == "int_out_action":
            r.write_action(int(value))
        elif wire == "analog_out_aperture_area":
            if value != 0:
                r.s["aperture"] = f32(1) / f32(value)
        elif wire.startswith("int_"):
            r.s[WIRE_KEYS[wire]] = int(value)
        elif wire.startswith("digital_"):
            r.s[WIRE_KEYS[wire]] = bool(value)
        else:
            r.s[WIRE_KEYS[wire]] = f32(value)

    def clock(self, ms):
        emit("CLOCK", ms)
        self.ref.clock = ms

    def sample(self, currents, encoder=0, word_a=0, word41=0, ns=None, extra=None):
        """currents: 32 channel values; encoder, word_a, word41: integers."""
        self.ns = (self.ns + 25600000) % 1000000000 if ns is None else ns
        el = np.zeros(42, F)
        el[:32] = np.asarray(currents, F)
        if extra is not None:
            el[34:41] = extra
        words = [word_of_float(x) for x in el]
        words[32], words[33], words[41] = word_of_int(word_a), word_of_int(encoder), word_of_int(word41)
        emit("SAMPLE", self.ns, " ".join("%08x" % w for w in words))
        self.ref.enc = int(encoder)
        self.ref.sample(self.ns, el)

    def expect(self, wire):
        """The last value the reference published on the wire."""
        v = self.ref.pub[wire][-1]
        vals = np.atleast_1d(np.asarray(v)).reshape(-1)
        emit("EXPECT", wire, len(vals), " ".join(fmt(x) for x in vals))

    def expect_value(self, wire, value):
        emit("EXPECT", wire, 1, fmt(value))

    def count(self, wire):
        emit("COUNT", wire, len(self.ref.pub.get(wire, [])))


STATS = ["analog_in_total_current", "analog_in_selected_current", "analog_in_average_current",
         "analog_in_minimum_current", "analog_in_maximum_current", "analog_in_total_dose",
         "analog_in_selected_dose", "analog_in_minimum_dose", "analog_in_maximum_dose",
         "analog_in_uniformity", "analog_in_beam_current_density", "analog_in_dose_rate",
         "variant_in_current", "variant_in_dose"]


def gains(values):
    return {"gain%d" % (i + 1): repr(float(g)) for i, g in enumerate(values)}


rng = np.random.default_rng(20261212)


def cup_currents(base, noise=0.05):
    c = np.zeros(32, F)
    c[:25] = base * (1 + noise * rng.standard_normal(25))
    c[25:] = 1e-9 * rng.standard_normal(7)
    return c


# Offsets: 40 samples measured in mode 1, the 41st processed in imaging mode.
def case_offsets():
    props = {"xCup": 26, "yCup": 27}
    props.update(gains(np.linspace(0.5, 1.5, 25)))
    c = Case("offsets", props)
    c.write("int_out_action", 2)
    c.write("int_out_action", 1)
    drift = (1e-9 * np.arange(32)).astype(F)
    for _ in range(40):
        c.sample(cup_currents(3e-8) + drift)
    c.count("analog_in_total_current")
    c.expect_value("int_in_mode", 1)  # not republished when the offsets end
    c.sample(cup_currents(3e-8) + drift)
    c.count("analog_in_total_current")
    for wire in STATS:
        c.expect(wire)


def case_averaging(method):
    props = {"xCup": 26, "yCup": 27, "doseAveragingMethod": method}
    props.update(gains(np.full(25, 2.0)))
    c = Case("averaging_" + method, props)
    c.write("analog_out_dosimetry_averaging_time", 0.1 if method == "TIME" else 30)
    c.write("analog_out_min_dose_current_threshold", 1e-8)
    c.write("int_out_selected_cups", 0b1010101010101010101010101)
    c.write("int_out_action", 3)
    for i in range(20):
        c.clock(30 * (i + 1))
        c.sample(cup_currents(1e-8 * (1 + i % 3), 0.4))
        c.count("analog_in_total_current")
        if c.ref.ready:
            for wire in STATS[:5] + ["variant_in_current"]:
                c.expect(wire)


def case_implant():
    props = {"xCup": 25, "yCup": 26}
    props.update(gains(np.linspace(1.0, 1.2, 25)))
    c = Case("implant_to_target", props)
    c.write("analog_out_aperture_area", 4.0)
    c.write("analog_out_target_dose", 2.0e12)
    c.write("int_out_action", 4)
    c.expect_value("digital_in_implant_in_progress", 1)
    for i in range(200):
        c.sample(cup_currents(1e-7, 0.02))
        if not c.ref.implant:
            break
    assert not c.ref.implant and i > 10
    for wire in STATS + ["digital_in_implant_in_progress"]:
        c.expect(wire)
    # Stopped: the doses stay, the dose rate goes to 0.
    c.sample(cup_currents(1e-7, 0.02))
    for wire in STATS:
        c.expect(wire)
    # Action 4 in mode 4 does nothing; 5 resumes without clearing.
    c.write("int_out_action", 4)
    c.expect_value("digital_in_implant_in_progress", 0)
    c.write("analog_out_target_dose", 1e13)
    c.write("int_out_action", 5)
    c.expect_value("digital_in_implant_in_progress", 1)
    for _ in range(5):
        c.sample(cup_currents(1e-7, 0.02))
    for wire in STATS:
        c.expect(wire)
    c.write("int_out_action", 6)
    c.expect_value("digital_in_implant_in_progress", 0)
    c.expect_value("int_in_mode", 4)


def case_timing():
    props = {"xCup": 25, "yCup": 26}
    props.update(gains(np.ones(25)))
    c = Case("nanosecond_wrap_and_repeat", props)
    c.write("analog_out_target_dose", 1e20)
    c.write("int_out_action", 4)
    c.sample(cup_currents(1e-7), ns=999000000)
    c.sample(cup_currents(1e-7), ns=999990000)
    c.sample(cup_currents(1e-7), ns=15000)  # the counter wrapped
    c.count("analog_in_total_dose")
    c.sample(cup_currents(1e-7), ns=15000)  # the same sample again
    c.count("analog_in_total_dose")
    for wire in STATS:
        c.expect(wire)


def case_selected_none():
    props = {"xCup": 25, "yCup": 26}
    props.update(gains(np.ones(25)))
    c = Case("selected_cups_none", props)
    c.write("int_out_selected_cups", 0)
    c.write("analog_out_target_dose", 1e20)
    c.write("int_out_action", 4)
    for _ in range(3):
        c.sample(cup_currents(1e-7))
    for wire in STATS:
        c.expect(wire)


def case_target_zero():
    props = {"xCup": 25, "yCup": 26}
    props.update(gains(np.ones(25)))
    c = Case("target_zero_stops_at_once", props)
    c.write("int_out_action", 4)
    c.sample(cup_currents(1e-7))
    c.expect("digital_in_implant_in_progress")
    c.count("digital_in_implant_in_progress")
    c.sample(cup_currents(1e-7))
    c.expect("analog_in_total_dose")


# A Gaussian beam scanned over the deflection channels, imaged through cup 14.
def case_image(direction):
    props = {"xCup": 26, "yCup": 27, "gain15": 1.0}
    c = Case("gaussian_image_direction_%d" % direction, props)
    for wire, v in (("analog_out_dose_cup_radius", 0), ("int_out_beam_image_cup", 14),
                    ("analog_out_image_scale_x", 400), ("analog_out_image_scale_y", 40),
                    ("int_out_beam_image_samples", 600), ("analog_out_beam_image_lambda", 50),
                    ("analog_out_image_width_full", 0.05), ("analog_out_image_width_half", 0.2),
                    ("int_out_beam_image_direction", direction), ("analog_out_aperture_area", 2)):
        c.write(wire, v)
    c.write("int_out_action", 2)
    sx, sy = 1.5, 2.5
    for image in range(2):
        for i in range(600):
            # Triangle sweep in x, slow ramp in y.
            t = i % 40
            x = -6 + 0.3 * (t if t < 20 else 40 - t) + 0.01 * image
            y = -7 + 14.0 * i / 600
            cur = np.zeros(32, F)
            cur[26], cur[27] = x, y
            cur[14] = 1e-6 * math.exp(-0.5 * ((x + 2) / sx) ** 2 - 0.5 * ((y - 1) / sy) ** 2)
            c.sample(cur)
        c.count("int_in_image_tag")
        for wire in ("analog_in_image_current", "analog_in_image_current_density",
                     "analog_in_image_full_size_x", "analog_in_image_full_size_y",
                     "analog_in_image_half_size_x", "analog_in_image_half_size_y",
                     "variant_in_image_projection_x", "variant_in_image_projection_y",
                     "variant_in_image_data", "int_in_image_tag"):
            c.expect(wire)
    fx, hx = c.ref.pub["analog_in_image_full_size_x"][-1], c.ref.pub["analog_in_image_half_size_x"][-1]
    assert fx > hx > 0, (fx, hx)


# Two turns of the dump wheel, 10 counts a hole, one count a sample.
def case_dump(name, offset, lowest):
    props = {"dumpInnerCup": 28, "dumpOuterCup": 29, "normalScalar": 3}
    for j in range(30):
        props["correctionInner%d" % (j + 1)] = repr(1.0 + 0.01 * j)
        props["correctionOuter%d" % (j + 1)] = repr(2.0 - 0.02 * j)
        props["scaleInner%d" % (j + 1)] = repr(0.5 + 0.001 * j)
        props["scaleOuter%d" % (j + 1)] = repr(-0.25 - 0.003 * j)
    c = Case(name, props)
    c.write("int_out_encoder_per_hole", 10)
    c.write("int_out_encoder_offset", offset)
    c.write("int_out_action", 7)
    count = offset  # the turn starts at hole 0; counts cycle over [lowest, lowest + 300)
    for turn in range(2):
        for k in range(300):
            cur = np.zeros(32, F)
            hole = ((count - offset) % 300) // 10
            cur[28] = 1e-6 * (1 + 0.1 * hole) + 1e-8 * k
            cur[29] = 2e-6 * (1 + 0.05 * (hole % 7)) - 1e-9 * k
            c.sample(cur, encoder=count)
            count += 1
            if count >= lowest + 300:
                count = lowest
        c.count("int_in_dump_tag")
        for wire in ("analog_in_dump_inner_current", "analog_in_dump_outer_current",
                     "analog_in_dump_h2_current", "analog_in_dump_hp_current",
                     "analog_in_dump_hp_total_ratio", "analog_in_dump_hp_outer_ratio",
                     "variant_in_dump_inner_encoder", "variant_in_dump_outer_encoder",
                     "variant_in_dump_inner_data", "variant_in_dump_outer_data", "int_in_dump_tag"):
            c.expect(wire)


def main():
    case_offsets()
    case_averaging("TIME")
    case_averaging("EXP")
    case_implant()
    case_timing()
    case_selected_none()
    case_target_zero()
    case_image(0)
    case_image(1)
    # Counts 0 to 299 with the offset at 50: 0 to 49 lie below it.
    case_dump("dump_counts_below_offset", 50, 0)
    # Negative counts are NaN patterns as floats: carried only as bits.
    case_dump("dump_negative_counts", -150, -300)
    sys.stdout.write("\n".join(out) + "\nEND\n")


if __name__ == "__main__":
    main()
