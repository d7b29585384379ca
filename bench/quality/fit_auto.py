#!/usr/bin/python3
"""Fits the table `--auto` chooses its settings by (host/lib/AutoSettings.cpp), on the tuning half only.

Each tuning photo (quality_bench.TUNING, a centre crop) is made noisy at several levels (the bench's
noise models and plain Gaussian noise), measured with `noctiva measure`, and run through every row of
GRID. The table has four parts: below a level nothing is done; above it, fine grain gets one row,
blotchy colour noise (the wide chroma reading well above the fine one) another, and blotchy noise
from a higher level a third. The level is the larger wide reading, but where the luma's fine and wide
readings agree (grain of single pixels, as texture also reads) it is credited only up to a multiple
of the chroma's: a colour photo's sensor noise shows in its colour too, a texture's often does not;
where the measurement finds the wide luma reading is texture's, the fine one stands in for it.
Every threshold, the credit and each part's row (the best total PSNR over its photos) are searched
on a grid; the best table is printed with its mean PSNR, and the same search with each photo left
out in turn (fitted on the other nine) tells how well it does on a photo it never saw. On the clean
photos PSNR is against the photo itself (capped at CAP dB). The measurements and PSNRs go to --data
(JSON), from which --refit fits again without running anything (appending to the log), and
--remeasure after the measurement changed (the pictures are seeded, so they are the same).

Usage (heavy: run it niced):
  nice -n 19 /usr/bin/python3 bench/quality/fit_auto.py [--noctiva build/host/noctiva] [--log FILE]
Adding a candidate is a line in GRID.
"""
import argparse
import datetime
import itertools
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
    ["--preset=default"],  # the module's defaults
    ["--set=step1.mode=0", "--set=step2.mode=9", "--set=step2.preset9=1"],
] + qb.NOCTIVA_GRID + [Scaled(m, f) for m in (110, 111) for f in (7, 9, 11, 13, 15)] + [
    [f"--set=step1.mode={s1}"] + ([f"--set=step1.medianRadius1={r}"] if s1 else [])
    + [f"--set=step2.mode={mode}", f"--set=step2.impulseLevel={level}"]
    for s1, r in [(0, 0), (1, 4)] for mode, level in [(110, 35), (110, 80), (111, 40), (111, 100), (111, 140)]
]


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


# The search: (luma fine, chroma fine, luma wide, chroma wide) as AutoSettings reads them.
STARTS = [2.0, 2.5, 2.67, 3.0]      # level below which nothing is done
BLOTCHES = [1.0, 1.5, 2.0]         # wide chroma less fine chroma from which noise counts as blotchy
CREDITS = [2.0, 3.0, 4.0, None]    # the level credited at most this times the chroma (None: no limit);
# the first of equal tables wins, so the tightest credit where the photos cannot tell
GRAINS = [0.25, 0.3, 0.35]         # fine luma / wide luma from which the credit applies
HIGHS = [5.0, 6.0, 7.0, 8.0, float("inf")]  # level from which blotchy noise gets the third row
MIN_PHOTOS = 8                     # a part with a row of its own holds at least this many
GREY = 0.1                         # chroma readings below this: a picture without colour, no credit


def _value(v):
    return -1.0 if v is None else v


def _readings(m):
    """(luma fine, chroma fine, luma wide, chroma wide); where the wide luma reads texture the fine one
    stands in for it (data measured before the measurement told texture apart have no fifth value)."""
    lf, cf, lw, cw = (_value(v) for v in m[:4])
    return (lf, cf, lf if len(m) > 4 and m[4] else lw, cw)


def level_of(m, credit, grain):
    """As AutoSettings' noiseLevel."""
    lf, cf, lw, cw = _readings(m)
    level = max(lw, cw, 0.0)
    if level == 0.0:
        level = max(lf, cf, 0.0)
    colour = max(cf, cw)
    if credit is None or lw <= 0 or lf < grain * lw or colour < GREY:
        return level
    return min(level, credit * colour)


def blotchiness(m):
    """As AutoSettings' blotchiness: 0 where either chroma reading is missing."""
    _, cf, _, cw = _readings(m)
    return max(0.0, cw - cf) if cf >= 0 and cw >= 0 else 0.0


def part_of(m, t):
    start, blotchy, credit, grain, high = t
    level = level_of(m, credit, grain)
    if level < start:
        return 0
    if blotchiness(m) < blotchy:
        return 1
    return 3 if level >= high else 2


