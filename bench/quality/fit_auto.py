#!/usr/bin/python3
"""Fits the table `--auto` chooses its settings by (host/lib/AutoSettings.cpp), on the tuning half only.

Each tuning photo (quality_bench.TUNING, a centre crop) is made noisy at several levels (the bench's
noise models and plain Gaussian noise), measured with `noctiva measure`, and run through every row of
GRID. For each way of reading the measurement as one level (READINGS; AutoSettings' noiseLevel
implements the one that wins) the photos are ordered by level and cut into at most --rows bands,
each with the one grid row of the best mean PSNR over its photos: the cut of the best total PSNR,
every band holding at least --min-photos photos. A band's lower threshold lies halfway between the
levels on either side of the cut. On the clean photos PSNR is against the photo itself (capped at
CAP dB), so the band that holds them keeps them nearly as they are. The measurements and PSNRs go
to --data (JSON), from which --refit fits again without running anything (appending to the log).
Photos whose clean version already measures above --max-clean-level (texture read as noise) are
left out: their level says nothing about their noise.

Usage (heavy: run it niced):
  nice -n 19 /usr/bin/python3 bench/quality/fit_auto.py [--noctiva build/host/noctiva] [--log FILE]
Adding a candidate is a line in GRID.
"""
import argparse
import datetime
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality_bench as qb  # noqa: E402
import numpy as np  # noqa: E402


class Scaled:
    """Settings whose noise level (step2.impulseLevel, as the DCT modes read it) is `factor` times
    the measured luma level, as AutoSettings' rows with a factor compute it."""

    def __init__(self, mode, factor):
        self.mode, self.factor = mode, factor

    def __call__(self, measured):
        luma = _first(measured[2], measured[0])
        return ["--set=step1.mode=0", f"--set=step2.mode={self.mode}",
                f"--set=step2.impulseLevel={round(self.factor * luma)}"]

    def label(self):
        return f"step1.mode=0 step2.mode={self.mode} step2.impulseLevel={self.factor} x luma"


# Candidates: `--set` lists, or Scaled rows. The bench's noctiva grid, the module's defaults and
# lighter settings.
GRID = [
    ["--set=step1.mode=0", "--set=step2.mode=0"],  # nothing at all
    [],  # the module's defaults
    ["--set=step1.mode=0", "--set=step2.mode=9", "--set=step2.preset9=1"],
] + qb.NOCTIVA_GRID + [Scaled(m, f) for m in (110, 111) for f in (7, 9, 11, 13, 15)]


def _args(settings, measured):
    return settings(measured) if callable(settings) else settings


def _label(settings):
    return settings.label() if callable(settings) else qb.label(settings)

# Noise levels: the bench's models and Gaussian noise of these sigmas per RGB sample.
LEVELS = ["clean", "gauss-1", "gauss-2", "gauss-4", "moderate", "phone", "gauss-7", "heavy", "gauss-12"]
CAP = 60.0  # dB: an unchanged clean photo


def _largest(*values):
    found = [v for v in values if v is not None and v >= 0]
    return max(found) if found else None


def _first(*values):
    return next((v for v in values if v is not None), 0.0)


# Ways to read (luma, chroma, wide luma, wide chroma) as one level: a reading without a flat block
# falls back to the other, then to 0. AutoSettings' noiseLevel is "wide".
READINGS = {
    "fine": lambda m: _first(_largest(m[0], m[1]), _largest(m[2], m[3])),
    "wide": lambda m: _first(_largest(m[2], m[3]), _largest(m[0], m[1])),
    "all": lambda m: _first(_largest(*m)),
}


