# Shared by the package's tests: the built command, and noisy pictures with structure in them.
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import noctiva

COMMAND = os.environ.get("NOCTIVA_COMMAND", "")


def noisy_image(height, width, channels, depth, seed=1):
    """A smooth picture (gradients and a disc) with strong colour and luminance noise."""
    rng = np.random.default_rng(seed)
    top = 255 if depth == 8 else 65535
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([x / max(width - 1, 1), y / max(height - 1, 1),
                     ((x - width / 2) ** 2 + (y - height / 2) ** 2 < (min(height, width) / 3) ** 2) * 0.8], axis=-1)
    picture = base * 0.8 * top + rng.normal(0, 0.08 * top, (height, width, 3))
    if channels == 4:
        alpha = rng.integers(0, top + 1, (height, width, 1))
        picture = np.concatenate([picture, alpha], axis=-1)
    dtype = np.uint8 if depth == 8 else np.uint16
    return np.ascontiguousarray(np.clip(np.rint(picture), 0, top).astype(dtype))


def run_command(*args, check=True):
    if not COMMAND:
        pytest.skip("NOCTIVA_COMMAND names no built command")
    result = subprocess.run([COMMAND, "--no-progress", *map(str, args)], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"noctiva {args} failed: {result.stderr}")
    return result


@pytest.fixture
def write(tmp_path):
    def write(name, array):
        path = Path(tmp_path) / name
        noctiva.write_image(path, array)
        return path
    return write
