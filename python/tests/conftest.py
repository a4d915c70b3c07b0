"""Shared fixtures: the repository's example lists and the command-line renderer."""

import os
import pathlib

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("POINTKIT_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
EXAMPLES = sorted((SOURCE_DIR / "examples").glob("*.mrk"))


@pytest.fixture
def cli():
    """Path of the `pointkit` program built beside the package (skips when not built)."""
    path = os.environ.get("POINTKIT_CLI", "")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("the pointkit program is not built")
    return path


def program_env():
    """The environment for running the program: a sanitizer runtime loaded ahead of the
    interpreter (LD_PRELOAD) is not for a program built with one."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