def fit(measured, scores, rows):
    """The best thresholds and each part's row over these photos: (mean PSNR, thresholds, rows)."""
    best = None
    for t in itertools.product(STARTS, BLOTCHES, CREDITS, GRAINS, HIGHS):
        if t[2] is None and t[3] != GRAINS[0]:  # the grain threshold does nothing then
            continue
        parts = np.array([part_of(m, t) for m in measured])
        members = [np.flatnonzero(parts == p) for p in range(4)]
        if len(members[1]) < MIN_PHOTOS or len(members[2]) < MIN_PHOTOS or 0 < len(members[3]) < MIN_PHOTOS:
            continue
        chosen = [0] + [rows[int(np.argmax(scores[m][:, rows].sum(axis=0)))] if len(m) else 0
                        for m in members[1:]]
        total = sum(scores[m, r].sum() for m, r in zip(members, chosen))
        if best is None or total > best[0]:
            best = (total, t, chosen)
    total, t, chosen = best
    return total / len(measured), t, chosen


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for flag, how in [
        ("--noctiva", dict(default=os.path.join(here, "..", "..", "build", "host", "noctiva"))),
        ("--size", dict(default="1600x1000", help="photos are downscaled to this, as the bench does")),
        ("--crop", dict(type=int, default=320, help="centre crops of this size")),
        ("--log", dict(default=os.path.join(here, "fit_auto.log"))),
        ("--data", dict(default=os.path.join(here, "fit_auto.json"), help="measurements and PSNRs")),
        ("--refit", dict(action="store_true", help="fit again from --data, running nothing")),
        ("--remeasure", dict(action="store_true", help="measure the photos again into --data (keeping "
                                                          "its PSNRs), then fit")),
    ]:
        parser.add_argument(flag, **how)
    args = parser.parse_args()
    size = tuple(int(v) for v in args.size.split("x"))
    with open(args.log, "a" if args.refit or args.remeasure else "w") as log:
        def say(text):
            log.write(text + "\n")
            log.flush()
            print(text, flush=True)
        if args.refit or args.remeasure:
            say(f"refit, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, from {os.path.basename(args.data)}"
                + (", measured again" if args.remeasure else ""))
            with open(args.data) as f:
                data = json.load(f)
            if args.remeasure:
                work = tempfile.mkdtemp(prefix="noctiva-fit-")
                try:
                    remeasure(args, size, work, data)
                finally:
                    shutil.rmtree(work)
                with open(args.data, "w") as f:
                    write_data(data, f)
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


def tuning_cases(size, crop, work):
    """Each tuning photo's centre crop at each level: (name/level, its Case), as collect makes them."""
    for folder, name in qb.TUNING:
        clean = np.ascontiguousarray(qb.prepare_photo(folder.format(name), size, crop))
        path = os.path.join(work, f"{name}.png")
        qb.save(path, clean)
        for model in LEVELS:
            case = qb.Case(work, name, model, clean, path)
            yield f"{name}/{model}", case
            if case.noisy_path != path:
                os.unlink(case.noisy_path)


def remeasure(args, size, work, data):
    """The measurements of --data taken again with --noctiva (the same seeded pictures), PSNRs kept."""
    by_name = {c["name"]: c for c in data["cases"]}
    for name, case in tuning_cases(size, args.crop, work):
        by_name[name]["measured"], _ = qb.measure(args.noctiva, case.noisy_path)


def collect(args, size, work, say):
    say(f"fit_auto, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, tuning half only, photos {size[0]}x{size[1]}, "
        f"centre crops {args.crop}, {len(GRID)} grid rows, levels {' '.join(LEVELS)}")
    out = os.path.join(work, "result.png")
    method = qb.noctiva_method(args.noctiva, "fit", GRID, lambda case, settings: settings)
    cases = []
    for name, case in tuning_cases(size, args.crop, work):
        overall, _ = qb.measure(args.noctiva, case.noisy_path)
        psnrs = [min(CAP, qb.psnr(case.clean, method.run(case, _args(settings, overall), out)[0]))
                 for settings in GRID]
        cases.append(dict(name=name, measured=overall, psnr=psnrs))
        say(f"{name:21} measured {overall} best {max(psnrs):.2f} dB by row {int(np.argmax(psnrs))}")
    return dict(grid=[_label(g) for g in GRID], cases=cases)


def report(args, data, say):
    if [_label(g) for g in GRID] != data["grid"]:
        sys.exit("the data were collected with another GRID: run without --refit")
    names = [c["name"] for c in data["cases"]]
    measured = [c["measured"] for c in data["cases"]]
    scores = np.array([c["psnr"] for c in data["cases"]])
    sources = np.array([name.split("/")[0] for name in names])
    models = [name.split("/")[1] for name in names]
    say("grid rows:")
    for k, settings in enumerate(GRID):
        say(f"  {k:2} {_label(settings)}: mean {scores[:, k].mean():.2f} dB")
    # No Scaled row: a texture read as noise must not raise the level.
    rows = [k for k, g in enumerate(GRID) if not callable(g)]
    mean, t, chosen = fit(measured, scores, rows)
    say(f"fitted on all {len(names)} photos: mean {mean:.2f} dB (the best row per photo "
        f"{scores.max(axis=1).mean():.2f}, defaults {scores[:, 1].mean():.2f})")
    # Each photo left out in turn: the table fitted on the others, applied to it.
    unseen = np.empty(len(names))
    for source in sorted(set(sources)):
        inside = np.flatnonzero(sources != source)
        _, t_other, chosen_other = fit([measured[i] for i in inside], scores[inside], rows)
        for i in np.flatnonzero(sources == source):
            unseen[i] = scores[i, chosen_other[part_of(measured[i], t_other)]]
    for model in ("clean", "moderate", "phone", "heavy"):
        picked = [i for i in range(len(names)) if models[i] == model]
        gain = min(unseen[i] - scores[i, 0] for i in picked)
        say(f"  left out in turn, {model}: mean {unseen[picked].mean():.2f} dB, "
            + (f"worst {unseen[picked].min():.2f}" if model == "clean" else f"least gain {gain:+.2f}"))
    start, blotchy, credit, grain, high = t
    say(f"level: the larger wide reading; where fine luma >= {grain} x wide luma, at most {credit} x the larger "
        f"chroma reading" if credit else "level: the larger wide reading")
    say("table rows (AutoSettings.cpp: from level, from blotchiness, the row's settings):")
    for lower, threshold, row in [(0.0, 0.0, chosen[0]), (start, 0.0, chosen[1]), (start, blotchy, chosen[2])] + (
            [(high, blotchy, chosen[3])] if np.isfinite(high) else []):
        say(f"    {{{lower:.2f}, {threshold:.2f}, {_label(GRID[row])}}},")


if __name__ == "__main__":
    main()
