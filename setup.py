"""Builds the extension module of the Python package with the project's own CMake build
(the library and the binding, nothing else) and puts it into the package."""

import os
import pathlib
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run([
            "cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}", "-DPOINTKIT_PYTHON=ON",
            "-DPOINTKIT_TESTS=OFF", "-DPOINTKIT_BENCH=OFF", "-DPOINTKIT_EXAMPLES=OFF",
            "-DPOINTKIT_TOOLS=OFF",
        ], check=True)
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "--target", "_pointkit"],
                       check=True)
        built = next((build / "python" / "pointkit").glob("_pointkit*.so"))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


setup(ext_modules=[CMakeExtension("pointkit._pointkit")], cmdclass={"build_ext": CMakeBuild})
