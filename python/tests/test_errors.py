"""Every way a Python caller can hand the binding a bad argument ends in an exception that
says what was wrong, never in a crash or an assertion of the library."""

import io
import math
import random

import numpy as np
import pytest

import pointkit
from pointkit import Element, PointList

BIG = 1e39          # beyond float range
HUGE = 2 ** 70      # beyond any C integer


@pytest.mark.parametrize("call, error, message", [
    (lambda: PointList(0, 10), ValueError, "greater than 0"),
    (lambda: PointList(10, -1), ValueError, "greater than 0"),
    (lambda: PointList(math.nan, 10), ValueError, "width must be a finite"),
    (lambda: PointList(BIG, 10), ValueError, "within float range"),
    (lambda: PointList(1e-50, 10), ValueError, "greater than 0"),   # 0 in single precision
    (lambda: PointList(10, 10, origin=(math.inf, 0)), ValueError, "xbase"),
    (lambda: PointList(10, 10, origin=(1, 2, 3)), TypeError, "pair"),
    (lambda: PointList(10, 10, comment="a\0b"), ValueError, "NUL"),
    (lambda: PointList(10, 10, comment=5), TypeError, "str or bytes"),
    (lambda: PointList("10", 10), TypeError, ""),
    (lambda: Element(0, 1, 2), ValueError, "kind must be 1 to 4"),
    (lambda: Element(5, 1, 2), ValueError, "kind must be 1 to 4"),
    (lambda: Element(HUGE, 1, 2), ValueError, "kind must be 1 to 4"),
    (lambda: Element(1.0, 1, 2), TypeError, "integer"),
    (lambda: Element("q", 1, 2), ValueError, "unknown element kind"),
    (lambda: Element("p", math.nan, 2), ValueError, "x1"),
    (lambda: Element("l", 1, 2, 3, -math.inf), ValueError, "y2"),
    (lambda: Element("p", 1, 2, size=math.nan), ValueError, "size"),
    (lambda: Element("p", 1, 2, size=BIG), ValueError, "size"),
    (lambda: Element("p", 1, 2, color=(256, 0, 0)), ValueError, "0 to 255"),
    (lambda: Element("p", 1, 2, color=(-1, 0, 0)), ValueError, "0 to 255"),
    (lambda: Element("p", 1, 2, color=(1.5, 0, 0)), TypeError, "integer"),
    (lambda: Element("p", 1, 2, color=(1, 2)), TypeError, "a colour is"),
    (lambda: Element("p", 1, 2, color="#12345"), ValueError, "#rrggbb"),
    (lambda: Element("p", 1, 2, color="#12345g"), ValueError, "#rrggbb"),
    (lambda: Element("p", 1, 2, color=0x1000000), ValueError, "0 to 0xFFFFFF"),
    (lambda: Element("p", 1, 2, color=-HUGE), ValueError, "0 to 0xFFFFFF"),
    (lambda: Element("p", 1, 2, color=True), TypeError, "a colour is"),
    (lambda: pointkit.loads(5), TypeError, "str or bytes"),
    (lambda: pointkit.load(5), TypeError, "path or a file object"),
    (lambda: pointkit.load("a\0b"), ValueError, "NUL"),
    (lambda: pointkit.load(io.StringIO("")), pointkit.FormatError, "empty input"),
])
def test_bad_arguments_raise(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.fixture
def marks():
    m = PointList(10, 10, color=True)
    m.add_point(1, 1)
    return m


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m[1], IndexError, "out of range"),
    (lambda m: m[-2], IndexError, "out of range"),
    (lambda m: m[HUGE], IndexError, "out of range"),
    (lambda m: m["0"], TypeError, "integer"),
    (lambda m: m.__delitem__(3), IndexError, "out of range"),
    (lambda m: m.__setitem__(3, Element("p", 0, 0)), IndexError, "out of range"),
    (lambda m: m.__setitem__(0, "p"), TypeError, ""),
    (lambda m: m.pop(7), IndexError, "out of range"),
    (lambda m: m.remove(Element("p", 9, 9)), ValueError, "not in the list"),
    (lambda m: m.append((1, 1)), TypeError, ""),
    (lambda m: m.add_point(1, math.nan), ValueError, "y1"),
    (lambda m: m.add_line(0, 0, BIG, 0), ValueError, "x2"),
    (lambda m: m.add_ellipse(0, 0, 1, 1, size=-math.inf), ValueError, "size"),
    (lambda m: m.add_fill(0, 0, color="red"), ValueError, "#rrggbb"),
    (lambda m: setattr(m, "width", 0), ValueError, "greater than 0"),
    (lambda m: setattr(m, "height", math.nan), ValueError, "height"),
    (lambda m: setattr(m, "origin", (0, BIG)), ValueError, "ybase"),
    (lambda m: setattr(m, "comment", "\0"), ValueError, "NUL"),
    (lambda m: m.extend(5), TypeError, "structured array"),
    (lambda m: m.extend([Element("p", 0, 0), 3]), TypeError, "Elements"),
    (lambda m: m._append_records(np.zeros(2, np.int64)), TypeError, "ELEMENT_DTYPE"),
    (lambda m: m._append_records(np.zeros(2, pointkit.ELEMENT_DTYPE)), ValueError,
     "element 0: an element kind"),
    (lambda m: m.save(5), TypeError, "path or a file object"),
    (lambda m: pointkit.render(m, scale=0), ValueError, "greater than 0"),
    (lambda m: pointkit.render(m, scale=-1), ValueError, "greater than 0"),
    (lambda m: pointkit.render(m, scale=math.nan), ValueError, "finite"),
    (lambda m: pointkit.render(m, scale=(1, 2, 3)), TypeError, "pair"),
    (lambda m: pointkit.render(m, scale="2"), TypeError, "real number"),
    (lambda m: pointkit.render(m, scale=1e-46), ValueError, "greater than 0"),
    (lambda m: pointkit.render(m, scale=1e30), ValueError, "32-bit"),
    (lambda m: pointkit.render(m, scale=(3e7, 3e7)), MemoryError, "more memory"),
    (lambda m: pointkit.render(m, background=(0, 0, 256)), ValueError, "0 to 255"),
    (lambda m: pointkit.render(m, background="#xyzxyz"), ValueError, "#rrggbb"),
    (lambda m: pointkit.render("not a list"), TypeError, ""),
    (lambda m: pointkit.render_onto(m, np.zeros((0, 5, 3), np.uint8)), ValueError, ""),
    (lambda m: pointkit.render_onto(m, np.zeros((5, 5, 3), np.uint8), scale=0), ValueError,
     "greater than 0"),
    (lambda m: pointkit.render_onto(m, np.zeros((5, 5, 3), np.uint8), ink=(1, 2, 300)),
     ValueError, "0 to 255"),
    (lambda m: pointkit.render_file("a.mrk", 5), TypeError, "two paths"),
    (lambda m: pointkit.render_files([("a.mrk", "b.png")], scale=0), ValueError, "greater than 0"),
])
def test_bad_arguments_leave_the_list_as_it_was(marks, call, error, message):
    before = marks.dumps()
    with pytest.raises(error, match=message):
        call(marks)
    assert marks.dumps() == before


