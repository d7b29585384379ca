#!/usr/bin/python3
"""Step 2's extension modes (110, 111) beside OpenCV's fastNlMeansDenoisingColored and the YCbCr
Gaussian on the quality bench's tuning half only (centre crops), in one run: PSNR / SSIM per noise
model for each level tried, what `noctiva measure` reads on the same crops, and the CPU time of one
thread each on one picture (and the command's speed-up on two threads).

  nice -n 19 /usr/bin/python3 bench/quality/extension_check.py [--noctiva build/host/noctiva] [--crop 320]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.argv, _args = sys.argv[:1], sys.argv[1:]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quality_bench as qb  # noqa: E402
import cv2  # noqa: E402
import numpy as np  # noqa: E402

# Levels (step2.impulseLevel: the noise's sigma in white, in units of 16 of L) tried per model, and
# the peers' grids of the quality bench.
LEVELS = {"moderate": [40, 55, 70], "phone": [50, 70, 90], "heavy": [90, 120, 150]}
OPENCV = qb.grid(h=[3, 6, 10], hColor=[3, 8, 16, 24])
GAUSSIAN = qb.grid(luma=[0, 0.6, 1.0], chroma=[1, 2, 3, 5, 8])


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--noctiva", default=os.path.join(root, "build", "host", "noctiva"))
    parser.add_argument("--crop", type=int, default=320)
    parser.add_argument("--models", default=",".join(qb.MODELS))
    args = parser.parse_args(_args)
    work = tempfile.mkdtemp(prefix="noctiva-extension-")
    try:
        run(args, work)
    finally:
        shutil.rmtree(work)


def run(args, work):
    out = os.path.join(work, "out.png")
    for model in args.models.split(","):
        cases = []
        for folder, name in qb.TUNING:
            clean = np.ascontiguousarray(qb.centre(qb.prepare_photo(folder.format(name), (1600, 1000), 0), args.crop))
            path = os.path.join(work, f"{name}.png")
            qb.save(path, clean)
            cases.append(qb.Case(work, name, model, clean, path))
        measured = [qb.measure(args.noctiva, c.noisy_path)[0][0] for c in cases]
        print(f"{model}: noisy {np.mean([qb.psnr(c.clean, c.noisy) for c in cases]):.2f} dB, "
              f"noctiva measure luma {np.mean(measured):.2f} (8-bit units, mean over the crops)", flush=True)
        rows = []
        for mode in (110, 111):
            for level in LEVELS[model]:
                settings = [f"--set=step2.mode={mode}", f"--set=step2.impulseLevel={level}"]
                method = qb.noctiva_method(args.noctiva, "", [settings], lambda case, s: s)
                rows.append((f"noctiva {' '.join(s[6:] for s in settings)}", qb.evaluate(method, cases, settings, out)))
        for label, method_grid, run_one in (("OpenCV NLM", OPENCV, qb.opencv_nlm),
                                            ("YCbCr Gaussian", GAUSSIAN, qb.ycbcr_gaussian)):
            method = qb.Method(label, method_grid, run_one, "")
            scored = [(qb.evaluate(method, cases, s, out, with_ssim=False)[0], s) for s in method_grid]
            best = max(scored, key=lambda t: t[0])[1]
            rows.append((f"{label} {qb.label(best)}", qb.evaluate(method, cases, best, out)))
        for label, (p, s, _) in rows:
            print(f"  {model:8} {label:55} {p:6.2f} dB  SSIM {s:.4f}", flush=True)
    speed(args, work)


def speed(args, work):
    picture = os.path.join(work, "speed.png")
    clean = qb.prepare_photo(qb.PLASMA.format("Path"), (1600, 1000), 0)
    qb.save(picture, qb.make_noisy("moderate", clean, qb.rng_for("speed"))[0])
    cv2.setNumThreads(1)
    bgr = np.ascontiguousarray(qb.load(picture)[..., ::-1])
    start = time.process_time()
    cv2.fastNlMeansDenoisingColored(bgr, None, 6, 16, 7, 21)
    opencv = time.process_time() - start
    out = os.path.join(work, "speed-out.png")
    for mode in (110, 111):
        argv = [args.noctiva, picture, "-o", out, "-q", f"--set=step2.mode={mode}"]
        cpu, wall = {}, {}
        for threads in ("1", "2"):
            env = dict(os.environ, NOCTIVA_THREADS=threads)
            cpu[threads] = wall[threads] = 1e9
            for _ in range(3):
                c, w = child_cpu(), time.perf_counter()
                subprocess.run(argv, check=True, env=env)
                cpu[threads] = min(cpu[threads], child_cpu() - c)
                wall[threads] = min(wall[threads], time.perf_counter() - w)
        print(f"speed 1600x1000, mode {mode}: OpenCV NLM {opencv:.2f} s CPU, noctiva (whole command) "
              f"{cpu['1']:.3f} s CPU on one thread: {opencv / cpu['1']:.1f} x; wall one thread {wall['1']:.3f} s, "
              f"two {wall['2']:.3f} s: {wall['1'] / wall['2']:.2f} x", flush=True)


if __name__ == "__main__":
    main()
