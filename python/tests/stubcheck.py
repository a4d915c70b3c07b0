"""Checks python/pointkit/_pointkit.pyi against the built binding module with mypy's stubtest.

    PYTHONPATH=build/python python3 python/tests/stubcheck.py

inspect cannot read the signature of a compiled pybind11 function, so stubtest alone would
check names only. pybind11 writes each function's signature as the first line of its
docstring; this reads it from there, so that a parameter that drifts (its name, its kind,
whether it has a default) fails the check. Overloaded functions, whose docstrings list several
signatures, are still checked by name only.
"""

import ast
import inspect
import pathlib
import sys

from mypy import stubtest

HERE = pathlib.Path(__file__).resolve().parent


def _default(node):
    try:
        return ast.literal_eval(node)
    except ValueError:
        return ...   # a value of the module's own (an enum member): only its presence counts


def docstring_signature(runtime):
    """The signature on the first line of a pybind11 docstring, or None."""
    name = getattr(runtime, "__name__", None)
    doc = getattr(runtime, "__doc__", None)
    if not isinstance(name, str) or not isinstance(doc, str) or not doc.startswith(name + "("):
        return None
    head = doc.split("\n", 1)[0].rsplit(" -> ", 1)[0]
    try:
        args = ast.parse(f"def f{head[len(name):]}: pass").body[0].args
    except SyntaxError:
        return None
    kind = inspect.Parameter
    params = []
    positional = args.posonlyargs + args.args
    defaults = [kind.empty] * (len(positional) - len(args.defaults)) + args.defaults
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        how = kind.POSITIONAL_ONLY if i < len(args.posonlyargs) else kind.POSITIONAL_OR_KEYWORD
        value = kind.empty if default is kind.empty else _default(default)
        params.append(kind(arg.arg, how, default=value))
    if args.vararg:
        params.append(kind(args.vararg.arg, kind.VAR_POSITIONAL))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        value = kind.empty if default is None else _default(default)
        params.append(kind(arg.arg, kind.KEYWORD_ONLY, default=value))
    if args.kwarg:
        params.append(kind(args.kwarg.arg, kind.VAR_KEYWORD))
    return inspect.Signature(params)


def signature(runtime):
    found = inspected(runtime)
    return found if found is not None else docstring_signature(runtime)


inspected = stubtest.safe_inspect_signature
stubtest.safe_inspect_signature = signature

if __name__ == "__main__":
    sys.exit(stubtest.test_stubs(stubtest.parse_options([
        "pointkit._pointkit", "--allowlist", str(HERE / "stubtest-allowlist.txt")])))
