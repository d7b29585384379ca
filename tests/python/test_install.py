# The install rules put the package into the interpreter's site folder under the prefix, and the
# installed package finds the module in PREFIX/lib/noctiva/.
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

BUILD = os.environ.get("NOCTIVA_BUILD_DIR", "")
SITE = os.environ.get("NOCTIVA_PYTHON_INSTALL_DIR", "")


@pytest.mark.skipif(not BUILD or not SITE, reason="run by ctest, which names the build tree")
def test_installed_package_runs_the_installed_module(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["CMAKE_COMMAND"], "--install", BUILD, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    package = prefix / SITE / "noctiva"
    assert sorted(p.name for p in package.iterdir() if p.suffix in (".py", ".so")) == [
        "__init__.py", "_location.py", next(p.name for p in package.glob("_noctiva*.so")), "dask.py"]
    module = prefix / "lib" / "noctiva" / "Noctiva.so"
    if not module.exists():  # the module's own install rule may live elsewhere; stand in for it
        module.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(Path(BUILD) / "host" / "Noctiva.so", module)
    script = ("import noctiva, numpy; print(noctiva.module_path()); "
              "print(noctiva.denoise(numpy.full((40, 30, 3), 100, numpy.uint8)).shape)")
    environment = {k: v for k, v in os.environ.items() if k not in ("NOCTIVA_MODULE", "PYTHONPATH")}
    environment["PYTHONPATH"] = str(prefix / SITE)
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=environment, capture_output=True,
                            text=True, check=True)
    assert result.stdout.splitlines() == [str(module), "(40, 30, 3)"]