def fit(levels, scores, sources, rows, min_photos, min_sources):
    """The best cut of photos ordered by level into at most `rows` bands of `min_photos` or more,
    from `min_sources` or more source photos (so that no band fits one photo's texture):
    [(first, end, grid index)], by dynamic programming over the cut points."""
    order = np.argsort(levels, kind="stable")
    s = scores[order]
    prefix = np.vstack([np.zeros(s.shape[1]), np.cumsum(s, axis=0)])
    n = len(order)

    def band(i, j):  # photos [i, j): best row and its total
        totals = prefix[j] - prefix[i]
        k = int(np.argmax(totals))
        return totals[k], k

    best = {(0, 0): (0.0, [])}
    for k in range(1, rows + 1):
        for j in range(min_photos, n + 1):
            for i in range(0, j - min_photos + 1):
                if (k - 1, i) not in best:
                    continue
                if 0 < i < n and levels[order[i - 1]] == levels[order[i]]:
                    continue  # a threshold cannot split equal levels
                if len({sources[m] for m in order[i:j]}) < min_sources:
                    continue
                total, row = band(i, j)
                prev_total, prev_cut = best[(k - 1, i)]
                if (k, j) not in best or prev_total + total > best[(k, j)][0]:
                    best[(k, j)] = (prev_total + total, prev_cut + [(i, j, row)])
    total, cut = max((best[(k, n)] for k in range(1, rows + 1) if (k, n) in best), key=lambda t: t[0])
    # Neighbouring bands that chose the same row are one band.
    merged = []
    for i, j, row in cut:
        if merged and merged[-1][2] == row:
            merged[-1] = (merged[-1][0], j, row)
        else:
            merged.append((i, j, row))
    return order, merged


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for flag, how in [
        ("--noctiva", dict(default=os.path.join(here, "..", "..", "build", "host", "noctiva"))),
        ("--size", dict(default="1600x1000", help="photos are downscaled to this, as the bench does")),
        ("--crop", dict(type=int, default=320, help="centre crops of this size")),
        ("--rows", dict(type=int, default=2, help="bands by level at most (each split by blotchiness after)")),
        ("--min-photos", dict(type=int, default=8, help="noisy photos a band holds at least")),
        ("--min-sources", dict(type=int, default=4, help="source photos a band's photos come from at least")),
        ("--log", dict(default=os.path.join(here, "fit_auto.log"))),
        ("--data", dict(default=os.path.join(here, "fit_auto.json"), help="measurements and PSNRs")),
        ("--refit", dict(action="store_true", help="fit again from --data, running nothing")),
        ("--max-clean-level", dict(type=float, default=3.0,
                                   help="photos whose clean version measures above this (texture read as noise) "
                                        "are left out of the fit")),
    ]:
        parser.add_argument(flag, **how)
    args = parser.parse_args()
    size = tuple(int(v) for v in args.size.split("x"))
    with open(args.log, "a" if args.refit else "w") as log:
        def say(text):
            log.write(text + "\n")
            log.flush()
            print(text, flush=True)
        if args.refit:
            say(f"refit, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, from {os.path.basename(args.data)}: "
                f"at most {args.rows} bands, {args.min_photos} photos from {args.min_sources} sources each, "
                f"clean level at most {args.max_clean_level}")
            with open(args.data) as f:
                data = json.load(f)
        else:
            work = tempfile.mkdtemp(prefix="noctiva-fit-")
            try:
                data = collect(args, size, work, say)
            finally:
                shutil.rmtree(work)
            with open(args.data, "w") as f:
                write_data(data, f)
        report(args, data, say)


def write_data(data, f):
    """The grid, then one photo per line."""
    f.write('{"grid": %s,\n"cases": [\n' % json.dumps(data["grid"]))
    f.write(",\n".join(json.dumps(c) for c in data["cases"]))
    f.write("\n]}\n")


def collect(args, size, work, say):
    say(f"fit_auto, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, tuning half only, photos {size[0]}x{size[1]}, "
        f"centre crops {args.crop}, {len(GRID)} grid rows, levels {' '.join(LEVELS)}")
    out = os.path.join(work, "result.png")
    method = qb.noctiva_method(args.noctiva, "fit", GRID, lambda case, settings: settings)
    cases = []
    for folder, name in qb.TUNING:
        clean = np.ascontiguousarray(qb.prepare_photo(folder.format(name), size, args.crop))
        path = os.path.join(work, f"{name}.png")
        qb.save(path, clean)
        for model in LEVELS:
            case = qb.Case(work, name, model, clean, path)
            overall, _ = qb.measure(args.noctiva, case.noisy_path)
            psnrs = [min(CAP, qb.psnr(case.clean, method.run(case, _args(settings, overall), out)[0]))
                     for settings in GRID]
            cases.append(dict(name=f"{name}/{model}", measured=overall, psnr=psnrs))
            say(f"{name:12} {model:9} measured {overall} best {max(psnrs):.2f} dB by row {int(np.argmax(psnrs))}")
            if case.noisy_path != path:
                os.unlink(case.noisy_path)
    return dict(grid=[_label(g) for g in GRID], cases=cases)


