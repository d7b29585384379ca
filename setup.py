# The build step behind pyproject.toml: CMake builds the extension and the filter module, which go
# into the package folder, so the installed package finds its module beside itself.
#
# NOCTIVA_CMAKE_BUILD_DIR names a CMake tree to build in (an existing one is reused); the default
# is cmake/ under setuptools' build folder, NOCTIVA_PYTHON_BUILD_BASE (default build-python/).
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent
BUILD_BASE = Path(os.environ.get("NOCTIVA_PYTHON_BUILD_BASE") or ROOT / "build-python")


class BuildWithCMake(build_py):
    def run(self):
        super().run()
        tree = Path(os.environ.get("NOCTIVA_CMAKE_BUILD_DIR") or BUILD_BASE / "cmake")
        if not (tree / "CMakeCache.txt").exists():
            launcher = []
            if os.environ.get("NOCTIVA_CCACHE", "1") != "0" and shutil.which("ccache"):
                launcher = ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
                            "-DNOCTIVA_BUILD_TESTS=OFF", "-DNOCTIVA_BUILD_BENCH=OFF",
                            f"-DPython3_EXECUTABLE={sys.executable}", *launcher], check=True)
        subprocess.run(["cmake", "--build", str(tree), "--target", "noctiva_python", "Noctiva",
                        "-j", str(os.cpu_count() or 1)], check=True)
        package = Path(self.build_lib) / "noctiva"
        for built in [*(tree / "python" / "noctiva").glob("_noctiva*.so"), tree / "host" / "Noctiva.so"]:
            shutil.copy2(built, package / built.name)
        # The module lies beside the package's files (see noctiva.module_path).
        (package / "_location.py").write_text('MODULE = "Noctiva.so"\n')


class BinaryDistribution(Distribution):
    def has_ext_modules(self):
        return True  # a wheel for this interpreter and platform


BUILD_BASE.mkdir(parents=True, exist_ok=True)
setup(
    version=re.search(r"project\(Noctiva VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1),
    packages=["noctiva"],
    package_dir={"noctiva": "python/noctiva"},
    cmdclass={"build_py": BuildWithCMake},
    distclass=BinaryDistribution,
    options={"build": {"build_base": str(BUILD_BASE)}, "egg_info": {"egg_base": str(BUILD_BASE)}},
)
