#!/usr/bin/env bash
# The Python package as a wheel: built offline from a copy of the source tree
# (pip wheel --no-build-isolation --no-deps, setup.py driving CMake), installed offline into a
# fresh virtual environment that sees the system's site packages (NumPy), and the README's
# Python example run there, away from the source tree.
#   bash tests/wheel/check.sh [PYTHON]    (default /usr/bin/python3)
set -euo pipefail
cd "$(dirname "$0")/../.."
python=${1:-/usr/bin/python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$work/src"
(cd "$work/src" && "$python" -m pip wheel --no-build-isolation --no-deps -q --wheel-dir "$work/dist" .)
wheel=$(ls "$work"/dist/pointkit-*.whl)
echo "wheel: built $(basename "$wheel")"

"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-index --no-deps "$wheel"

# The first Python block of the README's Python section.
awk '/^## Python/ {section = 1} section && /^```python$/ {on = 1; next}
     on && /^```$/ {exit} on' README.md > "$work/example.py"
[ -s "$work/example.py" ] || { echo "wheel: no Python example found in README.md" >&2; exit 1; }
mkdir "$work/run"
(cd "$work/run" && "$work/venv/bin/python" - <<'PY'
import pathlib, runpy, sys
import pointkit
where = pathlib.Path(pointkit.__file__).resolve()
assert "venv" in where.parts, f"pointkit imported from {where}, not the virtual environment"
runpy.run_path(str(pathlib.Path("..") / "example.py"), run_name="__main__")
PY
)
echo "wheel: installed into a fresh virtual environment; the README example ran there"
