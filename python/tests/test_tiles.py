"""Deep Zoom pyramids: render_tiles here, from the program and on a Dask cluster of processes,
all the same bytes, and the pixels those of render() and of a plain box filter."""

import os
import random
import subprocess
import time
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image

import pointkit

from conftest import program_env


def random_list(path, color=True, seed=5, fills=False):
    rng = random.Random(seed)
    marks = pointkit.PointList(90, 70, color=color, origin=(3, -2))
    for _ in range(60):
        x, y = rng.uniform(-10, 100), rng.uniform(-12, 80)
        colour = (rng.randrange(256), rng.randrange(256), rng.randrange(256))
        size = rng.choice([0, 1, 2, 3, 5, 9, 14])
        kind = rng.randrange(3)
        if kind == 0:
            marks.add_point(x, y, size=size, color=colour)
        elif kind == 1:
            marks.add_line(x, y, rng.uniform(-10, 100), rng.uniform(-12, 80), size=size,
                           color=colour)
        else:
            marks.add_ellipse(x, y, rng.uniform(0, 15), rng.uniform(0, 15), size=size,
                              color=colour)
    if fills:
        marks.add_fill(40, 30)
    marks.save(path)
    return marks


def tree(dzi):
    """Every file of a pyramid (descriptor and tiles) by its path below the folder."""
    folder = os.path.dirname(dzi)
    name = os.path.basename(dzi)[:-4]
    files = {name + ".dzi": open(dzi, "rb").read()}
    for root, _, names in os.walk(os.path.join(folder, name + "_files")):
        for n in names:
            path = os.path.join(root, n)
            files[os.path.relpath(path, folder)] = open(path, "rb").read()
    return files


def descriptor(dzi):
    root = ET.parse(dzi).getroot()
    size = root[0]
    return (int(size.get("Width")), int(size.get("Height")), int(root.get("TileSize")),
            int(root.get("Overlap")), root.get("Format"))


