"""The everyday overlay from Python: a few marks drawn in place onto a camera frame with
pointkit.render_onto(..., inplace=True), against Python loops of OpenCV's drawing calls on
the same frame (when cv2 is installed: Debian's python3-opencv).

    PYTHONPATH=build/python /usr/bin/python3 bench/python_overlay_bench.py [--repetitions 15]

Workloads, on a 4000 x 3000 BGR frame of random bytes (every byte a draw of mt19937(60)):
  F1  100 boxes as four lines of pen 3      (cv2.rectangle, thickness 3, LINE_8)
  F2  2,000 rings, semi-axes 6, pen 1        (cv2.circle, radius 6, thickness 1)
  F3  100,000 points of pen 3                (cv2.circle, radius 1, filled)
pointkit draws a colour list (0xff3030, every hit blended in HSV) and a plain list in the
ink (255, 48, 48), onto the frame as it is (order="bgr"). Positions are raw mt19937 draws,
(u >> 8) / 2^24 in single precision, as in bench/overlay_bench.cpp. Each round times every
contender once (CPU time of the process), after a warm-up round; the medians and the ratios
pointkit / OpenCV are printed.
"""

import argparse
import os
import statistics
import time

import numpy as np

import pointkit

try:
    import cv2
except ImportError:  # the peer is optional
    cv2 = None

WIDTH, HEIGHT = 4000, 3000
INK = (255, 48, 48)


def draws(seed: int, count: int) -> np.ndarray:
    """`count` raw 32-bit draws of mt19937 seeded with `seed`."""
    return np.random.RandomState(seed).randint(0, 2**32, size=count, dtype=np.uint64).astype(np.uint32)


def unitf(u: np.ndarray) -> np.ndarray:
    return (u >> 8).astype(np.float32) / np.float32(16777216)


def frame() -> np.ndarray:
    return (draws(60, WIDTH * HEIGHT * 3) & 255).astype(np.uint8).reshape(HEIGHT, WIDTH, 3)


def workloads():
    """Per workload: the marks' columns (in the frame's pixels) and an OpenCV drawing loop."""
    out = {}
    u = unitf(draws(61, 200))
    x = u[0::2] * np.float32(WIDTH - 100)
    y = u[1::2] * np.float32(HEIGHT - 100)
    r, b = x + np.float32(80), y + np.float32(60)
    boxes = {"kind": np.full(400, int(pointkit.Kind.LINE)), "size": np.full(400, 3.0),
             "x1": np.stack([x, r, r, x], 1).ravel(), "y1": np.stack([y, y, b, b], 1).ravel(),
             "x2": np.stack([r, r, x, x], 1).ravel(), "y2": np.stack([y, b, b, y], 1).ravel()}
    corners = [(int(cx), int(cy)) for cx, cy in zip(x, y)]

    def f1(img):
        for cx, cy in corners:
            cv2.rectangle(img, (cx, cy), (cx + 80, cy + 60), (48, 48, 255), 3, cv2.LINE_8)
    out["F1"] = (boxes, f1)

    u = unitf(draws(62, 4000))
    x, y = u[0::2] * np.float32(WIDTH), u[1::2] * np.float32(HEIGHT)
    rings = {"kind": np.full(2000, int(pointkit.Kind.ELLIPSE)), "size": np.full(2000, 1.0),
             "x1": x, "y1": y, "x2": np.full(2000, 6.0), "y2": np.full(2000, 6.0)}
    centres = [(int(round(float(cx))), int(round(float(cy)))) for cx, cy in zip(x, y)]

    def f2(img):
        for c in centres:
            cv2.circle(img, c, 6, (48, 48, 255), 1, cv2.LINE_8)
    out["F2"] = (rings, f2)

    u = unitf(draws(63, 200000))
    x, y = u[0::2] * np.float32(WIDTH), u[1::2] * np.float32(HEIGHT)
    points = {"kind": np.full(100000, int(pointkit.Kind.POINT)), "size": np.full(100000, 3.0),
              "x1": x, "y1": y}
    dots = [(int(round(float(cx))), int(round(float(cy)))) for cx, cy in zip(x, y)]

    def f3(img):
        for c in dots:
            cv2.circle(img, c, 1, (48, 48, 255), -1, cv2.LINE_8)
    out["F3"] = (points, f3)
    return out


def marks_of(columns: dict, color: bool) -> pointkit.PointList:
    marks = pointkit.PointList(WIDTH, HEIGHT, color=color)
    data = dict(columns)
    if color:
        data["color"] = np.full(len(columns["x1"]), 0xFF3030)
    marks.extend(data)
    return marks


def cpu_seconds(call) -> float:
    start = time.process_time()
    call()
    return time.process_time() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=15)
    args = parser.parse_args()
    if cv2 is not None:
        cv2.setNumThreads(1)
    picture = frame()
    print(f"load average {os.getloadavg()[0]:.2f}; {WIDTH} x {HEIGHT} frame; "
          f"{args.repetitions} rounds; CPU ms, medians")
    print(f"{'':4} {'colour':>9} {'ink':>9} {'cv2 loop':>9} {'colour/cv2':>11} {'ink/cv2':>8}")
    for name, (columns, opencv) in workloads().items():
        colour, plain = marks_of(columns, True), marks_of(columns, False)
        contenders = {
            "colour": lambda: pointkit.render_onto(colour, picture, inplace=True, ink=INK, order="bgr"),
            "ink": lambda: pointkit.render_onto(plain, picture, inplace=True, ink=INK, order="bgr"),
        }
        if cv2 is not None:
            contenders["cv2"] = lambda: opencv(picture)
        times = {k: [] for k in contenders}
        for call in contenders.values():  # the warm-up round
            call()
        for _ in range(args.repetitions):
            for key, call in contenders.items():
                times[key].append(cpu_seconds(call))
        med = {k: statistics.median(v) * 1e3 for k, v in times.items()}
        peer = med.get("cv2")
        ratio = (lambda v: f"{v / peer:.2f}") if peer else (lambda v: "-")
        print(f"{name:4} {med['colour']:9.3f} {med['ink']:9.3f} "
              f"{peer if peer else float('nan'):9.3f} {ratio(med['colour']):>11} {ratio(med['ink']):>8}")


if __name__ == "__main__":
    main()
