# denoise_array on the module's tile grid against one run over the whole image.
import dask
import dask.array as da
import numpy as np
import pytest

import noctiva
import noctiva.dask as nd
from conftest import noisy_image

# Every preset whose result does not depend on chance (grade-grain seeds its grain with the time).
DETERMINISTIC = [name for name in noctiva.presets() if name != "grade-grain"]


@pytest.mark.parametrize("extent,start", [(1, 0), (250, 0), (251, 200), (450, 200), (451, 400), (1450, 1200),
                                          (1500, 1400), (2000, 1800)])
def test_last_tile_start(extent, start):
    assert nd.last_tile_start(extent) == start


@pytest.mark.parametrize("extent,chunk,chunks", [
    (2000, 600, (600, 600, 600, 200)),
    (1500, 600, (600, 600, 300)),
    (1500, 512, (600, 600, 300)),   # rounded up to the grid
    (1450, 400, (400, 400, 400, 250)),  # a boundary may lie where the last tile starts
    (1640, 400, (400, 400, 400, 440)),  # no boundary inside the last tile [1400, 1640)
    (300, 600, (300,)),
    (1260, 600, (600, 660)),  # no chunk after the first smaller than the halo before it
    (150, 200, (150,)),
])
def test_grid_chunks(extent, chunk, chunks):
    assert nd.grid_chunks(extent, chunk) == chunks


def test_a_chunk_run_with_only_its_core_selected_is_not_the_single_run():
    # Why a chunk is run with a whole tile before it: a tile at the filter rectangle's edge gets no
    # margin on that side, so selecting only the core changes its first row and column of tiles.
    image = noisy_image(600, 600, 3, 8)
    core = noctiva.denoise(image[150:450, 150:450].copy(), selection=(50, 50, 200, 200),
                           preset="default")[50:250, 50:250]
    assert not np.array_equal(core, noctiva.denoise(image, preset="default")[200:400, 200:400])


@pytest.fixture(scope="module")
def big_image():
    return noisy_image(1500, 2000, 3, 8, seed=7)


@pytest.mark.parametrize("preset", DETERMINISTIC)
def test_denoise_array_equals_the_single_run(big_image, preset):
    single = noctiva.denoise(big_image, preset=preset)
    aligned = da.from_array(big_image, chunks=(600, 600, 3))
    odd = da.from_array(big_image, chunks=(350, 530, 3))
    with dask.config.set(scheduler="threads", num_workers=2):
        for array, chunk, chunks in [(aligned, 600, ((600, 600, 300), (600, 600, 600, 200))),
                                     (odd, 400, ((400, 400, 400, 300), (400, 400, 400, 400, 400)))]:
            result = nd.denoise_array(array, preset=preset, chunk=chunk)
            assert result.chunks[:2] == chunks
            assert np.array_equal(result.compute(), single)


def test_denoise_array_measures_the_whole_image_once_for_auto(big_image):
    # A clean top half: chunks measured on their own would choose other settings than the whole.
    image = big_image.copy()
    image[:600] = np.linspace(0, 200, image.shape[1], dtype=np.uint8)[None, :, None]
    single = noctiva.denoise(image, auto=True, amount=37)
    result = nd.denoise_array(da.from_array(image, chunks=(600, 600, 3)), auto=True, amount=37)
    assert np.array_equal(result.compute(scheduler="threads"), single)
    assert noctiva._noctiva.auto_choice(image)[1] != noctiva._noctiva.auto_choice(image[600:])[1]


def test_denoise_array_keeps_a_grid_chunking_and_takes_16_bit_rgba():
    image = noisy_image(700, 1050, 4, 16, seed=3)
    array = da.from_array(image, chunks=(400, 800, 4))
    result = nd.denoise_array(array, set={"step2.mode": 3})
    assert result.chunks == array.chunks
    assert np.array_equal(result.compute(scheduler="threads"), noctiva.denoise(image, set={"step2.mode": 3}))


@pytest.mark.parametrize("height,width,chunks", [(1260, 1460, (100, 100, 4)), (150, 180, (50, 50, 4)),
                                                 (251, 1050, (251, 400, 4))])
def test_denoise_array_on_extents_off_the_grid(height, width, chunks):
    image = noisy_image(height, width, 4, 8, seed=height)
    result = nd.denoise_array(da.from_array(image, chunks=chunks))
    assert np.array_equal(result.compute(scheduler="threads"), noctiva.denoise(image))


def test_denoise_array_refuses_what_denoise_refuses():
    with pytest.raises(TypeError, match="uint8 or uint16"):
        nd.denoise_array(da.zeros((300, 300, 3), dtype="float32"))
    with pytest.raises(ValueError, match="shape must be"):
        nd.denoise_array(da.zeros((300, 300, 5), dtype="uint8"))


@pytest.mark.parametrize("shape", [(900, 700), (900, 700, 1), (900, 700, 2)])
def test_denoise_array_takes_grey_as_denoise_does(shape):
    grey = noisy_image(900, 700, 4, 16, seed=5)[..., [1, 3]][..., :shape[2]] if len(shape) == 3 else \
        noisy_image(900, 700, 3, 8, seed=5)[..., 1]
    grey = np.ascontiguousarray(grey)
    result = nd.denoise_array(da.from_array(grey, chunks=(400, 400) + shape[2:]), preset="wavelet", chunk=400)
    assert result.shape == grey.shape
    assert np.array_equal(result.compute(scheduler="threads"), noctiva.denoise(grey, preset="wavelet"))