def level_image(dzi, level, width, height, tile, overlap):
    """A level put together from its tiles, each tile's overlap checked against its
    neighbours' pixels on the way."""
    files = dzi[:-4] + "_files"
    out = np.zeros((height, width, 4), np.uint8)
    for row in range((height + tile - 1) // tile):
        for col in range((width + tile - 1) // tile):
            x0, y0 = max(col * tile - overlap, 0), max(row * tile - overlap, 0)
            x1 = min((col + 1) * tile + overlap, width)
            y1 = min((row + 1) * tile + overlap, height)
            pixels = np.asarray(Image.open(f"{files}/{level}/{col}_{row}.png").convert("RGBA"))
            assert pixels.shape == (y1 - y0, x1 - x0, 4), (level, col, row)
            out[y0:y1, x0:x1] = pixels
    # Written again, in another order: overlapping pixels must agree.
    for row in range((height + tile - 1) // tile):
        for col in range((width + tile - 1) // tile):
            x0, y0 = max(col * tile - overlap, 0), max(row * tile - overlap, 0)
            pixels = np.asarray(Image.open(f"{files}/{level}/{col}_{row}.png").convert("RGBA"))
            assert np.array_equal(out[y0:y0 + pixels.shape[0], x0:x0 + pixels.shape[1]], pixels)
    return out


def box(level):
    """The level below: each pixel the mean of a 2 x 2 box of premultiplied pixels, pixels
    past the edge clear, colour divided back by alpha, rounded half up."""
    h, w = level.shape[:2]
    padded = np.zeros((h + h % 2, w + w % 2, 4), np.int64)
    padded[:h, :w] = level
    quads = [padded[i::2, j::2] for i in (0, 1) for j in (0, 1)]
    alpha = sum(q[..., 3] for q in quads)
    out = np.zeros(quads[0].shape, np.uint8)
    out[..., 3] = (alpha + 2) // 4
    for c in range(3):
        weighted = sum(q[..., c] * q[..., 3] for q in quads)
        # A pixel whose alpha comes to 0 is 0, 0, 0, 0, as at the full resolution.
        out[..., c] = np.where(out[..., 3] > 0, (weighted + alpha // 2) // np.maximum(alpha, 1), 0)
    return out


def marks_layer(marks, scale, binary, ink):
    """The marks alone over nothing: drawn pixels in their colour, alpha 255."""
    if binary:
        drawn = pointkit.render(marks, scale, binary=True)
        layer = np.zeros(drawn.shape + (4,), np.uint8)
        layer[drawn] = (*ink, 255)
        return layer
    on_black = pointkit.render(marks, scale, background=(0, 0, 0))
    on_white = pointkit.render(marks, scale, background=(255, 255, 255))
    drawn = np.all(on_black == on_white, axis=2)
    layer = np.zeros(on_black.shape[:2] + (4,), np.uint8)
    layer[drawn, :3] = on_black[drawn]
    layer[drawn, 3] = 255
    return layer


@pytest.mark.parametrize("color, binary, scale, tile, overlap", [
    (True, False, 1.5, 37, 1),
    (False, True, (2.0, 1.25), 16, 0),
    (True, True, 0.75, 254, 3),
])
def test_pyramid_pixels(tmp_path, color, binary, scale, tile, overlap):
    marks = random_list(tmp_path / "m.mrk", color=color)
    dzi = str(tmp_path / "out" / "m.dzi")
    os.makedirs(os.path.dirname(dzi))
    ink = (10, 200, 30)
    outside = pointkit.render_tiles(tmp_path / "m.mrk", dzi, scale, tile=tile, overlap=overlap,
                                    binary=binary, ink=ink, threads=2)
    expected = marks_layer(marks, scale, binary, ink)
    _, flag = pointkit.render(marks, scale, binary=binary, with_outside=True)
    assert outside == flag
    width, height, t, o, fmt = descriptor(dzi)
    assert (height, width, t, o, fmt) == (*expected.shape[:2], tile, overlap, "png")
    level = (max(width, height) - 1).bit_length()  # ceil(log2(side)): level 0 is one pixel
    while True:
        got = level_image(dzi, level, width, height, tile, overlap)
        assert np.array_equal(got, expected), level
        if level == 0:
            assert (width, height) == (1, 1)
            break
        expected = box(expected)
        level -= 1
        height, width = expected.shape[:2]


def test_lone_pixels_fade_to_clear(tmp_path):
    # A one-pixel mark's alpha goes 255, 64, 16, 4, 1, then 0: the pixel is clear again.
    marks = pointkit.PointList(100, 80, color=True)
    for x, y in [(3, 5), (50, 40), (97, 77)]:
        marks.add_point(x, y, color=(200, 100, 50))
    marks.save(tmp_path / "lone.cmrk")
    dzi = str(tmp_path / "lone.dzi")
    pointkit.render_tiles(tmp_path / "lone.cmrk", dzi, tile=16, overlap=1)
    expected = marks_layer(marks, 1.0, False, None)
    level = 7  # ceil(log2(100))
    alphas = []
    while level >= 0:
        height, width = expected.shape[:2]
        got = level_image(dzi, level, width, height, 16, 1)
        assert np.array_equal(got, expected), level
        alphas.append(int(got[..., 3].max()))
        expected = box(expected)
        level -= 1
    assert alphas[:6] == [255, 64, 16, 4, 1, 0]


def test_blank_tiles_are_links_and_the_program_writes_the_same(tmp_path, cli):
    marks = pointkit.PointList(400, 300, color=True)
    marks.add_point(20, 20, size=6, color=(255, 0, 0))
    marks.save(tmp_path / "few.cmrk")
    here = str(tmp_path / "here" / "few.dzi")
    os.makedirs(os.path.dirname(here))
    pointkit.render_tiles(tmp_path / "few.cmrk", here, tile=64, overlap=1)
    there = str(tmp_path / "there" / "few.dzi")
    subprocess.run([cli, "tiles", str(tmp_path / "few.cmrk"), "-o", there, "--tile", "64",
                    "--quiet"], check=True, env=program_env())
    assert tree(here) == tree(there)
    files = here[:-4] + "_files"
    level = max(int(n) for n in os.listdir(files) if n.isdigit())
    names = os.listdir(f"{files}/{level}")
    assert len(names) == 7 * 5
    for name in names:
        path = f"{files}/{level}/{name}"
        width, height = Image.open(path).size
        if name == "0_0.png":   # the one tile with the mark
            assert os.stat(path).st_nlink == 1
        else:                   # the others are the blank tile of their size
            assert os.path.samefile(path, f"{files}/blank-{width}x{height}.png"), name


def test_a_local_cluster_writes_the_same_bytes(tmp_path):
    distributed = pytest.importorskip("distributed")
    random_list(tmp_path / "m.mrk", color=True, seed=9)
    here = str(tmp_path / "here" / "m.dzi")
    os.makedirs(os.path.dirname(here))
    pointkit.render_tiles(tmp_path / "m.mrk", here, 2.5, tile=20, overlap=1)
    there = str(tmp_path / "there" / "m.dzi")
    os.makedirs(os.path.dirname(there))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        with distributed.get_task_stream(client) as stream:
            time.sleep(0.2)   # the stream starts recording on the scheduler
            outside = pointkit.render_tiles(tmp_path / "m.mrk", there, 2.5, tile=20,
                                            overlap=1, client=client, batch=7)
        tasks = [t for t in stream.data if "_tiles_base_task" in str(t["key"])]
        # 12 x 9 full-resolution tiles in batches of 7, and rows of the levels below.
        assert len(tasks) == 16
        assert len({t["worker"] for t in tasks}) >= 1
        assert any("_tiles_level_task" in str(t["key"]) for t in stream.data)
    assert tree(here) == tree(there)
    assert outside == pointkit.render(pointkit.load(tmp_path / "m.mrk"), 2.5,
                                      with_outside=True)[1]


def test_refusals(tmp_path):
    random_list(tmp_path / "f.mrk", color=False, fills=True)
    dzi = str(tmp_path / "f.dzi")
    with pytest.raises(ValueError, match="fill"):
        pointkit.render_tiles(tmp_path / "f.mrk", dzi)
    random_list(tmp_path / "c.cmrk", color=True, fills=True)
    with pytest.raises(ValueError, match="fill"):
        pointkit.render_tiles(tmp_path / "c.cmrk", dzi, binary=True)
    pointkit.render_tiles(tmp_path / "c.cmrk", dzi)  # colour fills draw nothing: fine
    for kwargs, match in [({"tile": 0}, "tile"), ({"tile": 4097}, "tile"), ({"tile": 10, "overlap": 6}, "overlap"),
                          ({"threads": 0}, "threads"), ({"batch": 0}, "batch"),
                          ({"scale": -1}, "scale"), ({"ink": 0x1000000}, "")]:
        with pytest.raises(ValueError, match=match):
            pointkit.render_tiles(tmp_path / "c.cmrk", dzi, **kwargs)
    with pytest.raises(OSError):
        pointkit.render_tiles(tmp_path / "c.cmrk", str(tmp_path / "no" / "such" / "x.dzi"))
    with pytest.raises(OSError):
        pointkit.render_tiles(tmp_path / "missing.cmrk", dzi)
    (tmp_path / "bad.mrk").write_text("MRK 0 0 10 10\nl 1 2\n")
    with pytest.raises(pointkit.FormatError):
        pointkit.render_tiles(tmp_path / "bad.mrk", dzi)
