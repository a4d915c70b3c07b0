"""Rendering into NumPy arrays: the C library's exact pixels, geometry, the out-of-image flag,
drawing from several threads, and drawing onto caller's arrays."""

import subprocess
import threading
import time

import numpy as np
import pytest
from PIL import Image

import pointkit
from pointkit import PointList

from conftest import EXAMPLES, program_env


def cli_render(cli, tmp_path, source, binary, scale, background):
    out = tmp_path / ("out.pbm" if binary else "out.ppm")
    args = [cli, "render", str(source), "-o", str(out), "--scale", ",".join(map(str, scale)),
            "--binary" if binary else "--color", "--background", background]
    subprocess.run(args, check=True, capture_output=True, env=program_env())
    pixels = np.asarray(Image.open(out))
    return ~pixels if binary else pixels   # PBM: drawn pixels are black


@pytest.mark.parametrize("binary, scale, background", [
    (False, (1, 1), "000000"),
    (False, (2, 1.5), "102030"),
    (False, (0.75, 0.75), "ffffff"),
    (True, (1, 1), "000000"),
    (True, (2.5, 3), "000000"),
])
def test_same_pixels_as_the_library_program(cli, tmp_path, binary, scale, background):
    for source in EXAMPLES:
        marks = pointkit.load(source)
        bg = tuple(bytes.fromhex(background))
        ours = pointkit.render(marks, scale=scale, binary=binary, background=bg)
        theirs = cli_render(cli, tmp_path, source, binary, scale, background)
        assert ours.dtype == (np.bool_ if binary else np.uint8)
        assert ours.shape == theirs.shape, source
        assert np.array_equal(ours, theirs), source


@pytest.mark.parametrize("origin, size, scale, shape", [
    ((-1.25, 1.25), (2.6, 1), 2, (2, 6)),        # width ceil(5.2) = 6
    ((0, 0), (2.5, 1), 2, (2, 5)),
    ((0, 0), (0.3, 0.3), 1, (1, 1)),             # a fraction of a pixel still gets one
    ((0, 0), (10, 20), (3, 0.5), (10, 30)),
])
def test_image_size_follows_header_and_scales(origin, size, scale, shape):
    marks = PointList(*size, origin=origin)
    assert pointkit.render(marks, scale=scale).shape == shape + (3,)
    assert pointkit.render(marks, scale=scale, binary=True).shape == shape


def test_background_drawing_and_outside_flag():
    marks = PointList(10, 10, color=True)
    image, outside = pointkit.render(marks, background="#0a141e", with_outside=True)
    assert (image == [10, 20, 30]).all() and outside is False
    marks.add_point(5, 5, color=(255, 0, 0))
    image, outside = pointkit.render(marks, with_outside=True)
    assert tuple(image[5, 5]) != (0, 0, 0) and outside is False
    assert not pointkit.render(marks, binary=True)[0, 0]
    marks.add_line(5, 5, 50, 5, size=1)                 # runs off the right edge
    assert pointkit.render(marks, with_outside=True)[1] is True
    assert pointkit.render(marks, binary=True, with_outside=True)[1] is True
    # Array row 0 is the image's first row: the origin's row, not row 0 of the list.
    shifted = PointList(10, 10, origin=(100, 200))
    shifted.add_point(100, 200)
    assert pointkit.render(shifted, binary=True)[0, 0]


def busy_list():
    rng = np.random.default_rng(7)
    n = 150
    marks = PointList(600, 600, color=True)
    marks.extend({"kind": 3, "size": 2, "x1": rng.uniform(0, 600, n), "y1": rng.uniform(0, 600, n),
                  "x2": rng.uniform(20, 200, n), "y2": rng.uniform(20, 200, n),
                  "color": rng.integers(0, 0xFFFFFF, n)})
    return marks


