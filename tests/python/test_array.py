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
    (8, 3, "rgb8.png", None, [], {}),  # no settings: chosen from the noise, as --auto
    (8, 3, "rgb8-default.png", None, ["--preset", "default"], {"preset": "default"}),
    (8, 4, "rgba8.tif", (37, 61, 300, 190), ["--preset", "wavelet"], {"preset": "wavelet"}),
    (16, 3, "rgb16.tif", (0, 0, 451, 251), ["--set", "step2.mode=1"], {"set": {"step2.mode": 1}}),
    (16, 4, "rgba16.png", (201, 50, 250, 213), ["--preset", "chroma-strong", "--set", "step2.mode=3"],
     {"preset": "chroma-strong", "set": [("step2.mode", 3)]}),
    (16, 3, "rgb16-amount.png", (20, 30, 200, 150), ["--amount", "37"], {"amount": 37}),
    (8, 3, "rgb8-auto.tif", None, ["--auto", "--set", "step1.mode=0"], {"auto": True, "set": {"step1.mode": 0}}),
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


def test_no_settings_run_as_auto_and_preset_default_as_the_module(tmp_path, write):
    image = noisy_image(150, 170, 3, 16, seed=4)
    assert np.array_equal(noctiva.denoise(image), noctiva.denoise(image, auto=True))
    assert not np.array_equal(noctiva.denoise(image), noctiva.denoise(image, preset="default"))
    source = write("in.png", image)
    assert ", auto at noise " in noctiva.denoise_file(source, tmp_path / "auto.png")
    assert ", auto at noise " not in noctiva.denoise_file(source, tmp_path / "default.png", preset="default")
    assert ", auto at noise " not in noctiva.denoise_file(source, tmp_path / "set.png", set={"step2.mode": 1})
    tiny = noisy_image(40, 30, 3, 8)  # too few blocks for a reading: the module's own settings
    assert np.array_equal(noctiva.denoise(tiny), noctiva.denoise(tiny, preset="default"))
    line = noctiva.denoise_file(write("tiny.png", tiny), tmp_path / "tiny-out.png")
    assert line.endswith(", auto, no noise measurable: --preset default")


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
    (np.zeros((10, 10, 5), np.uint16), ValueError, r"shape must be .* not \(10, 10, 5\)"),
    (np.zeros((10, 10, 0), np.uint8), ValueError, "shape must be"),
    (np.zeros((2, 10, 10, 3), np.uint8), ValueError, "shape must be"),
    (np.zeros(10, np.uint8), ValueError, "shape must be"),
    (np.zeros((0, 10, 3), np.uint8), ValueError, "array is empty"),
    (np.zeros((10, 0, 4), np.uint16), ValueError, "array is empty"),
    (np.zeros((0, 10), np.uint16), ValueError, "array is empty"),
    (np.zeros((1, 1000001, 3), np.uint8), ValueError, "larger than 1000000"),
    ([[[0, 0, 0]]], TypeError, "takes a numpy array, not list"),
]


@pytest.mark.parametrize("array,error,message", BAD_ARRAYS)
def test_bad_arrays_raise(array, error, message):
    with pytest.raises(error, match=message):
        noctiva.denoise(array)


# Views in every memory layout numpy makes, against a C-ordered copy of the same pixels.
LAYOUTS = [
    ("crop", lambda a: a[13:-7, 21:-9]),
    ("rows reversed", lambda a: a[::-1]),
    ("columns reversed", lambda a: a[:, ::-1]),
    ("channels reversed", lambda a: a[..., ::-1]),
    ("Fortran order", np.asfortranarray),
    ("every other row and third column", lambda a: a[::2, ::3]),
    ("transposed", lambda a: a.transpose(1, 0, 2)),
    ("a channel of a wider array", lambda a: np.concatenate([a, a[..., :1]], axis=2)[..., 1:]),
]


@pytest.mark.parametrize("depth", [8, 16])
@pytest.mark.parametrize("name,view", LAYOUTS, ids=[name for name, _ in LAYOUTS])
def test_any_layout_gives_the_pixels_of_a_contiguous_copy(name, view, depth):
    image = noisy_image(230, 260, 3, depth, seed=depth)
    given = view(image)
    copy = np.ascontiguousarray(given)
    result = noctiva.denoise(given, preset="wavelet")
    assert result.shape == given.shape and result.dtype == given.dtype
    assert np.array_equal(result, noctiva.denoise(copy, preset="wavelet"))
    assert not np.array_equal(result, copy)
    assert np.array_equal(view(image), copy), "input changed"


