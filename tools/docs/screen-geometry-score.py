#!/usr/bin/env python3
"""Scores a run's on-screen geometry (blobs.csv's screen_ columns) against exact moments of the same outlines.

Each blob's outline is taken from spreads.jsonl ("Contours X", "Contours Y", "Contours BinSize"),
its points brought back to whole pixels, and its area moments summed with Python's integers, so
the reference is exact and owes nothing to the host's own arithmetic. Printed: the blobs whose
outline is exactly upright (mu11 exactly 0, axes of unequal length), and how many of those whose
axes differ by the no-direction ratio or more have a screen_angle more than 1 degree off their true
axis (an empty screen_angle counts as off); then, over every blob whose axes differ by at
least the no-direction ratio, the largest differences of angle and axes from the exact values.

    tools/docs/screen-geometry-score.py RESULTS_FOLDER [--ratio 0.02]

A run to score: velsark-host run --input vtest.avi --set "Max Countours=1000" --out RESULTS_FOLDER
"""
import argparse
import csv
import json
import math
import os
import sys


def exact_sums(xs, ys):
    """Twice the signed area and the first and second moment sums of the polygon (Green's theorem), as integers.

    Each sum is an integer multiple of the moment: m00 = a00/2, m10 = a10/6, m01 = a01/6,
    m20 = a20/12, m11 = a11/24, m02 = a02/12."""
    a00 = a10 = a01 = a20 = a11 = a02 = 0
    n = len(xs)
    for k in range(n):
        x0, y0 = xs[k], ys[k]
        x1, y1 = xs[(k + 1) % n], ys[(k + 1) % n]
        d = x0 * y1 - x1 * y0
        a00 += d
        a10 += d * (x0 + x1)
        a01 += d * (y0 + y1)
        a20 += d * (x0 * x0 + x0 * x1 + x1 * x1)
        a11 += d * (2 * x0 * y0 + x0 * y1 + x1 * y0 + 2 * x1 * y1)
        a02 += d * (y0 * y0 + y0 * y1 + y1 * y1)
    return a00, a10, a01, a20, a11, a02


def central(sums):
    """144 * m00 * (mu20, mu11, mu02), exact integers; their ratios are the ratios of the central moments."""
    a00, a10, a01, a20, a11, a02 = sums
    return 6 * a20 * a00 - 4 * a10 * a10, 3 * a11 * a00 - 4 * a10 * a01, 6 * a02 * a00 - 4 * a01 * a01


def whole(value, size):
    """A published coordinate (p / size - 0.5 as a float) back to the pixel p."""
    return int(round((value + 0.5) * size))


def axis_degrees(a, b):
    """Distance between two axis directions in degrees, modulo half a turn."""
    d = math.degrees(a - b)
    d -= 180 * round(d / 180)
    return abs(d)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("--ratio", type=float, default=0.02, help="axes closer than this (major / minor - 1) have no direction")
    args = parser.parse_args()

    with open(os.path.join(args.results, "run.json")) as f:
        run = json.load(f)
    W, H = run["frame"]["width"], run["frame"]["height"]

    rows = csv.DictReader(open(os.path.join(args.results, "blobs.csv"), newline=""))
    upright = upright_off = upright_round = directed = 0
    worst_angle = worst_major = worst_minor = 0.0
    with open(os.path.join(args.results, "spreads.jsonl")) as spreads:
        for line in spreads:
            outputs = json.loads(line)["outputs"]
            xs, ys, bins = outputs["Contours X"], outputs["Contours Y"], outputs["Contours BinSize"]
            start = 0
            for n in bins:
                n = int(n)
                row = next(rows)
                # Screen rows run top-down; stored rows bottom-up.
                px = [whole(v, W) for v in xs[start:start + n]]
                py = [H - 1 - whole(v, H) for v in ys[start:start + n]]
                start += n
                sums = exact_sums(px, py)
                if sums[0] == 0:
                    continue
                c20, c11, c02 = central(sums)
                # Eigenvalues of the covariance, in pixels squared: mu / m00 = c / (144 m00^2).
                scale = 144.0 * (sums[0] / 2.0) ** 2
                u20, u11, u02 = c20 / scale, c11 / scale, c02 / scale
                half, spread = (u20 + u02) / 2, math.hypot((u20 - u02) / 2, u11)
                major, minor = 4 * math.sqrt(half + spread), 4 * math.sqrt(max(half - spread, 0.0))
                angle = 0.5 * math.atan2(2 * u11, u20 - u02)
                has_direction = minor > 0 and major / minor - 1 >= args.ratio
                shown = row["screen_angle"]
                if c11 == 0 and c20 != c02:
                    upright += 1
                    if not has_direction:
                        upright_round += 1
                    elif shown == "" or axis_degrees(float(shown), 0.0 if c20 > c02 else math.pi / 2) > 1.0:
                        upright_off += 1
                if has_direction:
                    directed += 1
                    if shown != "":
                        worst_angle = max(worst_angle, axis_degrees(float(shown), angle))
                    worst_major = max(worst_major, abs(float(row["screen_major"]) - major))
                    worst_minor = max(worst_minor, abs(float(row["screen_minor"]) - minor))
    print(f"exactly upright blobs: {upright}, of which {upright_round} have axes less than {100 * args.ratio:g} % apart; "
          f"of the others, more than 1 degree off: {upright_off} ({100.0 * upright_off / max(upright - upright_round, 1):.2f} %)")
    print(f"blobs with a direction (axes {100 * args.ratio:g} % apart or more): {directed}; largest differences from the exact "
          f"moments: angle {worst_angle:.4g} degrees, major {worst_major:.3g} px, minor {worst_minor:.3g} px")


if __name__ == "__main__":
    sys.exit(main())
