# `pip install .` builds the package through pyproject.toml and setup.py, offline, and the installed
# package runs the filter module it carries.
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = os.environ.get("NOCTIVA_BUILD_DIR", "")


def test_pip_installs_the_package_with_its_module(tmp_path):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode != 0:
        pytest.skip("pip is not installed for this interpreter (scripts/deps.sh installs python3-pip)")
    target = tmp_path / "site"
    environment = {k: v for k, v in os.environ.items() if k not in ("NOCTIVA_MODULE", "PYTHONPATH")}
    environment.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                       NOCTIVA_PYTHON_BUILD_BASE=str(tmp_path / "build"))
    if BUILD:  # the tree ctest runs from: its targets are built already
        environment["NOCTIVA_CMAKE_BUILD_DIR"] = BUILD
    before = sorted(p.name for p in ROOT.iterdir())
    install = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
                              "--target", str(target), str(ROOT)], env=environment, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    assert sorted(p.name for p in ROOT.iterdir()) == before, "the build wrote into the source tree"

    package = target / "noctiva"
    assert {"__init__.py", "dask.py", "_location.py", "Noctiva.so"} <= {p.name for p in package.iterdir()}
    assert list(package.glob("_noctiva*.so"))
    script = ("import noctiva, numpy; print(noctiva.module_path()); print(noctiva.__version__); "
              "image = numpy.random.default_rng(1).integers(0, 256, (40, 30, 3), numpy.uint8); "
              "print(noctiva.denoise(image).shape)")
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env={**environment, "PYTHONPATH": str(target)},
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    import noctiva
    assert run.stdout.splitlines() == [str(package / "Noctiva.so"), noctiva.__version__, "(40, 30, 3)"]
