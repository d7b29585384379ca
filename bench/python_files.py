#!/usr/bin/python3
"""Files per second of the cluster run (noctiva.dask) on a local Dask cluster of 1 and 2 workers.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_files.py [--files 24] [--size 1600x1200]

Each configuration gets a fresh local cluster whose workers are started and have imported noctiva
before the clock starts; the time is that of mapping every file through the workers, writing each
output. Configurations are run in turn, `--rounds` times, and the median is reported, with the
load average of the machine before and after.
"""

import argparse
import os
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

import noctiva
import noctiva.dask as nd


def make_files(folder, count, width, height):
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([x / width, y / height, (x + y) / (width + height)], axis=-1) * 200
    paths = []
    for i in range(count):
        image = np.clip(base + rng.normal(0, 20, base.shape), 0, 255).astype(np.uint8)
        path = folder / f"image{i:03}.png"
        noctiva.write_image(path, image)
        paths.append(path)
    return paths


def timed_run(jobs, workers, module_threads, options):
    from dask.distributed import Client, LocalCluster

    # The workers inherit the module's thread count from the environment.
    os.environ["NOCTIVA_THREADS"] = str(module_threads)
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        client.wait_for_workers(workers)
        client.run(lambda: __import__("noctiva").module_path())
        start = time.perf_counter()
        results = list(nd.run_files(jobs, client, options))
        seconds = time.perf_counter() - start
    if not all(ok for ok, _, _ in results):
        raise SystemExit("a file failed: " + next(line for ok, line, _ in results if not ok))
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=24)
    parser.add_argument("--size", default="1600x1200", help="WIDTHxHEIGHT of each generated 8-bit RGB file")
    parser.add_argument("--preset", default="default")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    width, height = map(int, args.size.split("x"))
    configurations = [(1, 1), (2, 1), (1, 2)]  # (workers, module threads per run)

    with tempfile.TemporaryDirectory() as temporary:
        folder = Path(temporary)
        (folder / "out").mkdir()
        jobs = [(str(p), str(folder / "out" / p.name)) for p in make_files(folder, args.files, width, height)]
        load_before = os.getloadavg()
        times = {c: [] for c in configurations}
        for _ in range(args.rounds):
            for workers, threads in configurations:
                times[(workers, threads)].append(timed_run(jobs, workers, threads, {"preset": args.preset}))
        load_after = os.getloadavg()

    print(f"{args.files} files of {width} x {height} (8-bit RGB PNG), preset {args.preset}, "
          f"{os.cpu_count()} CPUs, median of {args.rounds} rounds")
    rate = {c: args.files / statistics.median(t) for c, t in times.items()}
    for (workers, threads), r in rate.items():
        spread = ", ".join(f"{args.files / t:.2f}" for t in times[(workers, threads)])
        print(f"  {workers} worker(s), module threads {threads}: {r:6.2f} files/s  (rounds: {spread})")
    print(f"  2 workers / 1 worker (one module thread each): {rate[(2, 1)] / rate[(1, 1)]:.2f}x")
    print(f"  2 workers / 1 worker with the module's 2 threads: {rate[(2, 1)] / rate[(1, 2)]:.2f}x")
    print("  load average before: {:.2f} {:.2f} {:.2f}, after: {:.2f} {:.2f} {:.2f}".format(*load_before, *load_after))


if __name__ == "__main__":
    main()
