"""The package as users meet it: the README's example, the type stubs and the help texts."""

import ast
import inspect
import os
import pathlib
import re

import pointkit
from pointkit import _pointkit

from conftest import SOURCE_DIR

STUB = pathlib.Path(_pointkit.__file__).with_name("_pointkit.pyi")


def test_readme_python_example_runs(tmp_path, monkeypatch):
    readme = (SOURCE_DIR / "README.md").read_text()
    section = readme[readme.index("## Python"):]
    section = section[:section.find("\n## ", 1)] if "\n## " in section[1:] else section
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})


def test_stubs_name_every_public_function_and_class():
    tree = ast.parse(STUB.read_text())
    stubbed = {node.name: node for node in tree.body
               if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    # Written in Python in the package itself, typed there.
    in_python = {"FileResult", "render_files", "render_tiles"}
    public = {name for name in pointkit.__all__ if not name.isupper()} - in_python
    assert public <= set(stubbed)
    for name in ("PointList", "Element"):
        members = {n.name for n in stubbed[name].body if isinstance(n, ast.FunctionDef)}
        members |= {n.target.id for n in stubbed[name].body if isinstance(n, ast.AnnAssign)}
        actual = {m for m in dir(getattr(pointkit, name)) if not m.startswith("__")}
        assert actual - members == set(), name


def test_every_public_name_is_documented():
    for name in pointkit.__all__:
        obj = getattr(pointkit, name)
        if callable(obj):
            assert inspect.getdoc(obj), name
    for method in ("add_line", "extend", "to_array", "to_columns", "save", "dumps"):
        assert inspect.getdoc(getattr(pointkit.PointList, method)), method
    assert "mrkRender" in pointkit.render.__doc__ and "with_outside" in pointkit.render.__doc__