def test_threads_render_the_same_bytes():
    marks = busy_list()
    expected = pointkit.render(marks)
    expected_binary = pointkit.render(marks, binary=True, scale=0.5)
    results = []

    def work(binary):
        for _ in range(3):
            results.append((binary, pointkit.render(marks, binary=binary, scale=0.5 if binary else 1)))

    threads = [threading.Thread(target=work, args=(i % 2 == 1,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 12
    for binary, image in results:
        assert np.array_equal(image, expected_binary if binary else expected)


def test_a_list_being_drawn_refuses_changes():
    marks = busy_list()
    started = threading.Event()
    done = []

    def draw():
        started.set()
        for _ in range(5):
            pointkit.render(marks)
        done.append(True)

    thread = threading.Thread(target=draw)
    thread.start()
    started.wait()
    refused = 0
    while not done:
        try:
            marks.add_point(1, 1)
            del marks[-1]
        except RuntimeError as exc:
            assert "being read by another thread" in str(exc)
            refused += 1
        time.sleep(0.001)
    thread.join()
    assert refused > 0             # the drawing ran without the interpreter lock
    marks.add_point(1, 1)          # and once done the list changes again


needs_onto = pytest.mark.skipif(not pointkit.HAVE_RENDER_ONTO,
                                reason="the library lacks drawing onto images")


@needs_onto
def test_onto_a_background_matches_render():
    # Blending onto a picture of one colour is rendering on that background; any list drawn
    # onto a bool picture is its binary rendering.
    for source in EXAMPLES:
        marks = pointkit.load(source)
        cases = [(True, np.zeros((1, 1), bool))]
        if marks.color:
            cases.append((False, np.full((1, 1, 3), (10, 20, 30), np.uint8)))
        for binary, pixel in cases:
            fresh, flag = pointkit.render(marks, binary=binary, background=(10, 20, 30),
                                          scale=1.5, with_outside=True)
            base = np.broadcast_to(pixel, fresh.shape).copy()
            before = base.copy()
            out, outside = pointkit.render_onto(marks, base, scale=1.5)
            assert np.array_equal(out, fresh), source
            assert outside is flag
            assert np.array_equal(base, before)      # drawn on a copy


@needs_onto
def test_onto_in_place_and_on_a_crop():
    marks = PointList(20, 20)
    marks.add_line(0, 5, 19, 5)
    image = np.zeros((40, 40, 3), np.uint8)
    out, outside = pointkit.render_onto(marks, image, inplace=True, ink="#00ff00")
    assert out is image and outside is False
    assert (image[5, 0:20] == [0, 255, 0]).all() and not image[6:].any()
    crop = np.zeros((40, 40, 3), np.uint8)
    view = crop[10:30, 10:30]                     # rows far apart: still drawable in place
    pointkit.render_onto(marks, view, inplace=True, ink="#00ff00")
    assert (crop[15, 10:30] == [0, 255, 0]).all() and crop[:, :10].sum() == 0
    small = np.zeros((10, 10), bool)
    out, outside = pointkit.render_onto(marks, small, inplace=True)
    assert outside is True and out[5].all() and out.sum() == 10


@needs_onto
@pytest.mark.parametrize("color", [True, False])
def test_onto_frames_in_every_channel_order(color):
    # Drawing onto a BGR, RGBA or BGRA frame (a crop of a larger one, in place) gives the
    # pixels of turning it into RGB, drawing and turning it back; alpha never changes.
    rng = np.random.default_rng(7)
    marks = PointList(60, 40, color=color)
    for k in range(40):
        kind = k % 3
        x, y = rng.uniform(-5, 65), rng.uniform(-5, 45)
        rgb = tuple(int(c) for c in rng.integers(0, 256, 3))
        if kind == 0:
            marks.add_point(x, y, size=rng.uniform(0, 6), color=rgb)
        elif kind == 1:
            marks.add_line(x, y, rng.uniform(-5, 65), rng.uniform(-5, 45), size=3, color=rgb)
        else:
            marks.add_ellipse(x, y, rng.uniform(0, 9), rng.uniform(0, 9), size=1, color=rgb)
    for order, take in [("rgb", [0, 1, 2]), ("bgr", [2, 1, 0]), ("rgba", [0, 1, 2, 3]),
                        ("bgra", [2, 1, 0, 3])]:
        big = rng.integers(0, 256, (50, 70, len(take)), dtype=np.uint8)
        frame = big[5:45, 3:63]                      # rows 70 pixels apart
        as_rgb = np.ascontiguousarray(frame[:, :, take[:3]])
        want, want_outside = pointkit.render_onto(marks, as_rgb, ink=(9, 200, 40))
        before = big.copy()
        out, outside = pointkit.render_onto(marks, frame, inplace=True, ink=(9, 200, 40),
                                            order=order)
        assert out is frame and outside is want_outside
        expected = before.copy()
        crop = expected[5:45, 3:63]
        for c in range(3):
            crop[:, :, take[c]] = want[:, :, c]
        assert np.array_equal(big, expected), order
        copy, _ = pointkit.render_onto(marks, before[5:45, 3:63], ink=(9, 200, 40), order=order)
        assert np.array_equal(copy, expected[5:45, 3:63]), order


def test_onto_refuses_bad_images():
    marks = PointList(5, 5)
    bad = [
        (np.zeros((5, 5, 2), np.uint8), ValueError, "must be"),
        (np.zeros((5, 5), np.uint8), ValueError, "must be"),
        (np.zeros((5, 5, 3), np.float32), ValueError, "must be"),
        ([[0, 0], [0, 0]], TypeError, "NumPy array"),
    ]
    for image, error, message in bad:
        with pytest.raises(error, match=message):
            pointkit.render_onto(marks, image)
    if not pointkit.HAVE_RENDER_ONTO:
        with pytest.raises(NotImplementedError):
            pointkit.render_onto(marks, np.zeros((5, 5, 3), np.uint8))
        return
    frozen = np.zeros((5, 5, 3), np.uint8)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="writable"):
        pointkit.render_onto(marks, frozen, inplace=True)
    with pytest.raises(ValueError, match="side by side"):
        pointkit.render_onto(marks, np.zeros((5, 10, 3), np.uint8)[:, ::2], inplace=True)
    for image, order in [(np.zeros((5, 5, 3), np.uint8), "rgba"),
                         (np.zeros((5, 5, 3), np.uint8), "hsv"),
                         (np.zeros((5, 5), bool), "bgr")]:
        with pytest.raises(ValueError, match="order"):
            pointkit.render_onto(marks, image, order=order)
    # A copy is drawn for any layout.
    pointkit.render_onto(marks, np.zeros((5, 10, 3), np.uint8)[:, ::2])


def random_marks(rng, color, width=40, height=30, count=30):
    marks = PointList(width, height, color=color)
    for k in range(count):
        x, y = rng.uniform(-3, width + 3), rng.uniform(-3, height + 3)
        rgb = tuple(int(c) for c in rng.integers(0, 256, 3))
        if k % 3 == 0:
            marks.add_point(x, y, size=rng.uniform(0, 4), color=rgb)
        elif k % 3 == 1:
            marks.add_line(x, y, rng.uniform(0, width), rng.uniform(0, height), size=rng.uniform(0, 3),
                           color=rgb)
        else:
            marks.add_ellipse(x, y, rng.uniform(0, 8), rng.uniform(0, 8), size=1, color=rgb)
    return marks


@pytest.mark.parametrize("k", [1, 2, 4])
@pytest.mark.parametrize("color", [True, False])
def test_smooth_is_the_fine_rendering_box_filtered(k, color):
    # A list at (0, 0) whose size fills whole pixels: its fine grid is its rendering at k
    # times the scale. Drawn fine pixels are those two renderings on black and on white
    # agree on; each pixel is the mean of its k x k, background where nothing is drawn.
    rng = np.random.default_rng(k)
    marks = random_marks(rng, color)
    bg = np.array([30, 160, 90])
    if color:
        black = pointkit.render(marks, scale=2 * k, background=(0, 0, 0)).astype(np.int64)
        white = pointkit.render(marks, scale=2 * k, background=(255, 255, 255)).astype(np.int64)
        drawn = (black == white).all(axis=2)
        fine = np.where(drawn[..., None], black, 0)
    else:
        drawn = pointkit.render(marks, scale=2 * k, binary=True)
    h, w = drawn.shape[0] // k, drawn.shape[1] // k
    D = drawn.reshape(h, k, w, k).sum(axis=(1, 3))
    kk = k * k
    got = pointkit.render(marks, scale=2, binary=not color, smooth=k, background=tuple(bg))
    if color:
        S = fine.reshape(h, k, w, k, 3).sum(axis=(1, 3))
        want = (S + (kk - D)[..., None] * bg + kk // 2) // kk
        assert got.dtype == np.uint8 and got.shape == (h, w, 3)
    elif k == 1:
        want = D.astype(bool)
    else:
        want = 255 - (255 * D + kk // 2) // kk
        assert got.dtype == np.uint8 and got.shape == (h, w)
    assert np.array_equal(got, want)


@needs_onto
def test_onto_with_opacity_smooth_and_threads():
    rng = np.random.default_rng(5)
    marks = random_marks(rng, True)
    photo = rng.integers(0, 256, (30, 40, 3), dtype=np.uint8)
    out, _ = pointkit.render_onto(marks, photo, opacity=0.0)
    assert np.array_equal(out, photo)                      # nothing covers the picture
    full, _ = pointkit.render_onto(marks, photo)
    half, _ = pointkit.render_onto(marks, photo, opacity=0.5)
    a = round(0.5 * 256)
    assert np.array_equal(half, (photo.astype(int) * (256 - a) + full.astype(int) * a + 128) >> 8)
    smooth, _ = pointkit.render_onto(marks, photo, smooth=3)
    assert not np.array_equal(smooth, full)
    for threads in (2, 3):                                 # the same bytes
        again, _ = pointkit.render_onto(marks, photo, smooth=3, threads=threads)
        assert np.array_equal(again, smooth)
        assert np.array_equal(pointkit.render(marks, smooth=2, threads=threads),
                              pointkit.render(marks, smooth=2))
    bgr, _ = pointkit.render_onto(marks, photo[:, :, ::-1].copy(), smooth=3, order="bgr")
    assert np.array_equal(bgr[:, :, ::-1], smooth)
    bad = [
        (lambda: pointkit.render_onto(marks, np.zeros((5, 5), bool), smooth=2), "bool image"),
        (lambda: pointkit.render_onto(marks, photo, opacity=1.5), "opacity"),
        (lambda: pointkit.render_onto(marks, photo, smooth=9), "smooth"),
        (lambda: pointkit.render(marks, smooth=0), "smooth"),
        (lambda: pointkit.render(marks, threads=0), "threads"),
    ]
    for call, says in bad:
        with pytest.raises(ValueError, match=says):
            call()
