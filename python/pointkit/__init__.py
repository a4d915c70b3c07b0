"""pointkit: point lists (points, lines, ellipses and flood fills with a pen size and a colour),
their text format, and their rendering into NumPy arrays.

    import pointkit
    marks = pointkit.PointList(200, 100, color=True)
    marks.add_line(10, 20, 190, 80, size=3, color=(255, 0, 0))
    rgb = pointkit.render(marks, scale=2)          # (200, 400, 3) uint8
    marks.save("frame.cmrk")

Bulk access: PointList.to_array() / to_columns() and PointList.extend() move whole NumPy
columns at once. render_files() renders many list files, and render_tiles() writes a Deep Zoom pyramid of one,
on a Dask cluster when given a client.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Mapping
from typing import Any, Iterable, NamedTuple, Sequence

import numpy as np

from ._pointkit import (
    ELEMENT_DTYPE,
    HAVE_RENDER_ONTO,
    Element,
    FormatError,
    Kind,
    PointList,
    load,
    loads,
    render,
    render_file,
    render_onto,
)
from ._pointkit import (_check_render_args, _Tiler, _tiles_descriptor, _tiles_level,
                        _tiles_levels, _tiles_pyramid)

__all__ = [
    "ELEMENT_DTYPE", "Element", "FileResult", "FormatError", "HAVE_RENDER_ONTO", "Kind",
    "PointList", "load", "loads", "render", "render_file", "render_files", "render_onto",
    "render_tiles",
]

_FLOAT_FIELDS = ("size", "x1", "y1", "x2", "y2")
_COLOR_FIELDS = ("red", "green", "blue")
_FLOAT_MAX = float(np.finfo(np.float32).max)


def _column(name: str, values: Any, n: int | None) -> np.ndarray:
    col = np.asarray(values)
    if col.ndim > 1:
        raise ValueError(f"column {name!r} must be one-dimensional, got shape {col.shape}")
    if n is not None and col.ndim == 1 and col.shape[0] != n:
        raise ValueError(f"column {name!r} has {col.shape[0]} values, expected {n}")
    return col


def _integers(name: str, col: np.ndarray, low: int, high: int) -> np.ndarray:
    if col.dtype == np.bool_ or not np.issubdtype(col.dtype, np.integer):
        raise TypeError(f"column {name!r} must hold integers, got {col.dtype}")
    bad = np.flatnonzero((col < low) | (col > high)) if col.size else []
    if len(bad):
        i = int(bad[0])
        value = col.flat[i] if col.ndim else col
        raise ValueError(f"column {name!r}: value {value} at {i} is outside {low} to {high}")
    return col


def _reals(name: str, col: np.ndarray) -> np.ndarray:
    if col.dtype == np.bool_ or not (np.issubdtype(col.dtype, np.floating)
                                     or np.issubdtype(col.dtype, np.integer)):
        raise TypeError(f"column {name!r} must hold real numbers, got {col.dtype}")
    wide = col.astype(np.float64)
    bad = np.flatnonzero(~np.isfinite(wide) | (np.abs(wide) > _FLOAT_MAX)) if wide.size else []
    if len(bad):
        i = int(bad[0])
        raise ValueError(f"column {name!r}: value at {i} is not a finite number within float range")
    return wide


def _records(data: Any) -> np.ndarray:
    """Element records of ELEMENT_DTYPE from a structured array or a mapping of columns."""
    if isinstance(data, np.ndarray) and data.dtype.names is not None:
        columns = {name: data[name] for name in data.dtype.names}
    elif isinstance(data, Mapping):
        columns = dict(data)
    else:
        raise TypeError("extend() takes a structured array, a mapping of columns or Elements")
    known = set(ELEMENT_DTYPE.names) | {"color"}
    unknown = sorted(set(columns) - known)
    if unknown:
        raise ValueError(f"unknown columns {unknown}; known are {sorted(known)}")
    for required in ("kind", "x1", "y1"):
        if required not in columns:
            raise ValueError(f"column {required!r} is required")
    if "color" in columns and any(c in columns for c in _COLOR_FIELDS):
        raise ValueError("give either 'color' or 'red', 'green', 'blue', not both")

    cols = {name: np.asarray(values) for name, values in columns.items()}
    lengths = {c.shape[0] for name, c in cols.items()
               if c.ndim >= 1 and not (name == "color" and c.ndim == 2 and c.shape[0] == 1)}
    if len(lengths) > 1:
        raise ValueError(f"columns differ in length: {sorted(lengths)}")
    n = lengths.pop() if lengths else 1

    out = np.zeros(n, dtype=ELEMENT_DTYPE)
    out["kind"] = _integers("kind", _column("kind", cols["kind"], n), 1, 4)
    for name in _FLOAT_FIELDS:
        if name in cols:
            out[name] = _reals(name, _column(name, cols[name], n))
    if "color" in cols:
        color = cols["color"]
        # (N, 3) or (1, 3) components; one dimension is always 0xRRGGBB numbers, so that a
        # column of three numbers is never taken for one colour.
        if color.ndim == 2:
            if color.shape[-1] != 3:
                raise ValueError(f"column 'color' must be (N, 3), got shape {color.shape}")
            color = _integers("color", color, 0, 255)
            rgb = np.broadcast_to(color, (n, 3))
            out["red"], out["green"], out["blue"] = rgb[:, 0], rgb[:, 1], rgb[:, 2]
        else:
            color = _integers("color", _column("color", color, n), 0, 0xFFFFFF)
            out["red"], out["green"], out["blue"] = color >> 16, (color >> 8) & 255, color & 255
    else:
        for name in _COLOR_FIELDS:
            out[name] = _integers(name, _column(name, cols[name], n), 0, 255) if name in cols else 255
    return out


def _extend(self: PointList, data: Any) -> None:
    """Appends many elements at once: a structured array (fields of ELEMENT_DTYPE), a mapping
    of columns, or an iterable of Elements. Columns: kind, x1, y1 required; size, x2, y2
    (default 0) and the colour as red, green, blue (default 255 each) or color ((N, 3) or
    (1, 3) components, or 0xRRGGBB numbers). Scalars broadcast. Every value is checked first: all
    elements are appended or none (ValueError, TypeError)."""
    if isinstance(data, np.ndarray) or isinstance(data, Mapping):
        self._append_records(_records(data))
        return
    try:
        elements = list(data)
    except TypeError:
        raise TypeError("extend() takes a structured array, a mapping of columns or Elements") from None
    if not all(isinstance(e, Element) for e in elements):
        raise TypeError("extend() takes a structured array, a mapping of columns or Elements")
    out = np.zeros(len(elements), dtype=ELEMENT_DTYPE)
    for i, e in enumerate(elements):
        out[i] = (int(e.kind), *e.color, e.size, e.x1, e.y1, e.x2, e.y2)
    self._append_records(out)


def _to_columns(self: PointList) -> dict[str, np.ndarray]:
    """All elements as a dict of NumPy columns (kind, red, green, blue, size, x1, y1, x2, y2),
    the form extend() takes back."""
    records = self.to_array()
    return {name: np.ascontiguousarray(records[name]) for name in ELEMENT_DTYPE.names}


def _copy(self: PointList) -> PointList:
    """An independent copy: header, comment and every element."""
    other = PointList(self.width, self.height, color=self.color, origin=self.origin,
                      comment=self.comment)
    other._append_records(self.to_array())
    return other


def _reduce(self: PointList):
    # Pickled as its header and element records, so lists travel to Dask workers exactly.
    return (_rebuild, (self.width, self.height, self.color, self.origin, self.comment,
                       self.to_array()))


def _rebuild(width, height, color, origin, comment, records) -> PointList:
    marks = PointList(width, height, color=color, origin=origin, comment=comment)
    marks._append_records(np.ascontiguousarray(records, dtype=ELEMENT_DTYPE))
    return marks


PointList.extend = _extend
PointList.to_columns = _to_columns
PointList.copy = _copy
PointList.__copy__ = _copy
PointList.__reduce__ = _reduce


class FileResult(NamedTuple):
    """What render_files() did with one (list, picture) pair."""

    source: str
    output: str
    ok: bool
    outside: bool
    error: str | None


def _render_one(source: Any, output: Any, scale: Any, binary: bool,
                background: Any) -> FileResult:
    try:
        outside = render_file(source, output, scale, binary=binary, background=background)
        return FileResult(str(source), str(output), True, bool(outside), None)
    except (ValueError, OSError, MemoryError) as exc:
        return FileResult(str(source), str(output), False, False,
                          f"{type(exc).__name__}: {exc}")


def render_files(pairs: Iterable[tuple[Any, Any]], scale: float | Sequence[float] = 1.0, *,
                 binary: bool = False, background: Any = (0, 0, 0),
                 client: Any = None) -> list[FileResult]:
    """Renders each (list file, picture file) pair as render_file() does and returns one
    FileResult per pair, in order: ok, the out-of-image flag, and the error text of a file
    that failed (a bad list, an unwritable output); one failure does not stop the others.
    Without a client the files are rendered here, one after another; with a Dask
    distributed Client each file is one task on its cluster (the workers must import
    pointkit and see the paths). Bad scale or background raise at once (ValueError)."""
    _check_render_args(scale, background)
    pairs = [(s, o) for s, o in pairs]
    if client is None:
        return [_render_one(s, o, scale, binary, background) for s, o in pairs]
    futures = client.map(_render_one, [s for s, _ in pairs], [o for _, o in pairs],
                         scale=scale, binary=binary, background=background, pure=False)
    return list(client.gather(futures))


# Full-resolution tiles are written by workers that each load and index the list once: the
# index of a list file is kept for the tasks that follow, for as long as the file is unchanged.
_tilers: dict[tuple[Any, ...], _Tiler] = {}
_tilers_lock = threading.Lock()


def _tiler(list_path: str, scale: Any, binary: bool | None, tile: int, overlap: int) -> _Tiler:
    st = os.stat(list_path)
    key = (list_path, st.st_dev, st.st_ino, st.st_mtime_ns, st.st_size,
           tuple(scale) if isinstance(scale, (list, tuple)) else scale, binary, tile, overlap)
    with _tilers_lock:
        found = _tilers.get(key)
        if found is not None:
            return found
    made = _Tiler(list_path, scale, binary, tile, overlap)
    with _tilers_lock:
        _tilers.clear()  # one list at a time: an index holds every element
        _tilers[key] = made
    return made


def _tiles_base_task(list_path: str, out_dzi: str, scale: Any, binary: bool | None, tile: int,
                     overlap: int, ink: Any, first: int, count: int, threads: int) -> bool:
    tiler = _tiler(list_path, scale, binary, tile, overlap)
    return tiler.write_base(out_dzi, ink, first, count, threads)


def _tiles_level_task(plan: tuple[int, ...], out_dzi: str, level: int, first_row: int,
                      row_count: int, threads: int) -> None:
    _tiles_level(plan, out_dzi, level, first_row, row_count, threads)


def render_tiles(list_path: Any, out_dzi: Any, scale: float | Sequence[float] = 1.0, *,
                 tile: int = 254, overlap: int = 1, binary: bool | None = None,
                 ink: Any = (255, 0, 0), threads: int = 1, client: Any = None,
                 batch: int = 64) -> bool:
    """Writes a Deep Zoom pyramid of the list file `list_path` rendered at `scale`: the
    descriptor `out_dzi` (NAME.dzi) and RGBA PNG tiles of `tile` pixels (each widened by
    `overlap` on every side where the level goes on) under NAME_files/, transparent where
    nothing is drawn, the same bytes as `pointkit tiles` writes. binary=None (the default)
    shows a colour list's colour rendering and a plain list's binary one; True the binary
    rendering of either, False the colour one. Binary renderings are drawn in `ink`. Returns the
    out-of-image flag. Without a client the pyramid is written here with `threads` threads;
    with a Dask distributed Client, batches of `batch` full-resolution tiles are tasks on its
    cluster, then the rows of each lower level (the workers must import pointkit, read
    `list_path` and write into the folder of `out_dzi`: a shared folder), with the same bytes.
    ValueError for bad arguments, a list that does not read or a binary list with fills (it
    cannot be cut into tiles); OSError when a file cannot be written."""
    list_path = os.fsdecode(os.fspath(list_path))
    out_dzi = os.fsdecode(os.fspath(out_dzi))
    if isinstance(batch, bool) or not isinstance(batch, int) or batch < 1:
        raise ValueError(f"batch must be a whole number of tiles, 1 or more, got {batch!r}")
    if client is None:
        return _tiles_pyramid(list_path, out_dzi, scale, binary, ink, tile, overlap, threads)
    tiler = _Tiler(list_path, scale, binary, tile, overlap)
    plan = tiler.plan
    sizes = _tiles_levels(plan)
    _tiles_descriptor(plan, out_dzi)
    top = sizes[-1]
    total = top[2] * top[3]
    firsts = list(range(0, total, batch))
    futures = [client.submit(_tiles_base_task, list_path, out_dzi, scale, binary, tile, overlap,
                             ink, f, min(batch, total - f), threads, pure=False)
               for f in firsts]
    outside = tiler.index_outside()
    outside = any(client.gather(futures)) or outside
    del tiler
    for level in range(len(sizes) - 2, -1, -1):
        columns, rows = sizes[level][2], sizes[level][3]
        per_task = max(1, batch // columns)
        if rows <= per_task:
            _tiles_level(plan, out_dzi, level, 0, rows, threads)
            continue
        starts = range(0, rows, per_task)
        client.gather([client.submit(_tiles_level_task, plan, out_dzi, level, r,
                                     min(per_task, rows - r), threads, pure=False)
                       for r in starts])
    return bool(outside)