def png_colour_type(path):
    data = Path(path).read_bytes()
    assert data[12:16] == b"IHDR"
    return data[25]  # 0 grey, 2 RGB, 4 grey and alpha, 6 RGBA


# (array shape past (H, W), PNG colour type of such a file)
GREY = [((), 0), ((1,), 0), ((2,), 4)]


@pytest.mark.parametrize("depth", [8, 16])
@pytest.mark.parametrize("tail,colour", GREY, ids=["HxW", "HxWx1", "HxWx2"])
def test_grey_arrays_come_back_in_their_shape_as_the_command_filters_grey_files(tmp_path, write, tail, colour,
                                                                               depth):
    rgba = noisy_image(210, 270, 4, depth, seed=len(tail))
    grey = rgba[..., [0, 3]][..., :tail[0]] if tail else rgba[..., 0]
    grey = np.ascontiguousarray(grey)
    source = write("grey.png", grey)
    assert png_colour_type(source) == colour
    selection = (31, 17, 200, 150)
    run_command(source, "-o", tmp_path / "out.png", "--preset", "wavelet",
                "--selection", ",".join(map(str, selection)))
    assert png_colour_type(tmp_path / "out.png") == colour

    result = noctiva.denoise(grey, preset="wavelet", selection=selection)
    assert result.shape == grey.shape and result.dtype == grey.dtype
    # read_image serves a grey file as RGB(A), the grey sample repeated.
    plane = result if tail else result[..., np.newaxis]
    served = np.concatenate([plane[..., :1]] * 3 + ([plane[..., 1:]] if tail == (2,) else []), axis=2)
    assert np.array_equal(served, noctiva.read_image(tmp_path / "out.png"))
    assert not np.array_equal(result, grey)
    x, y, w, h = selection
    outside = np.ones(grey.shape[:2], bool)
    outside[y:y + h, x:x + w] = False
    assert np.array_equal(result[outside], grey[outside])


# (keywords, the error, its message): worded with the keywords, never the command's options.
BAD_SETTINGS = [
    (dict(preset="rank", settings="vek  Parameter0 0 "), noctiva.SettingsError,
     "^preset cannot be combined with settings$"),
    (dict(preset="nope"), noctiva.SettingsError, r'^unknown preset "nope" \(noctiva.presets\(\) lists them\)$'),
    (dict(set={"step9.mode": 1}), noctiva.SettingsError,
     r'^set: unknown parameter "step9.mode" \(noctiva.parameters\(\) lists them\)$'),
    (dict(set={"step2.mode": 2**31}), noctiva.SettingsError, "^set: step2.mode = 2147483648 is not a 32-bit integer$"),
    (dict(set=[("step2.mode", "x")]), noctiva.SettingsError, "^set: step2.mode = 'x' is not a 32-bit integer$"),
    (dict(settings="no signature", set={"step2.mode": 1}), noctiva.SettingsError,
     '^set needs settings that start with "vek "; the module would ignore the given text$'),
    (dict(selection=(0, 0, 0, 5)), noctiva.SettingsError, '^selection "0,0,0,5" has no area$'),
    (dict(selection="0,0,5"), noctiva.SettingsError, r'^selection "0,0,5" is not X,Y,W,H$'),
    (dict(selection=(0, 0, 5)), ValueError, r"^selection is \(x, y, width, height\)$"),
    (dict(selection=(0.5, 0, 5, 5)), TypeError, "^selection is"),
    (dict(set={"step2.mode": True}), TypeError, "^set: names are str and values int"),
    (dict(set=[("step2.mode",)]), TypeError, r"^set: a dict, or a sequence of \(name, value\) pairs$"),
    (dict(amount=101), ValueError, "^amount must be 0 to 100, not 101$"),
    (dict(amount=-1), ValueError, "^amount must be 0 to 100, not -1$"),
    (dict(amount=50.0), TypeError, "^amount is an int from 0 to 100"),
    (dict(auto=True, preset="rank"), noctiva.SettingsError, "^auto cannot be combined with preset or settings$"),
]


