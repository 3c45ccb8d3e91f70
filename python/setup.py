"""Builds the orvex Python package from the source tree.

The extension module binds the C interface (include/orvex/convert.h) of the
shared library that CMake builds. The library is built first when needed
(into ../build, or the folder ORVEX_BUILD_DIR names) and a copy of it goes
into the package, found by the extension through its run path ($ORIGIN), so
an installed package needs no other Orvex file; it needs the Debian
libraries liborvex itself links (VTK, vtk-dicom, GDCM, lib3mf).
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
BUILD = Path(os.environ.get("ORVEX_BUILD_DIR", SOURCE / "build")).resolve()
# The soname the extension records, and so the file name it loads.
VERSION = re.search(r"project\(Orvex VERSION ([0-9.]+)",
                    (SOURCE / "CMakeLists.txt").read_text()).group(1)
LIBRARY = f"liborvex.so.{VERSION.split('.')[0]}"


class Build_With_Library(build_ext):
    """Brings the CMake target `orvex` up to date, then builds the extension
    against it and puts the library beside the extension."""

    def run(self):
        if not (BUILD / "CMakeCache.txt").exists():
            subprocess.check_call(["cmake", "-S", str(SOURCE), "-B", str(BUILD),
                                   "-DCMAKE_BUILD_TYPE=Release"])
        subprocess.check_call(["cmake", "--build", str(BUILD), "--target",
                               "orvex", "-j", str(os.cpu_count() or 1)])
        super().run()
        destination = Path(self.get_ext_fullpath("orvex._orvex")).parent
        destination.mkdir(parents=True, exist_ok=True)
        shutil.copy2(BUILD / LIBRARY, destination / LIBRARY)


setup(
    name="orvex",
    version=VERSION,
    description="CT series (DICOM folders) to 3D surface models, one series "
                "or a whole archive",
    python_requires=">=3.9",
    packages=["orvex", "orvex.batch"],
    package_data={"orvex": ["py.typed"]},
    install_requires=["numpy"],
    extras_require={"dask": ["distributed"]},
    ext_modules=[Pybind11Extension(
        "orvex._orvex", ["orvex/_binding.cpp"],
        # Rebuilt when the interface changes, not only the binding.
        depends=[str(SOURCE / "include" / "orvex" / "convert.h")],
        include_dirs=[str(SOURCE / "include")],
        library_dirs=[str(BUILD)],
        extra_link_args=[f"-l:{LIBRARY}", "-Wl,-rpath,$ORIGIN"],
        extra_compile_args=["-Wall", "-Wextra"],
        cxx_std=17)],
    cmdclass={"build_ext": Build_With_Library},
    zip_safe=False,
)
