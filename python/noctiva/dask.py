"""Noctiva on a Dask cluster: many files over the workers, or one large image in tile-aligned chunks.

    python3 -m noctiva.dask IN... -o OUTDIR [--scheduler ADDRESS] [--preset NAME] [--set NAME=VALUE]...
                            [--quality Q] [--strip] [--format NAME] [--compression MODE]

runs every file as `noctiva IN... -o OUTDIR` would, on a Dask cluster (a local one with
--workers processes when no scheduler address is given), and prints the command's batch report:
one result line per file in input order, failures on standard error, exit status 1 if any failed.

`denoise_array(x, ...)` filters a dask array (H, W[, C]) so that the result equals one run over the
whole image bit for bit.
"""

import argparse
import os
import sys
import uuid
import warnings

import dask

import noctiva

# The module cuts its filter rectangle into tiles of this size, from the rectangle's top left
# corner, and reads this margin around each tile.
TILE = noctiva._noctiva.TILE_SIZE
MARGIN = noctiva._noctiva.TILE_MARGIN
# A chunk's run also gets the whole tile before its first one: with it the module lays the same
# tile grid and reads the same margin as in one run over the whole image (a tile that starts at the
# filter rectangle's edge gets no margin on that side). After its last tile the chunk needs its
# margin plus one pixel, so that the module does not make that tile the row's last and stretch it.
HALO_BEFORE = TILE
HALO_AFTER = MARGIN + 1


def last_tile_start(extent):
    """Where the module's last tile along an axis of this extent starts: the tile takes all that
    is left once at most a tile and a margin remain."""
    if extent <= TILE + MARGIN:
        return 0
    start = TILE
    while start < extent - TILE - MARGIN:
        start += TILE
    return start


