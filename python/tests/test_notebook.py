"""What a notebook shows of a point list: its PNG preview and its repr."""

import io

import numpy as np
import pytest
from PIL import Image

import pointkit
from pointkit import PointList


def preview_scale(width, height):
    """Long side at most 800 pixels as the library sizes images (single precision, ceiling),
    never more than 4 pixels a unit."""
    w, h = np.float32(width), np.float32(height)
    s = min(np.float32(4), np.float32(800) / max(w, h))
    while np.ceil(w * s) > 800 or np.ceil(h * s) > 800:
        s = np.nextafter(s, np.float32(0))
    return float(s)


def marks_of(width, height, color, origin=(0, 0)):
    marks = PointList(width, height, color=color, origin=origin)
    x0, y0 = origin
    marks.add_line(x0, y0, x0 + width, y0 + height, size=width / 50, color=(255, 40, 0))
    marks.add_ellipse(x0 + width / 2, y0 + height / 2, width / 3, height / 3, size=width / 80,
                      color="#30ff80")
    marks.add_point(x0 + width / 4, y0 + height * 0.75, size=width / 20, color=(20, 40, 255))
    return marks


@pytest.mark.parametrize("width, height, color, origin, size", [
    (200, 100, True, (0, 0), (800, 400)),     # upscaled until the long side is 800
    (100, 300, False, (0, 0), (267, 800)),    # tall: the height decides
    (297, 100, True, (0, 0), (800, 270)),     # 297 x (800 / 297) rounds past 800: one step down
    (3, 1, True, (0, 0), (12, 4)),            # small: 4 pixels a unit at most
    (10, 5, False, (0, 0), (40, 20)),
    (5000, 2000, True, (-30.5, 12), (800, 320)),  # downscaled, with an origin
])
def test_png_preview_is_render_at_the_preview_scale(width, height, color, origin, size):
    marks = marks_of(width, height, color, origin)
    picture = Image.open(io.BytesIO(marks._repr_png_()))
    assert picture.format == "PNG" and picture.size == size
    scale = preview_scale(width, height)
    if color:
        assert picture.mode == "RGB"
        np.testing.assert_array_equal(np.asarray(picture), pointkit.render(marks, scale))
    else:  # drawn pixels black on white
        assert picture.mode == "1"
        drawn = ~np.asarray(picture)
        np.testing.assert_array_equal(drawn, pointkit.render(marks, scale, binary=True))


def test_no_preview_without_a_pixel():
    assert PointList(1e30, 1e-30)._repr_png_() is None


@pytest.mark.parametrize("make, text", [
    (lambda: PointList(200, 100, color=True, origin=(-1.5, 2)),
     "<pointkit.PointList colour 200 x 100 at (-1.5, 2): 0 elements>"),
    (lambda: marks_of(200, 100, False),
     "<pointkit.PointList plain 200 x 100 at (0, 0): 3 elements (1 point, 1 line, 1 ellipse)>"),
    (lambda: pointkit.loads("MRK 0 0 10 10\np 1 1\np 2 2\nf 5 5\n"),
     "<pointkit.PointList plain 10 x 10 at (0, 0): 3 elements (2 points, 1 fill)>"),
])
def test_repr_names_kind_size_and_counts(make, text):
    assert repr(make()) == text
