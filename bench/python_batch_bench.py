"""Batch rendering of list files: the single-process loop of pointkit.render_files against the
same files as one task each on a Dask LocalCluster of worker processes.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_batch_bench.py [--files 24]
        [--repetitions 5] [--workers 2] [--elements 2000]

Prints each repetition's seconds, the medians and the speed-up (loop median / cluster median),
with the load average. The inputs come from a fixed seed; the cluster is started once, before
timing (its start-up is not part of a batch).
"""

import argparse
import os
import pathlib
import statistics
import tempfile
import time

import numpy as np

import pointkit


def make_lists(folder: pathlib.Path, files: int,
               elements: int) -> list[tuple[pathlib.Path, pathlib.Path]]:
    rng = np.random.default_rng(16)
    pairs = []
    for i in range(files):
        n = elements
        marks = pointkit.PointList(640, 480, color=True)
        marks.extend({"kind": rng.integers(1, 4, n), "size": rng.uniform(1, 4, n),
                      "x1": rng.uniform(0, 640, n), "y1": rng.uniform(0, 480, n),
                      "x2": rng.uniform(0, 200, n), "y2": rng.uniform(0, 200, n),
                      "color": rng.integers(0, 0xFFFFFF, n)})
        source = folder / f"list{i}.cmrk"
        marks.save(source)
        pairs.append((source, folder / f"out{i}.png"))
    return pairs


def timed(run) -> float:
    start = time.perf_counter()
    results = run()
    elapsed = time.perf_counter() - start
    assert all(r.ok for r in results), [r.error for r in results if not r.ok]
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=24)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--elements", type=int, default=2000, help="elements per list")
    args = parser.parse_args()

    import distributed

    with tempfile.TemporaryDirectory() as tmp:
        pairs = make_lists(pathlib.Path(tmp), args.files, args.elements)
        with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                      processes=True, dashboard_address=None,
                                      silence_logs=40) as cluster, \
                distributed.Client(cluster) as client:
            timed(lambda: pointkit.render_files(pairs[:2], client=client))   # warm the workers
            loop, dask = [], []
            for _ in range(args.repetitions):   # interleaved, so both see the same load
                loop.append(timed(lambda: pointkit.render_files(pairs)))
                dask.append(timed(lambda: pointkit.render_files(pairs, client=client)))
    print(f"load average before/after: {os.getloadavg()}")
    print(f"{args.files} files, {args.repetitions} repetitions, {args.workers} workers")
    print("loop    s:", " ".join(f"{t:.3f}" for t in loop))
    print("cluster s:", " ".join(f"{t:.3f}" for t in dask))
    m_loop, m_dask = statistics.median(loop), statistics.median(dask)
    print(f"median loop {m_loop:.3f} s, cluster {m_dask:.3f} s, speed-up {m_loop / m_dask:.2f}x")


if __name__ == "__main__":
    main()
