# python3 -m noctiva.dask over a folder against a command batch of the same files.
import contextlib
import os
import re
import signal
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


# The cluster's batch into tmp_path/cluster equals the command's into tmp_path/command: exit code,
# lines and files, byte for byte. Returns the names written.
def expect_same_batch(tmp_path, cluster, command):
    assert cluster.returncode == command.returncode, cluster.stderr
    for stream in ("stdout", "stderr"):
        assert normalised(getattr(cluster, stream), tmp_path / "cluster") == \
            normalised(getattr(command, stream), tmp_path / "command")
    written = sorted(p.name for p in (tmp_path / "command").iterdir())
    assert sorted(p.name for p in (tmp_path / "cluster").iterdir()) == written
    for name in written:
        assert (tmp_path / "cluster" / name).read_bytes() == (tmp_path / "command" / name).read_bytes(), name
    return written


def batches(tmp_path, inputs, flags, extra=()):
    (tmp_path / "cluster").mkdir()
    (tmp_path / "command").mkdir()
    command = run_command(*inputs, "-o", tmp_path / "command", *flags, check=False)
    return run_cluster(inputs, tmp_path / "cluster", *extra, *flags), command


@contextlib.contextmanager
def cluster_options(given_scheduler):
    if given_scheduler:
        from dask.distributed import LocalCluster
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
            yield ["--scheduler", cluster.scheduler_address]
        return
    # Another cluster on the default HTTP port (a parallel test, a user's own) must not reach the
    # report: the socket takes the port unless someone already has it, which is the same case.
    with socket.socket() as busy:
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            busy.bind(("", 8787))
            busy.listen()
        except OSError:
            pass
        yield ["--workers", "2"]


@pytest.mark.parametrize("given_scheduler", [False, True], ids=["two local workers", "a given scheduler"])
def test_a_cluster_equals_a_command_batch(folder, tmp_path, given_scheduler):
    root, inputs = folder
    with cluster_options(given_scheduler) as extra:
        cluster, command = batches(tmp_path, inputs, ["--preset", "wavelet"], extra)
    images = [p.name for p in inputs if p.suffix in (".png", ".tif") and p.name != "broken.png"]
    assert expect_same_batch(tmp_path, cluster, command) == sorted(images)
    assert cluster.returncode == 1 and "6 of 8 files processed, 2 failed" in cluster.stdout


@pytest.mark.parametrize("flags", [["--preset", "nope"], ["--set", "step2.mode=x"], ["--selection", "1,2"]])
def test_settings_are_refused_before_any_file_as_the_command_refuses_them(folder, tmp_path, flags):
    root, inputs = folder
    command = run_command(*inputs, "-o", tmp_path, *flags, check=False)
    cluster = run_cluster(inputs, tmp_path, *flags)
    assert cluster.returncode == command.returncode == 1
    assert cluster.stderr == command.stderr and cluster.stdout == ""
    assert list(tmp_path.iterdir()) == []


# (the cluster's output options, the output folder's file names): each batch equals the command's
# batch with the same options, file for file and line for line.
OUTPUT_FLAGS = [
    (["--format", "JPG", "--quality", "61", "--strip"], "jpeg"),
    (["--compression", "small", "--format", "tif"], "tiff"),
]


@pytest.mark.parametrize("flags,kind", OUTPUT_FLAGS, ids=[kind for _, kind in OUTPUT_FLAGS])
def test_output_options_reach_every_file_as_the_commands_do(folder, tmp_path, flags, kind):
    root, inputs = folder
    cluster, command = batches(tmp_path, [p for p in inputs if p.name.startswith("image")], flags)
    assert expect_same_batch(tmp_path, cluster, command)


@pytest.mark.parametrize("flags,message", [(["--quality", "0"], 'argument --quality: "0" is not a quality from 1 to 100'),
                                           (["--compression", "tiny"], "argument --compression: invalid choice: 'tiny'"),
                                           (["--format", "gif"], "argument --format: invalid choice: 'gif'")])
def test_bad_output_options_are_refused_before_any_file(folder, tmp_path, flags, message):
    root, inputs = folder
    cluster = run_cluster(inputs, tmp_path, *flags)
    assert cluster.returncode != 0 and message in cluster.stderr and cluster.stdout == ""
    assert list(tmp_path.iterdir()) == []


def test_a_file_finished_before_its_worker_died_is_not_written_again(folder, tmp_path):
    # The scheduler runs a finished task again when the worker holding its result dies before the
    # result was fetched. The re-run must leave the written file alone and report the same lines.
    from dask.distributed import Client, LocalCluster, wait
    import noctiva.dask as nd

    root, inputs = folder
    images = [p for p in inputs if p.name.startswith("image")][:3]
    jobs = noctiva._noctiva.plan_jobs([str(p) for p in images], str(tmp_path))
    options = dict(preset="wavelet", set=None, selection=None, settings=None, module=None)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        client.wait_for_workers(2)
        doomed, survivor = sorted(client.scheduler_info()["workers"])
        futures = nd.submit_files(jobs, client, options, "test-batch", workers=[doomed], allow_other_workers=True)
        wait(futures)
        first = [f.result() for f in futures]
        written = {p.name: os.stat(p) for p in tmp_path.iterdir()}
        pid = client.run(os.getpid, workers=[doomed])[doomed]
        os.kill(pid, signal.SIGKILL)
        again = list(nd.collect(jobs, futures))
        runs = client.run_on_scheduler(lambda dask_scheduler: [
            sum(1 for t in dask_scheduler.transition_log if t[0] == f.key and t[2] == "processing")
            for f in futures])
    assert [ok for ok, _, _ in first] == [True] * 3, first
    # The scheduler re-runs what the dead worker held (a result it already moved elsewhere is not).
    assert max(runs) == 2, "no task ran again: the test did not test"
    assert sorted(written) == sorted(p.name for p in images)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(written), "a temporary was left"
    for name, before in written.items():
        after = os.stat(tmp_path / name)
        assert (after.st_ino, after.st_mtime_ns, after.st_size) == (before.st_ino, before.st_mtime_ns, before.st_size), name
    assert again == first
