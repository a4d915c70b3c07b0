"""Batch rendering of files: here, and as one task per file on a Dask cluster of processes."""

import time

import numpy as np
import pytest
from PIL import Image

import pointkit

from conftest import EXAMPLES


def make_jobs(tmp_path):
    jobs = []
    for i, source in enumerate(EXAMPLES * 3):
        jobs.append((source, tmp_path / f"out{i}.png"))
    bad = tmp_path / "bad.mrk"
    bad.write_text("MRK 0 0 10 10\np 1 2\nl 1 2\n")
    jobs.append((bad, tmp_path / "bad.png"))
    far = tmp_path / "far.mrk"
    far.write_text("MRK 0 0 10 10\np 100 100\n")
    jobs.append((far, tmp_path / "far.png"))
    return jobs


def check(results, jobs, binary):
    assert [(r.source, r.output) for r in results] == [(str(s), str(o)) for s, o in jobs]
    *good, bad, far = results
    assert all(r.ok and r.error is None for r in good)
    assert (bad.ok, bad.error) == (False, f"FormatError: {jobs[-2][0]}:3: too few coordinates "
                                          "for a line (needs 4, found 2)")
    assert not jobs[-2][1].exists()
    assert far.ok and far.outside and not good[0].outside
    for (source, output), r in zip(jobs[:-2], good):
        picture = np.asarray(Image.open(output))
        expected = pointkit.render(pointkit.load(source), scale=2, binary=binary)
        if binary:
            picture = ~picture.astype(bool)      # drawn pixels are written black
        assert np.array_equal(picture, expected), output


@pytest.mark.parametrize("binary", [False, True])
def test_render_files_here(tmp_path, binary):
    jobs = make_jobs(tmp_path)
    check(pointkit.render_files(jobs, scale=2, binary=binary), jobs, binary)


def test_render_files_on_a_local_cluster(tmp_path):
    distributed = pytest.importorskip("distributed")
    jobs = make_jobs(tmp_path)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        with distributed.get_task_stream(client) as stream:
            time.sleep(0.2)   # the stream starts recording on the scheduler
            results = pointkit.render_files(jobs, scale=2, client=client)
        # Each file was a task of its own, run in the worker processes.
        tasks = [t for t in stream.data if "_render_one" in str(t["key"])]
        assert len(tasks) == len(jobs)
        assert {t["worker"] for t in tasks} <= set(client.scheduler_info()["workers"])
    check(results, jobs, False)


def test_render_files_writes_jpeg_and_tiff(tmp_path):
    source = EXAMPLES[0]
    jobs = [(source, tmp_path / name) for name in ("a.png", "a.tif", "a.tiff", "a.jpg", "a.jpeg")]
    results = pointkit.render_files(jobs, scale=2)
    assert all(r.ok for r in results), [r.error for r in results]
    exact = np.asarray(Image.open(tmp_path / "a.png"))
    for name in ("a.tif", "a.tiff"):           # lossless, Deflate
        picture = Image.open(tmp_path / name)
        assert picture.info["compression"] == "tiff_adobe_deflate"
        assert np.array_equal(np.asarray(picture.convert("RGB")), exact), name
    for name in ("a.jpg", "a.jpeg"):
        picture = Image.open(tmp_path / name)
        assert picture.format == "JPEG" and picture.size == (exact.shape[1], exact.shape[0])
        error = np.abs(np.asarray(picture.convert("RGB"), np.int16) - exact.astype(np.int16))
        assert error.mean() < 6, name         # thin colour lines lose most to 4:2:0 chroma
    bad = pointkit.render_files([(source, tmp_path / "a.gif")])
    assert not bad[0].ok and ".jpg" in bad[0].error and ".tif" in bad[0].error
