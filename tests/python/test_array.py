# noctiva.denoise and denoise_file against the command on the same file and settings.
import re
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import noctiva
from conftest import noisy_image, run_command

# (depth, channels, file name, selection, settings as the command takes them, as denoise takes them)
CASES = [
    (8, 3, "rgb8.png", None, [], {}),
    (8, 4, "rgba8.tif", (37, 61, 300, 190), ["--preset", "wavelet"], {"preset": "wavelet"}),
    (16, 3, "rgb16.tif", (0, 0, 451, 251), ["--set", "step2.mode=1"], {"set": {"step2.mode": 1}}),
    (16, 4, "rgba16.png", (201, 50, 250, 213), ["--preset", "chroma-strong", "--set", "step2.mode=3"],
     {"preset": "chroma-strong", "set": [("step2.mode", 3)]}),
]


@pytest.mark.parametrize("depth,channels,name,selection,flags,kwargs", CASES)
def test_array_equals_the_command_output(tmp_path, write, depth, channels, name, selection, flags, kwargs):
    image = noisy_image(263, 457, channels, depth, seed=depth + channels)
    source = write(name, image)
    assert np.array_equal(noctiva.read_image(source), image)
    target = tmp_path / ("out-" + name)
    extra = ["--selection", ",".join(map(str, selection))] if selection else []
    run_command(source, "-o", target, *flags, *extra)

    result = noctiva.denoise(image, selection=selection, **kwargs)
    assert result.dtype == image.dtype and result.shape == image.shape
    assert np.array_equal(result, noctiva.read_image(target))
    assert not np.array_equal(result, image)
    assert np.array_equal(image, noisy_image(263, 457, channels, depth, seed=depth + channels)), "input changed"
    if channels == 4:
        assert np.array_equal(result[..., 3], image[..., 3])
    if selection:
        x, y, w, h = selection
        outside = np.ones(image.shape[:2], bool)
        outside[y:y + h, x:x + w] = False
        # 16-bit samples the filter never touched keep their exact value, odd or not.
        assert np.array_equal(result[outside], image[outside])


def test_an_array_wider_than_the_module_rectangles_equals_the_command_output(tmp_path, write):
    image = noisy_image(40, 33000, 3, 8, seed=3)
    source = write("wide.png", image)
    run_command(source, "-o", tmp_path / "out.png")
    result = noctiva.denoise(image)
    assert np.array_equal(result, noctiva.read_image(tmp_path / "out.png"))
    assert not np.array_equal(result, image)


def test_denoise_file_writes_what_the_command_writes(tmp_path, write):
    source = write("in.tif", noisy_image(300, 260, 4, 16))
    run_command(source, "-o", tmp_path / "command.tif", "--preset", "rank")
    line = noctiva.denoise_file(source, tmp_path / "python.tif", preset="rank")
    assert re.fullmatch(r".*python\.tif: 260 x 300, 16-bit RGBA, 4 tile\(s\), \d+\.\d\d s", line)
    assert (tmp_path / "python.tif").read_bytes() == (tmp_path / "command.tif").read_bytes()


def test_denoise_file_fails_with_the_command_message_and_no_output(tmp_path):
    broken = tmp_path / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n not really")
    expected = run_command(broken, "-o", tmp_path / "a.png", check=False).stderr.strip()
    with pytest.raises(noctiva.Error) as caught:
        noctiva.denoise_file(broken, tmp_path / "b.png")
    assert "noctiva: " + str(caught.value) == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == ["broken.png"]


BAD_ARRAYS = [
    (np.zeros((10, 10, 3), np.float32), TypeError, "dtype must be uint8 or uint16"),
    (np.zeros((10, 10, 3), np.int16), TypeError, "dtype must be uint8 or uint16"),
    (np.zeros((10, 10, 3), np.uint32), TypeError, "dtype must be uint8 or uint16"),
    (np.zeros((10, 10, 3), ">u2"), TypeError, "native byte order"),
    (np.zeros((10, 10), np.uint8), ValueError, r"shape must be .* not \(10, 10\)"),
    (np.zeros((10, 10, 2), np.uint8), ValueError, "shape must be"),
    (np.zeros((10, 10, 5), np.uint16), ValueError, "shape must be"),
    (np.zeros((2, 10, 10, 3), np.uint8), ValueError, "shape must be"),
    (np.zeros((0, 10, 3), np.uint8), ValueError, "array is empty"),
    (np.zeros((10, 0, 4), np.uint16), ValueError, "array is empty"),
    (np.zeros((10, 20, 3), np.uint8)[:, ::2], ValueError, "not C-contiguous"),
    (np.asfortranarray(np.zeros((10, 20, 3), np.uint8)), ValueError, "not C-contiguous"),
    (np.zeros((1, 1000001, 3), np.uint8), ValueError, "larger than 1000000"),
    ([[[0, 0, 0]]], TypeError, "takes a numpy array, not list"),
]


@pytest.mark.parametrize("array,error,message", BAD_ARRAYS)
def test_bad_arrays_raise(array, error, message):
    with pytest.raises(error, match=message):
        noctiva.denoise(array)