def report(args, data, say):
    if [_label(g) for g in GRID] != data["grid"]:
        sys.exit("the data were collected with another GRID: run without --refit")
    names = [c["name"] for c in data["cases"]]
    scores = np.array([c["psnr"] for c in data["cases"]])
    say("grid rows:")
    for k, settings in enumerate(GRID):
        say(f"  {k:2} {_label(settings)}: mean {scores[:, k].mean():.2f} dB")
    fits = {}
    for reading, level_of in READINGS.items():
        levels = np.array([level_of(c["measured"]) for c in data["cases"]])
        sources = [name.split("/")[0] for name in names]
        textured = {sources[k] for k, name in enumerate(names)
                    if name.endswith("/clean") and levels[k] > args.max_clean_level}
        kept = np.array([sources[k] not in textured for k in range(len(names))])
        if textured:
            say(f"reading {reading}: left out, measured noisy when clean: {' '.join(sorted(textured))}")
        levels, case_scores = levels[kept], scores[kept]
        case_names = [name for name, keep in zip(names, kept) if keep]
        sources = [name.split("/")[0] for name in case_names]
        order, bands = fit(levels, case_scores, sources, args.rows, args.min_photos, args.min_sources)
        total = sum(case_scores[order[i:j], row].sum() for i, j, row in bands)
        fits[reading] = (total / len(case_names), levels, case_scores, case_names, order, bands, kept)
        say(f"reading {reading}: mean {total / len(case_names):.2f} dB over {len(case_names)} photos")
    reading = max(fits, key=lambda r: fits[r][0])
    _, levels, scores, names, order, bands, kept = fits[reading]
    say(f"bands by the {reading} reading (photos by measured level):")
    rows = []
    for i, j, row in bands:
        members = order[i:j]
        lower = 0.0 if i == 0 else (levels[order[i - 1]] + levels[order[i]]) / 2
        say(f"  from level {lower:.2f}: row {row} ({_label(GRID[row])}), {len(members)} photos "
            f"{levels[members].min():.2f}..{levels[members].max():.2f}, mean {scores[members, row].mean():.2f} dB "
            f"(best per photo {scores[members].max(axis=1).mean():.2f}, defaults {scores[members, 1].mean():.2f})")
        say("    " + " ".join(names[m] for m in members))
        rows.append((lower, GRID[row]))
    say("the noisy bands split by blotchiness (the wide chroma reading less the fine one: blotchy colour noise "
        "against fine grain), the blotchy part again by level, each part the best fixed row (no Scaled row: "
        "a texture read as noise must not raise the level):")
    blotches = np.array([_blotches(c["measured"]) for c in data["cases"]])[kept]
    fixed = [k for k, g in enumerate(GRID) if not callable(g)]
    table = []
    for i, j, row in bands:
        lower = 0.0 if i == 0 else (levels[order[i - 1]] + levels[order[i]]) / 2
        found = split_band(order[i:j], levels, blotches, scores, fixed, args.min_photos) if row != 0 else None
        if found is None:
            table.append((lower, 0.0, row))
            continue
        threshold, high_level, (low_row, mid_row, high_row), mean = found
        say(f"  from level {lower:.2f}: below blotchiness {threshold} row {low_row}; from it row {mid_row}, "
            f"from level {high_level} row {high_row}: mean {mean:.2f} dB")
        table += [(lower, 0.0, low_row), (lower, threshold, mid_row)]
        if high_row != mid_row:
            table.append((high_level, threshold, high_row))
    say("table rows (AutoSettings.cpp: from level, from blotchiness, the row's settings):")
    for lower, threshold, row in table:
        say(f"    {{{lower:.2f}, {threshold:.2f}, {_label(GRID[row])}}},")


def _blotches(measured):
    """As AutoSettings' blotchiness: 0 where either chroma reading is missing."""
    fine, wide = measured[1], measured[3]
    return max(0.0, wide - fine) if fine is not None and wide is not None and fine >= 0 and wide >= 0 else 0.0


BLOTCH_SPLITS = [1.0, 1.5, 2.0, 2.5, 3.0]
LEVEL_SPLITS = [4.0, 4.5, 5.0, 5.5, 6.0, 6.5, 7.0, 7.5, 8.0, float("inf")]


def split_band(members, levels, blotches, scores, rows, min_photos):
    """The blotchiness and level thresholds and the three rows of the best mean over `members`:
    below the blotchiness, from it below the level, from both; None if no split keeps min_photos
    in each part."""
    best = None
    for threshold in BLOTCH_SPLITS:
        for high_level in LEVEL_SPLITS:
            blotchy = blotches[members] >= threshold
            parts = [members[~blotchy], members[blotchy & (levels[members] < high_level)],
                     members[blotchy & (levels[members] >= high_level)]]
            if len(parts[0]) < min_photos or len(parts[1]) < min_photos or 0 < len(parts[2]) < min_photos:
                continue
            chosen = [rows[int(np.argmax(scores[p][:, rows].sum(axis=0)))] if len(p) else None for p in parts]
            total = sum(scores[p, r].sum() for p, r in zip(parts, chosen) if r is not None)
            if best is None or total > best[0]:
                best = (total, threshold, high_level, chosen)
    if best is None:
        return None
    total, threshold, high_level, chosen = best
    chosen[2] = chosen[2] if chosen[2] is not None else chosen[1]
    return threshold, high_level, tuple(chosen), total / len(members)


if __name__ == "__main__":
    main()
