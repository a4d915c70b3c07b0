"""Point lists from Python: the model, the text format both ways, and the bulk columns."""

import io
import pickle

import numpy as np
import pytest

import pointkit
from pointkit import Element, Kind, PointList

from conftest import EXAMPLES


def sample(color=True):
    marks = PointList(200, 100, color=color, origin=(-5, 2.5), comment="first\nsecond")
    marks.add_point(1, 2, size=2.5, color=(255, 0, 128))
    marks.add_line(10, 20, 190, 80, size=3, color="#102030")
    marks.add_ellipse(120, 60, 30, 20, color=0x00FF88)
    marks.add_fill(5, 6)
    return marks


def test_header_and_elements():
    marks = sample()
    assert (marks.width, marks.height, marks.origin, marks.color) == (200, 100, (-5, 2.5), True)
    assert marks.comment == "first\nsecond"
    assert len(marks) == 4
    assert [e.kind for e in marks] == [Kind.POINT, Kind.LINE, Kind.ELLIPSE, Kind.FILL]
    assert marks[0] == Element("p", 1, 2, size=2.5, color=(255, 0, 128))
    assert marks[1].color == (0x10, 0x20, 0x30)
    assert marks[2].color == (0, 255, 0x88)
    assert marks[3].color == (255, 255, 255)          # white unless told otherwise
    assert (marks[-2].x2, marks[-2].y2) == (30, 20)   # the ellipse's semi-axes
    assert marks[1:3] == [marks[1], marks[2]]
    assert Element(Kind.POINT, 1, 2, 7, 8) == Element(1, 1, 2)   # points keep no second pair
    assert Element("line", 0, 0, 1, 1, size=-3).size == 0        # a negative pen is 0

    marks[0] = Element("fill", 3, 4)
    assert marks[0].kind == Kind.FILL
    del marks[1]
    assert marks.pop().kind == Kind.FILL
    marks.remove(Element(Kind.FILL, 3, 4))
    assert [e.kind for e in marks] == [Kind.ELLIPSE]
    marks.append(Element("p", 9, 9))
    assert len(marks) == 2 and marks[-1].x1 == 9

    marks.width, marks.height, marks.origin = 10, 20, (1, 2)
    marks.comment = ""
    marks.color = False
    assert (marks.width, marks.height, marks.origin, marks.comment) == (10, 20, (1, 2), "")


def test_round_trips_through_every_form(tmp_path):
    marks = sample()
    text = marks.dumps()
    assert text.startswith("CMRK -5.000000 2.500000 200.000000 100.000000\n\n#first\n#second\n\n")
    assert "2.500000p\t1.000000 2.000000\t0xff0080\n" in text

    path = tmp_path / "a.cmrk"
    marks.save(path)
    marks.save(str(tmp_path / "b.cmrk"))
    binary, textual = io.BytesIO(), io.StringIO()
    marks.save(binary)
    marks.save(textual)
    copies = [
        pointkit.load(path), pointkit.load(str(tmp_path / "b.cmrk")),
        pointkit.load(io.BytesIO(binary.getvalue())), pointkit.load(io.StringIO(textual.getvalue())),
        pointkit.loads(text), pointkit.loads(text.encode()),
        pickle.loads(pickle.dumps(marks)), marks.copy(),
    ]
    for copy in copies:
        assert copy.dumps() == text
        assert list(copy) == list(marks)

    # Plain lists save no colours: their elements read back white.
    plain = sample(color=False)
    back = pointkit.loads(plain.dumps())
    assert back.color is False and all(e.color == (255, 255, 255) for e in back)


def test_examples_load_and_save_back_the_same():
    assert EXAMPLES, "the repository's example lists"
    for path in EXAMPLES:
        marks = pointkit.load(path)
        assert pointkit.loads(marks.dumps()).dumps() == marks.dumps()


def test_comment_bytes_survive():
    # A comment is bytes to the library: text that is not UTF-8 comes back unchanged.
    marks = pointkit.loads(b"MRK 0 0 1 1\n#caf\xe9 \xff\n")
    assert marks.comment == "caf\udce9 \udcff"
    assert pointkit.loads(marks.dumps().encode("utf-8", "surrogateescape")).comment == marks.comment


