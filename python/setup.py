"""Builds the shared library and the relay with CMake and puts them beside
the package's files, so that the wheel (and a pip install of this folder)
holds everything the package needs.

    pip install --no-build-isolation .      # offline, with setuptools and wheel installed

This folder is built where it is (pip builds a local folder in place): the
sources of the library and the relay are its parent folder. The metadata is
in pyproject.toml.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
SOURCES = HERE.parent  # the relay project's top-level CMakeLists.txt
# cmake --install puts the package here, under a prefix of our own.
PYTHON_DIR = "python"

if sys.platform == "win32":
    NATIVE = ["relay.dll", "relay.exe"]
else:
    NATIVE = ["librelay.so.0", "relay"]


class BuildWithNative(build_py):
    """build_py, then CMake for librelay and the relay, copied into the package."""

    def run(self) -> None:
        super().run()
        build_temp = Path(self.get_finalized_command("build").build_temp).resolve()
        tree = build_temp / "cmake"
        prefix = build_temp / "prefix"
        configure = [
            "cmake", "-S", str(SOURCES), "-B", str(tree),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DRELAY_BUILD_TESTS=OFF", "-DRELAY_BUILD_BENCH=OFF",
            f"-DRELAY_PYTHON_INSTALL_DIR={PYTHON_DIR}",
        ]
        if shutil.which("ninja") and not (tree / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        self._cmake(configure)
        self._cmake(["cmake", "--build", str(tree), "--target", "relay_python",
                     "--parallel", str(os.cpu_count() or 1)])
        if prefix.exists():
            shutil.rmtree(prefix)
        self._cmake(["cmake", "--install", str(tree), "--prefix", str(prefix), "--component", "python"])
        package = Path(self.build_lib) / "relay"
        package.mkdir(parents=True, exist_ok=True)
        for name in NATIVE:
            # copy2 follows the library's SONAME link: the wheel holds a file.
            shutil.copy2(prefix / PYTHON_DIR / "relay" / name, package / name)

    def _cmake(self, command: list) -> None:
        self.announce(" ".join(command), level=2)
        subprocess.run(command, check=True)


commands = {"build_py": BuildWithNative}

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel: setuptools says what it needs
    pass
else:

    class PlatformWheel(bdist_wheel):
        """A wheel for this platform (it holds native code) and any Python 3
        (no extension module: ctypes)."""

        def finalize_options(self) -> None:
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self) -> tuple:
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = PlatformWheel

setup(cmdclass=commands)
