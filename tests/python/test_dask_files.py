# python3 -m noctiva.dask over a folder against a command batch of the same files.
import os
import re
import socket
import subprocess
import sys

import pytest

import noctiva
from conftest import noisy_image, run_command

pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


def normalised(text, folder):
    text = text.replace(str(folder) + os.sep, "OUT/")
    return re.sub(r"\d+\.\d\d s", "T s", text).splitlines()


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("batch")
    inputs = []
    for i, (h, w, c, depth, ext) in enumerate([(300, 420, 3, 8, "png"), (251, 451, 4, 8, "tif"),
                                               (260, 380, 3, 16, "tif"), (199, 640, 4, 16, "png"),
                                               (450, 250, 3, 8, "png"), (333, 333, 4, 16, "tif")]):
        path = root / f"image{i}.{ext}"
        noctiva.write_image(path, noisy_image(h, w, c, depth, seed=i))
        inputs.append(path)
    broken = root / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\nbroken")
    inputs.insert(3, broken)
    # Checked as one file of a batch, not as a single output of this name.
    (root / "notes.txt").write_text("not an image")
    inputs.append(root / "notes.txt")
    return root, inputs


def run_cluster(inputs, output, *extra):
    return subprocess.run([sys.executable, "-m", "noctiva.dask", *map(str, inputs), "-o", str(output), *extra],
                          capture_output=True, text=True, timeout=300)


def compare_with_batch(inputs, command_out, cluster_out, cluster):
    batch = run_command(*inputs, "-o", command_out, "--preset", "wavelet", check=False)
    assert batch.returncode == cluster.returncode == 1, cluster.stderr
    assert normalised(cluster.stdout, cluster_out) == normalised(batch.stdout, command_out)
    assert normalised(cluster.stderr, cluster_out) == normalised(batch.stderr, command_out)
    assert "6 of 8 files processed, 2 failed" in cluster.stdout
    images = [p.name for p in inputs if p.suffix in (".png", ".tif") and p.name != "broken.png"]
    assert sorted(p.name for p in cluster_out.iterdir()) == sorted(images)
    for produced in cluster_out.iterdir():
        assert produced.read_bytes() == (command_out / produced.name).read_bytes(), produced.name


def test_local_cluster_of_two_workers_equals_a_command_batch(folder, tmp_path):
    root, inputs = folder
    (tmp_path / "cluster").mkdir()
    (tmp_path / "command").mkdir()
    # Another cluster on the default HTTP port (a parallel test, a user's own) must not reach the
    # report: the socket takes the port unless someone already has it, which is the same case.
    with socket.socket() as busy:
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            busy.bind(("", 8787))
            busy.listen()
        except OSError:
            pass
        cluster = run_cluster(inputs, tmp_path / "cluster", "--workers", "2", "--preset", "wavelet")
    compare_with_batch(inputs, tmp_path / "command", tmp_path / "cluster", cluster)


def test_a_given_scheduler_runs_the_files(folder, tmp_path):
    from dask.distributed import LocalCluster
    root, inputs = folder
    (tmp_path / "cluster").mkdir()
    (tmp_path / "command").mkdir()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        result = run_cluster(inputs, tmp_path / "cluster", "--scheduler", cluster.scheduler_address,
                             "--preset", "wavelet")
    compare_with_batch(inputs, tmp_path / "command", tmp_path / "cluster", result)


@pytest.mark.parametrize("flags", [["--preset", "nope"], ["--set", "step2.mode=x"], ["--selection", "1,2"]])
def test_settings_are_refused_before_any_file_as_the_command_refuses_them(folder, tmp_path, flags):
    root, inputs = folder
    command = run_command(*inputs, "-o", tmp_path, *flags, check=False)
    cluster = run_cluster(inputs, tmp_path, *flags)
    assert cluster.returncode == command.returncode == 1
    assert cluster.stderr == command.stderr and cluster.stdout == ""
    assert list(tmp_path.iterdir()) == []