def test_render_file_errors(tmp_path):
    good = tmp_path / "good.mrk"
    good.write_text("MRK 0 0 4 4\np 1 1\n")
    bad = tmp_path / "bad.mrk"
    bad.write_text("MRK 0 0 4 4\np 1\n")
    cases = [
        (good, tmp_path / "out.gif", ValueError, "must end in"),
        (good, tmp_path / "out.ppm", ValueError, "a binary image goes to .pbm"),  # binary below
        (bad, tmp_path / "out.png", pointkit.FormatError, "bad.mrk:2: too few"),
        (tmp_path / "missing.mrk", tmp_path / "out.png", FileNotFoundError, "missing.mrk"),
        (good, tmp_path / "no" / "out.png", OSError, "cannot be written"),
    ]
    for source, output, error, message in cases:
        with pytest.raises(error, match=message):
            pointkit.render_file(source, output, binary=True)
        assert not output.exists()
    assert list(tmp_path.iterdir()) == [good, bad] or set(tmp_path.iterdir()) == {good, bad}


def random_value(rng):
    return rng.choice([
        0, 1, -1, 4, 5, 255, 256, -(2 ** 63), 2 ** 64, 0.5, -0.0, 1e-45, 1e-300, 3.4e38, 1e39,
        math.nan, math.inf, -math.inf, True, None, "", "p", "#ff00ff", "\0", b"\xff", (1, 2),
        (1, 2, 3), (300, 0, 0), [math.nan, 1], object(), np.int64(2), np.float32(np.nan),
        np.zeros(3), np.zeros((2, 2), bool), np.zeros((3, 3, 3), np.uint8), {"kind": [9]},
    ])


def test_random_arguments_never_crash():
    rng = random.Random(16)
    calls = [
        lambda *a: PointList(*a[:5]),
        lambda *a: Element(*a[:7]),
        lambda *a: pointkit.loads(a[0]),
        lambda *a: pointkit.render(*a[:2], binary=bool(a[2]), background=a[3]),
        lambda *a: pointkit.render_onto(a[0], a[1], a[2], inplace=bool(a[3]), ink=a[4]),
        lambda *a: pointkit.render_file(*a[:3]),
    ]
    methods = ["add_point", "add_line", "add_ellipse", "add_fill", "append", "extend", "pop",
               "remove", "__getitem__", "__setitem__", "__delitem__", "save"]
    allowed = (ValueError, TypeError, IndexError, OSError, MemoryError, NotImplementedError,
               OverflowError, AttributeError)
    marks = PointList(50, 50, color=True)
    for _ in range(4000):
        args = [random_value(rng) for _ in range(7)]
        if rng.random() < 0.3:
            args[0] = marks
        try:
            if rng.random() < 0.5:
                rng.choice(calls)(*args)
            else:
                name = rng.choice(methods)
                if name == "save" and isinstance(args[0], (str, bytes)):
                    continue   # no files named after random values
                getattr(marks, name)(*args[: rng.randint(0, 5)])
        except allowed:
            pass
    # The list is still whole: it saves and reads back.
    assert pointkit.loads(marks.dumps()).dumps() == marks.dumps()
