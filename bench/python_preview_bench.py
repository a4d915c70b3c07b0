"""The notebook preview of a point list, PointList._repr_png_: rendering at the preview scale
(long side 800 pixels) and PNG writing with fast compression, on lists of 100,000 marks.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_preview_bench.py [--marks 100000]
        [--repetitions 7]

Prints, for a colour and a plain list, each repetition's seconds, the median, the PNG's size
and the share of the median spent rendering (pointkit.render at the same scale), with the load
average. The lists come from a fixed seed: points, short lines and small ellipses of pens 1 to
4 over a 2000 x 1500 area.
"""

import argparse
import io
import os
import statistics
import time

import numpy as np

import pointkit


def make_list(marks: int, color: bool) -> pointkit.PointList:
    rng = np.random.default_rng(25)
    width, height = 2000, 1500
    x, y = rng.uniform(0, width, marks), rng.uniform(0, height, marks)
    kind = rng.integers(1, 4, marks)     # points, lines and ellipses
    out = pointkit.PointList(width, height, color=color)
    out.extend({"kind": kind, "size": rng.uniform(1, 4, marks), "x1": x, "y1": y,
                "x2": np.where(kind == 2, x + rng.uniform(-20, 20, marks), rng.uniform(2, 10, marks)),
                "y2": np.where(kind == 2, y + rng.uniform(-20, 20, marks), rng.uniform(2, 10, marks)),
                "color": rng.integers(0, 0xFFFFFF, marks)})
    return out


def seconds(run, repetitions: int) -> list[float]:
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return times


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--marks", type=int, default=100_000)
    parser.add_argument("--repetitions", type=int, default=7)
    args = parser.parse_args()
    for color in (True, False):
        marks = make_list(args.marks, color)
        png = marks._repr_png_()
        scale = 800 / 2000
        total = seconds(marks._repr_png_, args.repetitions)
        drawing = seconds(lambda: pointkit.render(marks, scale, binary=not color), args.repetitions)
        median = statistics.median(total)
        print(f"{'colour' if color else 'plain'} list of {len(marks)} marks:",
              " ".join(f"{t:.3f}" for t in total), "s")
        print(f"  median {median:.3f} s, PNG {len(png)} bytes, rendering "
              f"{statistics.median(drawing) / median:.0%} of it")
    print(f"load average: {os.getloadavg()}")


if __name__ == "__main__":
    main()
