#!/usr/bin/python3
"""The quality bench: Noctiva and its peers on real photographs with added noise.

Photographs from Debian's wallpaper packages (MATE's nature set, Plasma's photographs), cropped to
16:10 and downscaled to a fixed size, split once into a tuning half and a test half (the lists
below). Three noise models, each seeded per photo, plus the clean photos themselves:

  moderate  luminance noise and blotchy chroma noise in YCbCr, both stronger in the shadows (PNG)
  phone     Poisson-Gaussian noise per channel on linear light at the sites of a Bayer mosaic,
            spread by bilinear demosaicing, saved as JPEG quality 90 (4:2:0)
  heavy     the same sensor noise about five times stronger, with blotchy chroma noise (PNG)
  clean     the photo itself: what each method takes away from a picture that has no noise added

Every method with settings to choose is tuned per noise model on the tuning half (the best mean
PSNR over a grid, on centre crops of --tune-crop pixels); the tuning is written to the log. PSNR,
SSIM and time are reported on the test half only. On clean photos each method runs with what it
chose for `moderate`. Time is per photo: in-process for the Python peers, the whole command (reading
and writing the files) for noctiva and ImageMagick.

It also checks `noctiva measure` against the true noise: on each noise model and on Gaussian
noise of known sigma added to the clean test photos.

Usage (installs what it needs with apt-get; run it niced, it is heavy):
  nice -n 19 /usr/bin/python3 bench/quality/quality_bench.py [--noctiva build/host/noctiva] [--table FILE]
  ... --crop 320 --methods noctiva     # a quick look while developing
"""
import argparse
import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

PACKAGES = ["python3-numpy", "python3-pil", "python3-skimage", "python3-opencv", "imagemagick",
            "mate-backgrounds", "plasma-workspace-wallpapers"]

MATE = "/usr/share/backgrounds/mate/nature/{}.jpg"
PLASMA = "/usr/share/wallpapers/{}/contents/images/2560x1600.jpg"
# Fixed once: a method sees the test half only with the settings the tuning half gave it.
TUNING = [(MATE, "Aqua"), (MATE, "Dune"), (MATE, "Garden"), (MATE, "LadyBird"), (MATE, "Storm"),
          (PLASMA, "BytheWater"), (PLASMA, "DarkestHour"), (PLASMA, "FallenLeaf"), (PLASMA, "Path"),
          (PLASMA, "Kite")]
TEST = [(MATE, "Blinds"), (MATE, "FreshFlower"), (MATE, "RainDrops"), (MATE, "TwoWings"), (MATE, "Wood"),
        (MATE, "YellowFlower"), (PLASMA, "ColdRipple"), (PLASMA, "EveningGlow"), (PLASMA, "Grey"),
        (PLASMA, "OneStandsOut"), (PLASMA, "summer_1am")]
MODELS = ["moderate", "phone", "heavy"]
AUTO = "noctiva --auto"
CLEAN_FLOOR = 40.0  # dB: what auto may take from a photo without noise at most
GAUSSIAN_SIGMAS = [2, 5, 10]
BANDS = 6  # as noctiva measure's default
TOLERANCE = 0.15