@pytest.mark.parametrize("kwargs,error,message", BAD_SETTINGS)
def test_bad_settings_raise_in_the_keywords_words(tmp_path, kwargs, error, message):
    source = tmp_path / "in.png"
    noctiva.write_image(source, noisy_image(20, 20, 3, 8))
    for call in (lambda: noctiva.denoise(noisy_image(20, 20, 3, 8), **kwargs),
                 lambda: noctiva.denoise_file(source, tmp_path / "out.png", **kwargs)):
        with pytest.raises(error, match=message) as caught:
            call()
        assert "--" not in str(caught.value)
        if error is noctiva.SettingsError:
            assert isinstance(caught.value, ValueError) and isinstance(caught.value, noctiva.Error)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.png"]


# (denoise_file's output keywords, the command's options for the same file)
OUTPUT_OPTIONS = [
    (dict(quality=55), ["--quality", "55"], "out.jpg"),
    (dict(strip=True), ["--strip"], "out.png"),
    (dict(format="jpeg", quality=80, strip=True), ["--format", "jpeg", "--quality", "80", "--strip"], "out.jpeg"),
    (dict(compression="small"), ["--compression", "small"], "out.tif"),
    (dict(compression="fast", format="tiff"), ["--compression", "fast", "--format", "tiff"], "out"),
]


@pytest.mark.parametrize("kwargs,flags,name", OUTPUT_OPTIONS)
def test_output_keywords_write_what_the_commands_options_write(tmp_path, write, kwargs, flags, name):
    source = write("in.tif", noisy_image(120, 150, 3, 8))
    (tmp_path / "command").mkdir()
    (tmp_path / "python").mkdir()
    run_command(source, "-o", tmp_path / "command" / name, *flags)
    noctiva.denoise_file(source, tmp_path / "python" / name, **kwargs)
    assert (tmp_path / "python" / name).read_bytes() == (tmp_path / "command" / name).read_bytes()


BAD_OUTPUT = [
    (dict(quality=0), ValueError, "^quality must be 1 to 100, not 0$"),
    (dict(quality="high"), TypeError, "^quality is an int from 1 to 100, not 'high'$"),
    (dict(compression="tiny"), ValueError, '^compression must be "fast", "default" or "small", not "tiny"$'),
    (dict(format="gif"), ValueError, '^format "gif" is not one of png, .*pam$'),
    (dict(dst=""), ValueError, "^dst is empty$"),
    (dict(dst="in.png"), ValueError, "in.png: this is src; denoise_file never writes over its input$"),
    (dict(dst="."), ValueError, "in.png: this is src; denoise_file never writes over its input$"),
    (dict(dst="out.gif"), noctiva.Error, r"^out.gif: unsupported output format \(use an extension of png, .*, or format=\)$"),
]


@pytest.mark.parametrize("kwargs,error,message", BAD_OUTPUT)
def test_bad_output_keywords_raise_in_their_words(tmp_path, monkeypatch, kwargs, error, message):
    monkeypatch.chdir(tmp_path)
    noctiva.write_image("in.png", noisy_image(20, 20, 3, 8))
    kwargs = dict(kwargs)
    with pytest.raises(error, match=message) as caught:
        noctiva.denoise_file("in.png", kwargs.pop("dst", "out.png"), **kwargs)
    assert "--" not in str(caught.value)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.png"]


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
    # Holding the interpreter lock for the run would stop this loop for nearly all of it; a loaded
    # machine may stop it for a good while anyway.
    assert gaps.max() < took * 0.75, (gaps.max(), took)


@pytest.mark.parametrize("kwargs,message", [
    (dict(selection=(10, 0, 11, 5)), r"^array: selection 10,0,11,5 lies outside the 20 x 20 image$"),
    (dict(module="/nonexistent/none.so"), "cannot load module: no such file"),
], ids=["selection outside", "missing module"])
def test_a_failing_run_raises(kwargs, message):
    with pytest.raises(noctiva.Error, match=message):
        noctiva.denoise(noisy_image(20, 20, 3, 8), **kwargs)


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