LONG = " " * 10 + "p 1 2" + " " * 284 + "x" + " " * 9 + "q\n"


@pytest.mark.parametrize("text, line, reason", [
    ("", 1, "empty input"),
    ("XYZ 0 0 1 1\n", 1, "'XYZ' is not a point-list header"),
    ("MRK 0 0 10\n", 1, "height is missing"),
    ("MRK 0 0\n  10 nan\n", 2, "height is missing or not a finite number"),
    ("MRK 0 0 0 10\n", 1, "width and height must be greater than 0"),
    ("MRK 0 0 10 10\n\n#c\np 1 2\n\n  x 3 4\n", 6, "unknown element letter 'x'"),
    ("MRK 0 0 10 10\np 1\n", 2, "too few coordinates for a point (needs 2, found 1)"),
    ("MRK 0 0 10 10\n3\n", 2, "a size without an element letter"),
    ("CMRK 0 0 10 10\np 1 2 0xff\nl 0 0 1 1\n", 3, "no colour after the coordinates"),
    ("MRK 0 0 10 10\np 1e39 2\n", 2, "not a finite number"),
    # Told as the command-line program tells them: the reasons follow the reader's steps.
    ("MRK 0 0 10 10\nnan p 1 2\n", 2, "the pen size is not a finite number"),
    ("CMRK 0 0 10 10\nP 1 21E- 02\n", 2, "no colour after the coordinates"),
    # The reader takes a line 299 characters at a time; the piece after is its own line.
    ("MRK 0 0 10 10\np 1 2" + " " * 300 + "x\n", 2, "in a line longer than 298 characters"),
    # The first element line is read from where the header's whitespace ends, so its pieces
    # are cut from there: the x is inside the first piece, after the point's coordinates,
    # and the second piece starts at the q. A later line is cut from its start: there the
    # second piece starts at the x.
    ("MRK 0 0 10 10\n" + LONG, 2, "unknown element letter 'q'"),
    ("MRK 0 0 10 10\np 1 2\n" + LONG, 3, "unknown element letter 'x'"),
])
def test_malformed_lists_name_their_line(text, line, reason):
    with pytest.raises(pointkit.FormatError) as caught:
        pointkit.loads(text)
    assert caught.value.line == line
    assert str(caught.value).startswith(f"<string>:{line}: ")
    assert reason in str(caught.value)
    assert isinstance(caught.value, ValueError)


def test_load_names_the_file(tmp_path):
    path = tmp_path / "bad.mrk"
    path.write_text("MRK 0 0 1 1\np 1 2\nq\n")
    with pytest.raises(pointkit.FormatError, match=r"bad\.mrk:3: unknown element letter"):
        pointkit.load(path)
    with pytest.raises(FileNotFoundError):
        pointkit.load(tmp_path / "missing.mrk")
    with pytest.raises(OSError):
        sample().save(tmp_path / "no" / "such" / "dir.mrk")


def random_columns(rng, n):
    return {
        "kind": rng.integers(1, 5, n),
        "size": rng.uniform(0, 5, n),
        "x1": rng.uniform(-100, 100, n), "y1": rng.uniform(-100, 100, n),
        "x2": rng.uniform(-100, 100, n), "y2": rng.uniform(-100, 100, n),
        "red": rng.integers(0, 256, n), "green": rng.integers(0, 256, n),
        "blue": rng.integers(0, 256, n),
    }


