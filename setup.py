# SPDX-License-Identifier: MIT
"""Builds the kestro Python package: python/kestro, and its extension from
the library's own sources (src/lib, include/kestro.h), no copy of them.

    python3 -m pip install --no-build-isolation .     (see the README)
"""

import re
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).parent
# The project's version, from its one place.
VERSION = re.search(r"project\(kestro VERSION (\d+)\.(\d+)\.(\d+)", (HERE / "CMakeLists.txt").read_text())
assert VERSION, "no version in CMakeLists.txt"
MAJOR, MINOR, PATCH = VERSION.groups()

LIBRARY = ["src/lib/freq_tree.cpp", "src/lib/runs.cpp", "src/lib/kestro.cpp", "src/lib/stream.cpp"]


class BuildExt(build_ext):
    """The engine is C++20 without exceptions or RTTI, as in the CMake
    build, so it needs only the C library; the extension is C11."""

    def build_extensions(self) -> None:
        compile_one = self.compiler._compile

        def compile_with_language(obj, src, ext, cc_args, extra_postargs, pp_opts):  # type: ignore[no-untyped-def]
            # A C function that the limited API lacks must not compile as
            # an implicit declaration returning int.
            language = (
                ["-std=c++20", "-fno-exceptions", "-fno-rtti"]
                if src.endswith(".cpp")
                else ["-std=c11", "-Werror=implicit-function-declaration"]
            )
            compile_one(obj, src, ext, cc_args, extra_postargs + language, pp_opts)

        self.compiler._compile = compile_with_language
        super().build_extensions()


setup(
    version=f"{MAJOR}.{MINOR}.{PATCH}",
    package_dir={"": "python"},
    packages=["kestro"],
    package_data={"kestro": ["py.typed", "*.pyi"]},
    exclude_package_data={"kestro": ["*.c"]},
    ext_modules=[
        Extension(
            "kestro._kestro",
            sources=["python/kestro/_kestro.c", *LIBRARY],
            include_dirs=["include", "src/lib"],
            define_macros=[
                ("KESTRO_BUILD_VERSION_MAJOR", MAJOR),
                ("KESTRO_BUILD_VERSION_MINOR", MINOR),
                ("KESTRO_BUILD_VERSION_PATCH", PATCH),
                ("KESTRO_BUILD_VERSION_STRING", f'"{MAJOR}.{MINOR}.{PATCH}"'),
                ("Py_LIMITED_API", "0x030B0000"),
            ],
            extra_compile_args=["-O3", "-fvisibility=hidden", "-Wall", "-Wextra"],
            py_limited_api=True,
        )
    ],
    cmdclass={"build_ext": BuildExt},
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