def ensure_packages():
    missing = [p for p in PACKAGES
               if "install ok installed" not in subprocess.run(
                   ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout]
    if not missing:
        return
    print("installing " + " ".join(missing), file=sys.stderr)
    apt = ["apt-get", "-o", "DPkg::Lock::Timeout=900"]
    if subprocess.run(apt + ["install", "-y", "--no-install-recommends"] + missing).returncode != 0:
        subprocess.run(apt + ["update"], check=True)
        subprocess.run(apt + ["install", "-y", "--no-install-recommends"] + missing, check=True)


ensure_packages()
try:
    import cv2  # noqa: F401
except ImportError:  # another Python than Debian's, which has the packages
    if sys.executable != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise
import cv2  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402
from skimage.metrics import peak_signal_noise_ratio, structural_similarity  # noqa: E402
from skimage.restoration import denoise_nl_means, denoise_wavelet, estimate_sigma  # noqa: E402

# Full-range BT.601, as noctiva measure reads it.
YCC = np.array([[0.299, 0.587, 0.114], [-0.168736, -0.331264, 0.5], [0.5, -0.418688, -0.081312]])
RGB = np.linalg.inv(YCC)


def to_ycc(rgb):
    return rgb @ YCC.T


def from_ycc(ycc):
    return ycc @ RGB.T


def load(path):
    return np.asarray(Image.open(path).convert("RGB"))


def save(path, rgb8, quality=None):
    image = Image.fromarray(rgb8)
    if quality:
        image.save(path, quality=quality)
    else:
        image.save(path, compress_level=1)


def quantise(x):
    return np.clip(np.rint(x), 0, 255).astype(np.uint8)


def prepare_photo(source, size, crop):
    """The photo cropped to the size's aspect about its centre, then downscaled; `crop`, a centre crop after."""
    image = Image.open(source).convert("RGB")
    w, h = size
    sw, sh = image.size
    if sw * h > sh * w:
        cw = sh * w // h
        image = image.crop(((sw - cw) // 2, 0, (sw - cw) // 2 + cw, sh))
    else:
        ch = sw * h // w
        image = image.crop((0, (sh - ch) // 2, sw, (sh - ch) // 2 + ch))
    rgb = np.asarray(image.resize((w, h), Image.LANCZOS))
    return centre(rgb, crop) if crop else rgb


def centre(rgb, n):
    h, w = rgb.shape[:2]
    n = min(n, h, w)
    y, x = (h - n) // 2, (w - n) // 2
    return rgb[y:y + n, x:x + n]


# --- noise models -----------------------------------------------------------------------------


def rng_for(*names):
    return np.random.default_rng(zlib.crc32("/".join(names).encode()))


def blotches(rng, shape, radius):
    """Unit-deviation noise smoothed over about `radius` pixels: chroma blotches."""
    field = cv2.GaussianBlur(rng.standard_normal(shape).astype(np.float32), (0, 0), radius)
    return field / field.std()


def shadow_gain(ycc, strength):
    """1 in white, 1 + strength in black."""
    return 1 + strength * (1 - np.clip(ycc[..., 0] / 255, 0, 1)) ** 2


def add_chroma_blotches(rgb, rng, sigma, luma_sigma=0.0):
    ycc = to_ycc(rgb.astype(np.float64))
    gain = shadow_gain(ycc, 2.0)
    if luma_sigma:
        ycc[..., 0] += luma_sigma * gain * rng.standard_normal(gain.shape)
    for c in (1, 2):
        ycc[..., c] += sigma * gain * blotches(rng, gain.shape, 1.5)
    return from_ycc(ycc)


def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(v):
    v = np.clip(v, 0, 1)
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)


BAYER_KERNELS = [np.array([[.25, .5, .25], [.5, 1, .5], [.25, .5, .25]]),
                 np.array([[0, .25, 0], [.25, 1, .25], [0, .25, 0]]),
                 np.array([[.25, .5, .25], [.5, 1, .5], [.25, .5, .25]])]


def sensor_noise(rgb, rng, gain, read):
    """Poisson-Gaussian noise (variance gain * x + read^2 on linear light) drawn at the sites of an
    RGGB mosaic and interpolated bilinearly into each channel, as a demosaic spreads it."""
    linear = srgb_to_linear(rgb.astype(np.float64) / 255)
    h, w = linear.shape[:2]
    y, x = np.mgrid[0:h, 0:w]
    site = np.where((y % 2 == 0) & (x % 2 == 0), 0, np.where((y % 2 == 1) & (x % 2 == 1), 2, 1))
    out = np.empty_like(linear)
    for c in range(3):
        noise = np.sqrt(gain * linear[..., c] + read * read) * rng.standard_normal((h, w))
        sparse = np.where(site == c, noise, 0.0)
        out[..., c] = linear[..., c] + cv2.filter2D(sparse, -1, BAYER_KERNELS[c], borderType=cv2.BORDER_REFLECT_101)
    return linear_to_srgb(out) * 255


def make_noisy(model, clean, rng):
    """The noisy picture (uint8) and the suffix of its file."""
    if model == "moderate":
        return quantise(add_chroma_blotches(clean, rng, 4.0, luma_sigma=3.0)), ".png"
    if model == "phone":
        return quantise(sensor_noise(clean, rng, 0.005, 0.003)), ".jpg"
    if model == "heavy":
        return quantise(add_chroma_blotches(sensor_noise(clean, rng, 0.012, 0.006), rng, 5.0)), ".png"
    if model == "clean":
        return clean, ".png"
    sigma = float(model.split("-")[1])  # "gauss-S": iid Gaussian of S per RGB sample
    return quantise(clean + sigma * rng.standard_normal(clean.shape)), ".png"


class Case:
    """One photo under one noise model: the files and arrays the methods get."""

    def __init__(self, work, name, model, clean, clean_path):
        self.name, self.model, self.clean, self.clean_path = name, model, clean, clean_path
        noisy, suffix = make_noisy(model, clean, rng_for(name, model))
        if model == "clean":
            self.noisy_path, self.noisy = clean_path, clean
        else:
            self.noisy_path = os.path.join(work, f"{name}.{model}{suffix}")
            save(self.noisy_path, noisy, quality=90 if suffix == ".jpg" else None)
            self.noisy = load(self.noisy_path)


# --- methods ------------------------------------------------------------------------------------


class Method:
    """A denoiser with a grid of settings; run(case, settings, out) gives the result and its seconds."""

    def __init__(self, name, grid, run, family):
        self.name, self.grid, self.run_one, self.family = name, grid, run, family

    def run(self, case, settings, out):
        return self.run_one(case, settings, out)


def timed(function):
    start = time.perf_counter()
    result = function()
    return result, time.perf_counter() - start


def run_command(argv, out):
    _, seconds = timed(lambda: subprocess.run(argv, check=True, capture_output=True))
    result = load(out)
    os.unlink(out)
    return result, seconds


def noctiva_method(noctiva, name, grid, settings_for):
    """Noctiva with the arguments settings_for(case, settings) gives for each photo: a preset, a
    tuned --set list, or (later) arguments worked out per photo, such as from its measurement."""
    def run(case, settings, out):
        return run_command([noctiva, case.noisy_path, "-o", out, "-q"] + settings_for(case, settings), out)
    return Method(name, grid, run, "noctiva")


def presets(noctiva):
    listing = subprocess.run([noctiva, "--list-presets"], check=True, capture_output=True, text=True).stdout
    return [line.split()[0] for line in listing.splitlines() if line and not line[0].isspace()]


NOCTIVA_GRID = [
    [f"--set=step1.mode={s1}"] + ([f"--set=step1.medianRadius1={r}"] if s1 else []) + s2
    for s1, r in [(0, 0), (1, 4)]
    for s2 in [["--set=step2.mode=100"], ["--set=step2.mode=101"], ["--set=step2.mode=104"],
               ["--set=step2.mode=106"], ["--set=step2.mode=107"], ["--set=step2.mode=108"],
               ["--set=step2.mode=9", "--set=step2.preset9=1"], ["--set=step2.mode=9", "--set=step2.preset9=3"],
               ["--set=step2.mode=5", "--set=step2.lumaKeepPercent5=40"],
               ["--set=step2.mode=110", "--set=step2.impulseLevel=55"],
               ["--set=step2.mode=110", "--set=step2.impulseLevel=120"],
               ["--set=step2.mode=111", "--set=step2.impulseLevel=70"]]
]


def opencv_nlm(case, s, out):
    bgr = np.ascontiguousarray(case.noisy[..., ::-1])
    result, seconds = timed(lambda: cv2.fastNlMeansDenoisingColored(bgr, None, s["h"], s["hColor"], 7, 21))
    return result[..., ::-1], seconds


def skimage_wavelet(case, s, out):
    def work():
        return denoise_wavelet(case.noisy / 255.0, method="BayesShrink", mode="soft", channel_axis=-1,
                               convert2ycbcr=s["ycbcr"], wavelet_levels=s["levels"], rescale_sigma=True)
    result, seconds = timed(work)
    return quantise(result * 255), seconds


def skimage_nlm(case, s, out):
    def work():
        image = case.noisy / 255.0
        sigma = float(np.mean(estimate_sigma(image, channel_axis=-1)))
        return denoise_nl_means(image, h=s["k"] * sigma, sigma=sigma, patch_size=5, patch_distance=6,
                                fast_mode=True, channel_axis=-1)
    result, seconds = timed(work)
    return quantise(result * 255), seconds


def ycbcr_gaussian(case, s, out):
    def work():
        ycc = to_ycc(case.noisy.astype(np.float32))
        for c, sigma in ((0, s["luma"]), (1, s["chroma"]), (2, s["chroma"])):
            if sigma:
                ycc[..., c] = cv2.GaussianBlur(ycc[..., c], (0, 0), sigma)
        return from_ycc(ycc)
    result, seconds = timed(work)
    return quantise(result), seconds


def imagemagick(case, s, out):
    return run_command(["convert", case.noisy_path] + s + [out], out)


def grid(**axes):
    rows = [{}]
    for key, values in axes.items():
        rows = [dict(r, **{key: v}) for r in rows for v in values]
    return rows


def methods(noctiva):
    as_given = lambda case, settings: settings  # noqa: E731
    found = [noctiva_method(noctiva, "noctiva (default)", [["--preset=default"]], as_given),
             noctiva_method(noctiva, AUTO, [["--auto"]], as_given)]
    found += [noctiva_method(noctiva, f"noctiva --preset {p}", [["--preset", p]], as_given)
              for p in presets(noctiva) if p != "default"]
    found.append(noctiva_method(noctiva, "noctiva, tuned --set", NOCTIVA_GRID, as_given))
    found += [
        Method("OpenCV fastNlMeansDenoisingColored", grid(h=[3, 6, 10], hColor=[3, 8, 16, 24]), opencv_nlm,
               "opencv"),
        Method("scikit-image denoise_wavelet (BayesShrink)", grid(ycbcr=[True, False], levels=[None, 4, 5]),
               skimage_wavelet, "skimage"),
        Method("scikit-image denoise_nl_means (estimated sigma)", grid(k=[0.8, 1.1, 1.5]), skimage_nlm,
               "skimage"),
        Method("YCbCr Gaussian", grid(luma=[0, 0.6, 1.0], chroma=[1, 2, 3, 5, 8]), ycbcr_gaussian, "gaussian"),
        Method("ImageMagick", [["-enhance"]] + [["-wavelet-denoise", t] for t in ["2%", "4%", "7%", "10%", "15%"]],
               imagemagick, "imagemagick"),
    ]
    return found


# --- evaluation ---------------------------------------------------------------------------------


def psnr(clean, result):
    return peak_signal_noise_ratio(clean, result, data_range=255)


def ssim(clean, result):
    return structural_similarity(clean, result, channel_axis=-1, data_range=255)


def evaluate(method, cases, settings, out, with_ssim=True, per_case=None):
    """Mean PSNR, SSIM and seconds of `method` with `settings` over `cases`; each case's PSNR
    appended to `per_case` when given."""
    scores = []
    for case in cases:
        result, seconds = method.run(case, settings, out)
        scores.append((psnr(case.clean, result), ssim(case.clean, result) if with_ssim else 0.0, seconds))
    if per_case is not None:
        per_case += [s[0] for s in scores]
    return [float(np.mean([s[i] for s in scores])) for i in range(3)]


def evaluate_settings_per_photo(noctiva, cases, settings_for, out):
    """Noctiva with its arguments chosen per photo (settings_for(case) -> list of arguments): the
    entry for automatic settings. Returns mean PSNR, SSIM and seconds."""
    method = noctiva_method(noctiva, "per photo", [None], lambda case, _: settings_for(case))
    return evaluate(method, cases, None, out)


def tune(method, cases, out, log):
    """The grid's setting of the best mean PSNR over `cases` (PSNR alone: SSIM is slow)."""
    if len(method.grid) == 1:
        return method.grid[0]
    tried = []
    for settings in method.grid:
        tried.append((evaluate(method, cases, settings, out, with_ssim=False)[0], settings))
        log.write(f"  {method.name} {cases[0].model} {settings}: {tried[-1][0]:.2f} dB\n")
        log.flush()
    return max(tried, key=lambda t: t[0])[1]


def label(settings):
    if isinstance(settings, dict):
        return ", ".join(f"{k}={v}" for k, v in settings.items())
    return " ".join(s.replace("--set=", "") for s in settings) or "(as is)"


# --- noctiva measure against the true noise ---------------------------------------------------


def measure(noctiva, path):
    """noctiva measure's overall (luma, chroma, wide luma, wide chroma, whether the wide readings
    are texture's) and its bands' (lower, luma, chroma, wide luma, wide chroma)."""
    text = subprocess.run([noctiva, "measure", path], check=True, capture_output=True, text=True).stdout
    value = lambda v: float(v) if v != "-" else None  # noqa: E731
    overall = re.search(r"luma ([-0-9.]+), chroma ([-0-9.]+); .*: luma ([-0-9.]+), chroma ([-0-9.]+)", text)
    bands = [(float(m.group(1)),) + tuple(value(m.group(i)) for i in range(2, 6))
             for m in re.finditer(r"^\d+\s+(\d+)-\d+\s+\d+\s+\d+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)$", text, re.M)]
    texture = re.search(r"^wide readings' spread .*: [0-9.]+, (texture|noise)", text, re.M)
    return tuple(value(overall.group(i)) for i in range(1, 5)) + (
        texture.group(1) == "texture" if texture else None,), bands


def true_noise(case):
    """The deviation of the added noise in Y and chroma, overall and per band of the clean Y."""
    diff = to_ycc(case.noisy.astype(np.float64)) - to_ycc(case.clean.astype(np.float64))
    y = to_ycc(case.clean.astype(np.float64))[..., 0]
    band = np.clip((y / (255 / BANDS)).astype(int), 0, BANDS - 1)

    def sigmas(mask):
        d = diff[mask]
        return float(d[:, 0].std()), float(np.sqrt((d[:, 1].var() + d[:, 2].var()) / 2))
    return sigmas(np.ones(y.shape, bool)), [sigmas(band == b) if (band == b).sum() > 1000 else None
                                            for b in range(BANDS)]


def measure_accuracy(noctiva, cases):
    """Per reading (fine, wide): the median ratio measured / true of the overall luma and chroma,
    the photos whose both are within the tolerance, and the bands' sigmas within it."""
    found = []
    for reading in (0, 1):
        ratios, bands_in, bands_all, photos_in = [], 0, 0, 0
        for case in cases:
            overall, bands = measure(noctiva, case.noisy_path)
            luma, chroma = overall[2 * reading:2 * reading + 2]
            (true_luma, true_chroma), true_bands = true_noise(case)
            if luma is None or chroma is None:  # no flat area: counts as outside
                continue
            ratios.append((luma / true_luma, chroma / true_chroma))
            photos_in += abs(luma / true_luma - 1) <= TOLERANCE and abs(chroma / true_chroma - 1) <= TOLERANCE
            for band, truth in zip(bands, true_bands):
                l, c = band[1 + 2 * reading:3 + 2 * reading]
                if l is None or c is None or truth is None:
                    continue
                bands_all += 2
                bands_in += (abs(l / truth[0] - 1) <= TOLERANCE) + (abs(c / truth[1] - 1) <= TOLERANCE)
        median = np.median(np.array(ratios), axis=0) if ratios else (float("nan"), float("nan"))
        found.append((median[0], median[1], photos_in, len(cases), bands_in, bands_all))
    return found


# --- the run ------------------------------------------------------------------------------------


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--noctiva", default=os.path.join(root, "build", "host", "noctiva"))
    parser.add_argument("--size", default="1600x1000", help="photos are downscaled to this (default 1600x1000)")
    parser.add_argument("--tune-crop", type=int, default=512, help="tune on centre crops of this size (0: whole)")
    parser.add_argument("--crop", type=int, default=0, help="everything on centre crops of this size (development)")
    parser.add_argument("--methods", default="", help="only methods whose name contains this")
    parser.add_argument("--table", default="quality-table.md", help="the Markdown table written at the end")
    parser.add_argument("--log", default="quality-tuning.log", help="every setting tried and its PSNR")
    parser.add_argument("--keep", help="keep the pictures in this folder instead of a temporary one")
    parser.add_argument("--only-measure", action="store_true", help="only check noctiva measure")
    args = parser.parse_args()
    size = tuple(int(v) for v in args.size.split("x"))
    if not os.access(args.noctiva, os.X_OK):
        sys.exit(f"no noctiva command at {args.noctiva}: build it first, or give --noctiva")

    work = args.keep or tempfile.mkdtemp(prefix="noctiva-quality-")
    os.makedirs(work, exist_ok=True)
    try:
        run(args, size, work)
    finally:
        if not args.keep:
            shutil.rmtree(work)


def run(args, size, work):
    started = time.time()
    photos = {}
    for half, names in (("tuning", TUNING), ("test", TEST)):
        for folder, name in names:
            clean = prepare_photo(folder.format(name), size, args.crop)
            path = os.path.join(work, f"{name}.png")
            save(path, clean)
            photos[name] = (half, clean, path)

    made = {}

    def cases(half, model, crop=0):
        if (half, model, crop) not in made:
            made[(half, model, crop)] = make_cases(half, model, crop)
        return made[(half, model, crop)]

    def make_cases(half, model, crop):
        found = []
        for name, (h, clean, path) in photos.items():
            if h != half:
                continue
            if crop:
                clean = np.ascontiguousarray(centre(clean, crop))
                path = os.path.join(work, f"{name}.crop.png")
                save(path, clean)
                name = name + ".crop"
            found.append(Case(work, name, model, clean, path))
        return found

    out = os.path.join(work, "result.png")
    chosen = [m for m in methods(args.noctiva) if args.methods in m.name and not args.only_measure]
    results, settings, auto_cases = {}, {}, {}
    with open(args.log, "w") as log:
        log.write(f"quality bench, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, photos {size[0]}x{size[1]}, "
                  f"tuning crops {args.tune_crop}\n")
        for model in MODELS if chosen else []:
            tuning = cases("tuning", model, args.tune_crop)
            test = cases("test", model)
            results[("noisy", model)] = [float(np.mean([psnr(c.clean, c.noisy) for c in test])),
                                         float(np.mean([ssim(c.clean, c.noisy) for c in test])), 0.0]
            for method in chosen:
                best = tune(method, tuning, out, log)
                settings[(method.name, model)] = best
                log.write(f"{method.name} {model}: chose {label(best)}\n")
                results[(method.name, model)] = evaluate(method, test, best, out,
                                                         per_case=auto_cases.setdefault(model, [])
                                                         if method.name == AUTO else None)
                log.write(f"{method.name} {model} test: {results[(method.name, model)]}\n")
                log.flush()
        for method in chosen:
            results[(method.name, "clean")] = evaluate(method, cases("test", "clean"),
                                                       settings[(method.name, "moderate")], out,
                                                       per_case=auto_cases.setdefault("clean", [])
                                                       if method.name == AUTO else None)
        for model in MODELS:
            if model in auto_cases:
                noisy = [psnr(c.clean, c.noisy) for c in cases("test", model)]
                auto_cases[model] = min(a - n for a, n in zip(auto_cases[model], noisy))

        accuracy = {model: measure_accuracy(args.noctiva, cases("test", model))
                    for model in MODELS + [f"gauss-{s}" for s in GAUSSIAN_SIGMAS]}
    table = write_table(args, size, chosen, results, settings, accuracy, time.time() - started, auto_cases)
    with open(args.table, "w") as f:
        f.write(table)
    print(table)


def method_tables(chosen, results, settings):
    lines = ["Mean PSNR (dB) / SSIM against the clean photo; time per photo (s) on the noisy models.", "",
             "| method | moderate | phone (JPEG) | heavy | clean in | time (s) |", "|---|---|---|---|---|---|"]
    row = lambda r: f"{r[0]:.2f} / {r[1]:.3f}" if np.isfinite(r[0]) else f"identical / {r[1]:.3f}"  # noqa: E731
    lines.append("| noisy, unfiltered | " + " | ".join(row(results[("noisy", m)]) for m in MODELS) + " | - | - |")
    for method in chosen:
        cells = [row(results[(method.name, m)]) for m in MODELS + ["clean"]]
        mean_time = np.mean([results[(method.name, m)][2] for m in MODELS])
        lines.append(f"| {method.name} | " + " | ".join(cells) + f" | {mean_time:.2f} |")
    lines += ["", "Settings chosen on the tuning half (clean photos: those of `moderate`):", "",
              "| method | moderate | phone (JPEG) | heavy |", "|---|---|---|---|"]
    for method in chosen:
        if len(method.grid) > 1:
            lines.append(f"| {method.name} | " + " | ".join(f"`{label(settings[(method.name, m)])}`"
                                                          for m in MODELS) + " |")
    return lines + [""]


def auto_checks(auto_cases):
    """Per photo: auto against the noisy input on each model, and on clean photos against the photo."""
    lines = [f"`{AUTO}` per photo: the least gain over the noisy input (dB) on "
             + ", ".join(f"{m} {auto_cases[m]:+.2f}" for m in MODELS if m in auto_cases)]
    if "clean" in auto_cases:
        worst = min(auto_cases["clean"])
        lines[-1] += f"; the worst clean photo {worst:.2f} dB (floor {CLEAN_FLOOR:.0f})"
    return lines + [""]


def write_table(args, size, chosen, results, settings, accuracy, seconds, auto_cases):
    load = os.getloadavg()
    lines = [f"Quality bench of {datetime.date.today()}: {len(TEST)} test photos at {size[0]} x {size[1]}"
             f"{f' (centre crops of {args.crop})' if args.crop else ''}, tuned on {len(TUNING)} "
             f"({f'centre crops of {args.tune_crop}' if args.tune_crop else 'whole'}); {platform.node()}, "
             f"{os.cpu_count()} cores, load {load[0]:.1f} at the end; the run took {seconds / 60:.1f} min.", ""]
    if chosen:
        lines += method_tables(chosen, results, settings)
    if auto_cases:
        lines += auto_checks(auto_cases)
    lines += ["`noctiva measure` against the true deviation of the added noise (test photos), its fine reading "
              "(single pixels) and its wide one (up to 8 px): median ratio measured / true overall, photos with "
              "both luma and chroma within 15%, band sigmas within 15%:", "",
              "| noise | reading | luma ratio | chroma ratio | photos within 15% | bands within 15% |",
              "|---|---|---|---|---|---|"]
    for model, readings in accuracy.items():
        for name, (luma, chroma, photos_in, photos, bands_in, bands_all) in zip(("fine", "wide"), readings):
            lines.append(f"| {model} | {name} | {luma:.2f} | {chroma:.2f} | {photos_in} of {photos} | "
                         f"{bands_in} of {bands_all} |")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