BAD_SETTINGS = [
    (dict(preset="nope"), ["--preset", "nope"]),
    (dict(set={"step9.mode": 1}), ["--set", "step9.mode=1"]),
    (dict(set={"step2.mode": 2**31}), ["--set", f"step2.mode={2**31}"]),
    (dict(set=[("step2.mode", "x")]), ["--set", "step2.mode=x"]),
    (dict(settings="no signature", set={"step2.mode": 1}), ["--par1", "no signature", "--set", "step2.mode=1"]),
    (dict(selection=(0, 0, 0, 5)), ["--selection", "0,0,0,5"]),
]


@pytest.mark.parametrize("kwargs,flags", BAD_SETTINGS)
def test_bad_settings_raise_the_command_message(tmp_path, write, kwargs, flags):
    source = write("in.png", noisy_image(20, 20, 3, 8))
    expected = run_command(source, "-o", tmp_path / "out.png", *flags, check=False).stderr.strip()
    with pytest.raises(noctiva.SettingsError) as caught:
        noctiva.denoise(noisy_image(20, 20, 3, 8), **kwargs)
    assert isinstance(caught.value, ValueError) and isinstance(caught.value, noctiva.Error)
    assert "noctiva: " + str(caught.value) == expected


def test_preset_and_settings_text_exclude_each_other():
    # The command's option parser words this itself; the composition's own message is the same rule.
    with pytest.raises(noctiva.SettingsError, match="--preset cannot be combined with --par1"):
        noctiva.denoise(noisy_image(20, 20, 3, 8), preset="rank", settings="vek  Parameter0 0 ")


@pytest.mark.parametrize("selection,error", [((0, 0, 5), ValueError), ((0.5, 0, 5, 5), TypeError),
                                             ("0,0,5", noctiva.SettingsError)])
def test_malformed_selections_raise(selection, error):
    with pytest.raises(error, match="selection"):
        noctiva.denoise(noisy_image(20, 20, 3, 8), selection=selection)


def test_an_unaligned_16_bit_array_is_read_as_it_is():
    image = noisy_image(90, 70, 3, 16)
    raw = np.zeros(image.nbytes + 1, np.uint8)
    unaligned = raw[1:].view(np.uint16).reshape(image.shape)
    unaligned[...] = image
    assert not unaligned.flags.aligned
    assert np.array_equal(noctiva.denoise(unaligned), noctiva.denoise(image))


def test_other_threads_run_while_the_module_runs():
    image = noisy_image(1500, 2000, 3, 8)
    beats = []
    worker = threading.Thread(target=lambda: noctiva.denoise(image, preset="wavelet"))
    start = time.perf_counter()
    worker.start()
    while worker.is_alive():
        beats.append(time.perf_counter())
    took = time.perf_counter() - start
    gaps = np.diff([start, *beats])
    # Holding the interpreter lock for the run would stop this loop for all of it.
    assert gaps.max() < took / 2, (gaps.max(), took)


def test_selection_outside_the_array_raises():
    with pytest.raises(noctiva.Error, match=r"^array: selection 10,0,11,5 lies outside the 20 x 20 image$"):
        noctiva.denoise(noisy_image(20, 20, 3, 8), selection=(10, 0, 11, 5))


def test_missing_module_raises(tmp_path):
    with pytest.raises(noctiva.Error, match="cannot load module: no such file"):
        noctiva.denoise(noisy_image(20, 20, 3, 8), module=tmp_path / "none.so")


def test_threads_at_once_equal_one_by_one():
    jobs = [(noisy_image(420, 380 + 10 * i, 3 + i % 2, 8 if i % 3 else 16, seed=i), preset)
            for i, preset in enumerate(["default", "wavelet", "rank", "impulse", "chroma-strong", "default"])]
    alone = [noctiva.denoise(image, preset=preset) for image, preset in jobs]
    together = [None] * len(jobs)
    start = threading.Barrier(len(jobs))

    def work(i):
        start.wait()
        for _ in range(3):
            together[i] = noctiva.denoise(jobs[i][0], preset=jobs[i][1])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(alone, together):
        assert np.array_equal(a, b)


def test_tables_match_the_command():
    listed = run_command("--list-parameters").stdout
    rows = noctiva.parameters()
    assert len(rows) == 58 and [r["number"] for r in rows] == list(range(58))
    for r in rows:
        assert f"| {r['number']} | `{r['name']}` | {r['default']} | {r['description']} |" in listed
    names = [line for line in run_command("--list-presets").stdout.splitlines() if not line.startswith(" ")]
    assert list(noctiva.presets()) == names
    wavelet = noctiva.presets()["wavelet"]
    assert wavelet["changes"] == {"step2.mode": 102}
    image = noisy_image(60, 70, 3, 8)
    assert np.array_equal(noctiva.denoise(image, settings=wavelet["settings"]), noctiva.denoise(image, preset="wavelet"))


def test_version_is_the_project_version():
    cmake = (Path(__file__).parents[2] / "CMakeLists.txt").read_text()
    assert noctiva.__version__ == re.search(r"project\(Noctiva VERSION ([0-9.]+)", cmake).group(1)


def test_module_lookup_order(monkeypatch, tmp_path):
    built = noctiva.module_path()
    assert Path(built).is_file()
    monkeypatch.setenv("NOCTIVA_MODULE", str(tmp_path / "env.so"))
    assert noctiva.module_path() == str(tmp_path / "env.so")
    noctiva.use_module(tmp_path / "chosen.so")
    try:
        assert noctiva.module_path() == str(tmp_path / "chosen.so")
        assert noctiva.module_path(tmp_path / "arg.so") == str(tmp_path / "arg.so")
    finally:
        noctiva.use_module(None)