def grid_chunks(extent, chunk):
    """Chunk sizes along one axis: every boundary on the tile grid, none inside the last tile."""
    size = max(TILE, (int(chunk) + TILE - 1) // TILE * TILE)
    limit = last_tile_start(extent)
    bounds = [b for b in range(size, extent, size) if b <= limit]
    if bounds and extent - bounds[-1] < HALO_BEFORE:
        bounds.pop()  # the next chunk's halo before it must come from this one alone
    edges = [0] + bounds + [extent]
    return tuple(b - a for a, b in zip(edges, edges[1:]))


def _aligned(chunks, extent):
    limit = last_tile_start(extent)
    if len(chunks) > 1 and min(chunks) < HALO_BEFORE:
        return False
    position = 0
    for size in chunks[:-1]:
        position += size
        if position % TILE or position > limit:
            return False
    return True


def _run_chunk(block, block_info=None, options=None):
    location = block_info[None]["chunk-location"]
    core = block_info[None]["chunk-shape"]
    result = noctiva.denoise(block, **options)
    before = [HALO_BEFORE if location[axis] > 0 else 0 for axis in (0, 1)]
    return result[before[0]:before[0] + core[0], before[1]:before[1] + core[1]]


def denoise_array(image, preset=None, settings=None, set=None, chunk=600, module=None, amount=100, auto=False):
    """The filter over a dask array of uint8 or uint16 in any shape `noctiva.denoise` takes, lazily,
    chunk by chunk.

    Row and column chunks lie on the module's 200-pixel tile grid (other chunkings are rechunked
    to `chunk`, rounded up to the grid). Each chunk is run with the tile before it and the margin
    after it, and only its own part is kept, so the result equals one run over the whole image
    bit for bit. Settings that depend on where a pixel lies in the whole picture (step 4 mode 3
    grades from the top row to the bottom row of the filter rectangle) or on chance (the grain of
    steps 3 and 4) are not reproduced that way. `amount` blends per sample, as noctiva.denoise's.
    `auto` measures the whole image here, once (it is computed for that), and runs every chunk with
    what it chose, so the chunks agree with noctiva.denoise(..., auto=True) of the whole image.
    Without preset, settings or set it does so too, as noctiva.denoise does; preset="default" runs
    the module's own settings.
    """
    import dask.array as da

    image = da.asarray(image)
    if image.dtype not in ("uint8", "uint16"):
        raise TypeError(f"array dtype must be uint8 or uint16, not {image.dtype}")
    if image.ndim not in (2, 3) or image.shape[2:] not in ((), (1,), (2,), (3,), (4,)):
        raise ValueError(f"array shape must be (height, width) or (height, width, 1 to 4 channels), not {image.shape}")
    height, width = image.shape[:2]
    rows, columns = image.chunks[0], image.chunks[1]
    if not _aligned(rows, height):
        rows = grid_chunks(height, chunk)
    if not _aligned(columns, width):
        columns = grid_chunks(width, chunk)
    image = image.rechunk((rows, columns) + image.shape[2:])
    if auto or (preset is None and settings is None and not set
                and noctiva._noctiva.module_is_noctiva(noctiva.module_path(module))):
        if preset is not None or settings is not None:
            raise noctiva.SettingsError("auto cannot be combined with preset or settings")
        import numpy
        _, chosen = noctiva._noctiva.auto_choice(numpy.asarray(image))
        set = chosen + list(set.items() if isinstance(set, dict) else set or [])
        # The chunks run the choice as given, never a measurement of their own (nothing chosen:
        # a picture too small to measure runs the module's own settings).
        preset = "default"
    options = dict(preset=preset, settings=settings, set=set, module=module, amount=amount)
    # A chunk at least as large as the halo everywhere, else dask would rechunk off the grid.
    depth = {axis: (HALO_BEFORE, HALO_AFTER) if len(image.chunks[axis]) > 1 else 0 for axis in (0, 1)}
    depth.update({axis: 0 for axis in range(2, image.ndim)})
    return da.map_overlap(_run_chunk, image, depth=depth, boundary="none", trim=False, dtype=image.dtype,
                          chunks=image.chunks, options=options)


# A batch's own record on the scheduler: for each output a finished task wrote, the output's
# identity when it was written and the task's result. The scheduler re-runs a finished task whose
# result was held by a worker that died; the re-run finds the record and the same file in place,
# and returns the result without writing the file again.
_RECORD = "noctiva-batch"


def _stamp(path):
    """What tells this very file apart: the same inode with the same size and modification time."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


def _scheduler_client():
    from distributed import get_client
    try:
        return get_client()
    except ValueError:  # not on a worker, and no client: nothing to record in
        return None


def _run_file(job, options, batch=None):
    source, destination = job
    client = _scheduler_client() if batch and destination != "-" else None
    key = [_RECORD, batch, destination]
    if client is not None:
        record = client.get_metadata(key, None)
        # The record travels as msgpack, which gives sequences back as tuples.
        if record is not None and tuple(record["stamp"]) == _stamp(destination):
            return tuple(record["result"])
    options = dict(options)
    module = options.pop("module", None)
    try:
        line, warning = noctiva._noctiva.denoise_file(source, destination, part_of_batch=True,
                                                      module=noctiva.module_path(module), **options)
        result = (True, line, warning)
    except noctiva.Error as e:
        return False, str(e), ""
    except Exception as e:  # reported like the command reports a file it could not process
        return False, f"{source}: {e}", ""
    stamp = _stamp(destination)
    if client is not None and stamp is not None:
        client.set_metadata(key, {"stamp": stamp, "result": list(result)})
    return result


def submit_files(jobs, client, options, batch, **placement):
    """Submits every (input, output) pair of the batch `batch` (a name no other batch on this
    scheduler uses) to the cluster; `placement` goes to client.map (workers=...)."""
    # By reference to this module, also when it runs as __main__, so workers import it.
    from noctiva.dask import _run_file as run
    return client.map(run, jobs, options=options, batch=batch, pure=False, **placement)


def collect(jobs, futures):
    """Yields, in input order, (True, result line, warnings the command would print) or (False,
    message without the "noctiva: " prefix, ""), letting go of each result once it is read."""
    futures = list(futures)
    for index, (source, _) in enumerate(jobs):
        future, futures[index] = futures[index], None
        try:
            yield future.result()
        except Exception as e:  # the worker itself failed (no package there, a lost worker)
            yield False, f"{source}: {type(e).__name__}: {e}", ""


def run_files(jobs, client, options):
    """Runs the batch over the cluster and yields its results as `collect` does."""
    batch = uuid.uuid4().hex
    try:
        yield from collect(jobs, submit_files(jobs, client, options, batch))
    finally:
        client.set_metadata([_RECORD, batch], None)


def _assignment(text):
    name, equals, value = text.partition("=")
    if not equals:
        raise argparse.ArgumentTypeError(f'--set "{text}" is not NAME=VALUE')
    return name, value


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f'"{text}" is not a positive number')
    return value


def _whole_number(what, low, high):
    def read(text):
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f'"{text}" is not {what} from {low} to {high}')
        return value
    return read


_quality = _whole_number("a quality", 1, 100)
_amount = _whole_number("an amount", 0, 100)


# The command's output options, each passed to every file as denoise_file's keyword of that name:
# (option, keyword, how argparse reads it).
OUTPUT_OPTIONS = [
    ("--quality", "quality", dict(type=_quality, metavar="Q", help="JPEG output quality, 1 to 100 (default 92)")),
    ("--strip", "strip", dict(action="store_true", help="write no metadata (ICC profile, EXIF, XMP, IPTC, ...)")),
    ("--format", "format", dict(type=str.lower, choices=noctiva._noctiva.FORMATS, metavar="NAME",
                                help="output format, over a missing or unknown extension: " + ", ".join(noctiva._noctiva.FORMATS))),
    ("--compression", "compression", dict(choices=("fast", "default", "small"), metavar="MODE",
                                          help="fast, default or small, as the command's --compression")),
]


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m noctiva.dask",
                                     description="Runs the Noctiva filter over image files on a Dask cluster.")
    parser.add_argument("inputs", nargs="+", metavar="IN", help="input images (PNG or TIFF)")
    parser.add_argument("-o", "--output", required=True, metavar="OUTDIR",
                        help="existing output folder (or the output file for one input)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="Dask scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=_positive, default=2, metavar="N",
                        help="worker processes of the local cluster (default 2)")
    parser.add_argument("--preset", metavar="NAME", help="start from a named preset (noctiva --list-presets)")
    parser.add_argument("--par1", metavar="TEXT", help="a settings text as the base")
    parser.add_argument("--set", action="append", type=_assignment, default=[], metavar="NAME=VALUE",
                        help="set one parameter after the preset or text; repeatable")
    parser.add_argument("--selection", metavar="X,Y,W,H", help="filter only this rectangle")
    parser.add_argument("--amount", type=_amount, default=100, metavar="P",
                        help="percent of the result kept, blended with the input (default 100)")
    parser.add_argument("--auto", action="store_true",
                        help="settings chosen from each image's measured noise (--set on top); "
                             "also without --preset, --par1 or --set (--preset default: the module's own)")
    parser.add_argument("--module", metavar="PATH", help="filter module (default: see noctiva.module_path)")
    for option, keyword, how in OUTPUT_OPTIONS:
        parser.add_argument(option, dest=keyword, **how)
    parser.add_argument("-q", "--quiet", action="store_true", help="print only errors")
    args = parser.parse_args(argv)

    try:
        jobs = noctiva._noctiva.plan_jobs(args.inputs, args.output, args.format)
    except noctiva.Error as e:
        print(f"noctiva: {e}", file=sys.stderr)
        return 1
    options = dict(preset=args.preset, settings=args.par1, set=args.set or None, selection=args.selection,
                   amount=args.amount, auto=args.auto, module=args.module,
                   **{keyword: getattr(args, keyword) for _, keyword, _ in OUTPUT_OPTIONS})
    try:
        # Settings are checked once, before any file, as the command checks them.
        noctiva._noctiva.check_command_settings(args.preset, args.par1, args.set or None, args.selection)
        if args.auto and (args.preset or args.par1):
            raise noctiva.SettingsError("--auto cannot be combined with --preset or --par1")
    except noctiva.Error as e:
        print(f"noctiva: {e}", file=sys.stderr)
        return 1

    from contextlib import nullcontext

    # The report is the command's: the cluster's own chatter (a busy default HTTP port, a slow
    # event loop on a loaded machine) must not reach it. Workers are fresh processes and read the
    # level from the environment.
    level = os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
    # Local workers forked from this process have everything imported already; spawned ones start
    # a fresh interpreter each (two processes per worker), seconds of the batch's time.
    dask.config.set({"logging": {"distributed": level}, "distributed.worker.multiprocessing-method": "fork"})
    warnings.filterwarnings("ignore", message=r"Port \d+ is already in use", category=UserWarning)
    from dask.distributed import Client, LocalCluster
    # One thread per worker process: a process runs the module once at a time anyway. The module's
    # own threads share out the cores among the local workers, unless NOCTIVA_THREADS says otherwise.
    if not args.scheduler:
        os.environ.setdefault("NOCTIVA_THREADS", str(max(1, (os.cpu_count() or 1) // max(1, args.workers))))
    cluster = nullcontext(args.scheduler) if args.scheduler else LocalCluster(
        n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None)
    failed = 0
    with cluster as address, Client(address) as client:
        for ok, line, warning in run_files(jobs, client, options):
            if ok:
                if not args.quiet:
                    print(line, flush=True)
                if warning and not args.quiet:
                    print(warning, end="", file=sys.stderr, flush=True)
            else:
                failed += 1
                print(f"noctiva: {line}", file=sys.stderr, flush=True)
    if len(jobs) > 1 and not args.quiet:
        summary = f"{len(jobs) - failed} of {len(jobs)} files processed"
        print(summary + (f", {failed} failed" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
