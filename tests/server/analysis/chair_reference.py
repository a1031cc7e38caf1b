"""Lookup tables and expected kinematics of the chair positioner.

Writes rangeMap.csv, KinLookupZ.csv, KinLookupY.csv and KinLookupPitch.csv
into the current directory, each value table sampled from a plane so that
bilinear interpolation reproduces the plane exactly, and prints cases:
  CASE <name> <kind> key=value ...
  EXPECT key=value ...
Kinds: fk (forward kinematics from drive positions), ik (inverse kinematics
of one pose), plan (the ten-segment plan of a correction).
"""
import math
import struct


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# The geometry the tests configure (loadpositionoffset 400 keeps the lift
# differences exact).
SEATBASE = 350.0
ROD1 = ROD2 = ROD3 = 302.5
MOTORHEIGHT = 70.5
Z0 = 180.5
BEAMHEIGHT = 1370.0
BEAMHORIZPOS = 738.9921875
LINEAR2 = 175.0
LINEAR3 = f32(388.5823)
LOADOFFSET = 400.0

COLS = [-100.0 + i for i in range(200)]        # lift 2 - lift 1
ROWS = [-150.0 + 1.5 * j for j in range(200)]  # lift 3 - lift 1


def plane_z(dc, dr):
    return 10.0 + 0.5 * dc - 0.25 * dr


def plane_y(dc, dr):
    return 0.125 * dc + 0.375 * dr


def plane_pitch(dc, dr):
    return 0.0625 * dc - 0.03125 * dr


def write_table(name, plane):
    with open(name, "w") as f:
        f.write(",".join(["Pos3/Pos2"] + [repr(c) for c in COLS]) + "\n")
        for r in ROWS:
            cells = [repr(r)]
            if plane is not None:
                cells += [repr(plane(c, r)) for c in COLS]
            f.write(",".join(cells) + "\n")


def forward(p1, p2, p3, pr, px):
    a, b, c = p1 - LOADOFFSET, p2 - LOADOFFSET, p3 - LOADOFFSET
    dc, dr = b - a, c - a
    if not (COLS[0] <= dc < COLS[-1] and ROWS[0] <= dr < ROWS[-1]):
        return None
    return [plane_z(dc, dr) + a, px, plane_y(dc, dr), plane_pitch(dc, dr), pr]


def inverse(z, x, y, theta, phi):
    zc = theta * 0.15 + z
    yc = theta * -0.4 + y
    t = theta * math.pi / 180.0
    local = Z0 - BEAMHEIGHT
    xs = [-SEATBASE * 0.5, 0.0, SEATBASE * 0.5]
    h = [math.cos(t) * xj - math.sin(t) * local + zc + BEAMHORIZPOS for xj in xs]
    v = [math.sin(t) * xj + math.cos(t) * local + yc + BEAMHEIGHT for xj in xs]
    args = [(v[1] - MOTORHEIGHT) / ROD2, (v[2] - MOTORHEIGHT) / ROD3, (v[0] - MOTORHEIGHT) / ROD1]
    if any(abs(a) > 1 for a in args):
        return None
    q1 = h[1] - math.cos(math.asin(args[0])) * ROD2
    q2 = h[2] - math.cos(math.asin(args[1])) * ROD3 - LINEAR2
    q3 = h[0] + math.cos(math.asin(args[2])) * ROD1 - LINEAR3
    return [q1, q2, q3, zc, yc, t]


def kv(d):
    return " ".join("%s=%r" % (k, v) for k, v in d.items())


def case(name, kind, params, expect):
    print("CASE %s %s %s" % (name, kind, kv(params)))
    print("EXPECT %s" % kv(expect))


def main():
    write_table("rangeMap.csv", None)
    write_table("KinLookupZ.csv", plane_z)
    write_table("KinLookupY.csv", plane_y)
    write_table("KinLookupPitch.csv", plane_pitch)

    # Forward kinematics: on breakpoints, between them, outside the grid.
    fk = [
        ("on_breakpoints", 450.0, 455.0, 453.0, 12.5, -3.25),
        ("between", 450.0, 455.25, 442.75, 0.0, 7.0),
        ("first_cell", 500.0, 400.0, 350.0, 1.0, 2.0),
        ("last_cell", 400.0, 498.5, 548.25, 1.0, 2.0),
        ("below_columns", 500.0, 399.5, 500.0, 0.0, 0.0),
        ("at_last_column", 400.0, 499.0, 400.0, 0.0, 0.0),
        ("at_last_row", 400.0, 400.0, 548.5, 0.0, 0.0),
    ]
    for name, p1, p2, p3, pr, px in fk:
        pose = forward(p1, p2, p3, pr, px)
        params = dict(p1=p1, p2=p2, p3=p3, pR=pr, pX=px)
        if pose is None:
            case(name, "fk", params, dict(published=0))
        else:
            case(name, "fk", params, dict(published=1, Z=pose[0], X=pose[1], Y=pose[2],
                                          Pitch=pose[3], R=pose[4]))

    ik = [
        ("theta0", 10.0, 2.0, 0.0, 0.0, 3.0),
        ("theta10", 10.0, 2.0, 5.0, 10.0, 3.0),
        ("negative", -20.0, 0.0, -50.0, -5.0, 0.0),
        ("unreachable", 0.0, 0.0, 300.0, 0.0, 0.0),
    ]
    for name, z, x, y, theta, phi in ik:
        r = inverse(z, x, y, theta, phi)
        params = dict(Z=z, X=x, Y=y, Theta=theta, Phi=phi)
        if r is None:
            case(name, "ik", params, dict(ok=0))
        else:
            case(name, "ik", params, dict(ok=1, q1=r[0], q2=r[1], q3=r[2], Zc=r[3], Yc=r[4],
                                          t=r[5]))

    # The 100 / 8 / 1 correction from the pose measured at these positions.
    p1, p2, p3 = 450.0, 455.0, 453.0
    pose = forward(p1, p2, p3, 0.0, 0.0)
    target = [pose[0] + 100.0, 4.0, pose[2] + 8.0, pose[3] + 1.0, 6.0]
    move = max(abs(target[0] - pose[0]) / 10.0, abs(target[2] - pose[2]) / 4.0,
               abs(target[3] - pose[3]) / 0.5)
    seg = move / 10.0
    pos = [[p1], [p2], [p3]]
    for i in range(10):
        f = (i + 1) / 10.0
        q = inverse(pose[0] + f * (target[0] - pose[0]), 0.0, pose[2] + f * (target[2] - pose[2]),
                    pose[3] + f * (target[3] - pose[3]), 0.0)
        for k in range(3):
            pos[k].append(q[k])
    expect = dict(moveDuration=move, segmentDuration=seg, Z=target[0], X=target[1], Y=target[2],
                  Theta=target[3], Phi=target[4])
    for k in range(3):
        for j in range(11):
            expect["pos%d_%d" % (k + 1, j)] = pos[k][j]
        for j in range(10):
            expect["vel%d_%d" % (k + 1, j)] = abs(pos[k][j + 1] - pos[k][j]) / seg
    case("correction_100_8_1", "plan", dict(p1=p1, p2=p2, p3=p3), expect)


main()