def test_bulk_columns_match_elements_both_ways():
    rng = np.random.default_rng(16)
    cols = random_columns(rng, 5000)
    marks = PointList(100, 100, color=True)
    marks.extend(cols)
    assert len(marks) == 5000
    out = marks.to_columns()
    np.testing.assert_array_equal(out["kind"], cols["kind"])
    for name in ("size", "x1", "y1"):
        np.testing.assert_array_equal(out[name], cols[name].astype(np.float32))
    for name in ("x2", "y2"):  # points and fills keep no second pair
        expected = np.where((cols["kind"] == 2) | (cols["kind"] == 3), cols[name], 0)
        np.testing.assert_array_equal(out[name], expected.astype(np.float32))
    for name in ("red", "green", "blue"):
        np.testing.assert_array_equal(out[name], cols[name])

    # Element by element, the same records.
    records = marks.to_array()
    assert records.dtype == pointkit.ELEMENT_DTYPE and records.dtype.itemsize == 24
    for i in (0, 1, 2499, 4999):
        e, r = marks[i], records[i]
        assert (int(e.kind), *e.color, e.size, e.x1, e.y1, e.x2, e.y2) == tuple(r.tolist())

    # The structured array goes back in as it came out; so do other forms of colour.
    again = PointList(100, 100, color=True)
    again.extend(records)
    again.extend({"kind": 1, "x1": [1, 2], "y1": 3, "color": [[1, 2, 3], [4, 5, 6]]})
    again.extend({"kind": [4], "x1": [0], "y1": [0], "color": np.array([0x102030])})
    again.extend({"kind": 1, "x1": [0, 0, 0], "y1": 0, "color": [1, 2, 3]})   # numbers
    again.extend({"kind": 1, "x1": [0, 0], "y1": 0, "color": [[7, 8, 9]]})    # one triple
    again.extend([Element("p", 7, 8, color=(9, 9, 9))])
    np.testing.assert_array_equal(again.to_array()[:5000], records)
    assert [e.color for e in again[5000:]] == [(1, 2, 3), (4, 5, 6), (16, 32, 48), (0, 0, 1),
                                               (0, 0, 2), (0, 0, 3), (7, 8, 9), (7, 8, 9),
                                               (9, 9, 9)]
    assert again.dumps().count("\n") == marks.dumps().count("\n") + 9


@pytest.mark.parametrize("columns, error, message", [
    ({"x1": [1], "y1": [1]}, ValueError, "'kind' is required"),
    ({"kind": [0], "x1": [1], "y1": [1]}, ValueError, "outside 1 to 4"),
    ({"kind": [257], "x1": [1], "y1": [1]}, ValueError, "outside 1 to 4"),  # no wrap to 1
    ({"kind": [1.0], "x1": [1], "y1": [1]}, TypeError, "integers"),
    ({"kind": [1, 1], "x1": [1, np.nan], "y1": [1, 1]}, ValueError, "'x1': value at 1"),
    ({"kind": [1], "x1": [1e39], "y1": [1]}, ValueError, "within float range"),
    ({"kind": [1], "x1": [1], "y1": [1], "size": [np.inf]}, ValueError, "'size'"),
    ({"kind": [1], "x1": [1], "y1": [1], "red": [256]}, ValueError, "outside 0 to 255"),
    ({"kind": [1], "x1": [1], "y1": [1], "color": [0x1000000]}, ValueError, "outside"),
    ({"kind": [1], "x1": [1], "y1": [1], "color": [[1, 2]]}, ValueError, "(N, 3)"),
    ({"kind": [1, 1], "x1": [1, 2, 3], "y1": [1, 2]}, ValueError, "differ in length"),
    ({"kind": [1], "x1": [1], "y1": [1], "z": [1]}, ValueError, "unknown columns"),
    ({"kind": [[1]], "x1": [1], "y1": [1]}, ValueError, "one-dimensional"),
])
def test_bad_columns_add_nothing(columns, error, message):
    marks = sample()
    before = marks.dumps()
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        marks.extend(columns)
    assert marks.dumps() == before


def test_a_million_detections_in_one_call():
    n = 1_000_000
    rng = np.random.default_rng(1)
    marks = PointList(1000, 1000)
    marks.extend({"kind": 1, "x1": rng.uniform(0, 1000, n), "y1": rng.uniform(0, 1000, n)})
    assert len(marks) == n
    np.testing.assert_array_equal(marks.to_columns()["kind"], np.ones(n, np.uint8))


@pytest.mark.parametrize("index", [
    slice(2, None), slice(None, None, 2), slice(None, None, -2), slice(-3, -1), slice(5, 1),
    slice(1, 8, 3), 0, -1, 4,
])
def test_indexing_and_deletion_follow_python_lists(index):
    marks = PointList(10, 10)
    for i in range(9):
        marks.add_point(i, 0)
    model = list(marks)
    assert marks[index] == model[index]
    del marks[index]
    del model[index]
    assert list(marks) == model
    marks.add_point(99, 0)       # the list stays whole after removals
    assert marks[-1].x1 == 99 and len(marks) == len(model) + 1
