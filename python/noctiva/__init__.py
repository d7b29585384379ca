"""Noctiva from Python: the filter module run through the Noctiva host, as the `noctiva` command runs it.

    import noctiva
    out = noctiva.denoise(image, preset="wavelet")          # numpy (H, W[, 1|2|3|4]), uint8 or uint16
    noctiva.denoise_file("in.png", "out.png", set={"step2.mode": 102})

Settings are composed as the command composes them: a base (`preset` or a settings text
`settings`, at most one), then every entry of `set` in order. `set` is a dict of
readable names to integers (or a sequence of (name, value) pairs, applied in order), as `--set`;
`selection` is (x, y, width, height), as `--selection`.

The filter module is, in this order: the `module` argument, `noctiva.use_module(path)`, the
environment variable NOCTIVA_MODULE, then the module of the tree this package belongs to
(build/host/Noctiva.so for the build tree, PREFIX/lib/noctiva/Noctiva.so when installed).
"""

import os
import warnings
from pathlib import Path

from . import _location
from ._noctiva import Error, SettingsError, __version__
from . import _noctiva

__all__ = ["denoise", "denoise_file", "parameters", "presets", "read_image", "write_image",
           "module_path", "use_module", "Error", "SettingsError", "__version__"]

_chosen_module = None


def use_module(path):
    """Run every later call with the module file `path` (None: back to the default lookup)."""
    global _chosen_module
    _chosen_module = None if path is None else os.fspath(path)


def module_path(module=None):
    """The module file a call with this `module` argument runs (see the lookup order above)."""
    if module is not None:
        return os.fspath(module)
    if _chosen_module is not None:
        return _chosen_module
    if os.environ.get("NOCTIVA_MODULE"):
        return os.environ["NOCTIVA_MODULE"]
    return os.path.normpath(Path(__file__).parent / _location.MODULE)


def denoise(array, preset=None, settings=None, set=None, selection=None, module=None, amount=100, auto=False):
    """The filter's result for a numpy image as a new array of the same shape and dtype.

    `array` is grey (H, W) or (H, W, 1), grey and alpha (H, W, 2), RGB (H, W, 3) or RGBA (H, W, 4),
    dtype uint8 or uint16 (0..65535, mapped as the command maps 16-bit files; a sample the filter
    leaves alone keeps its exact value), in any memory layout (a view is copied first). Grey is
    filtered as the command filters a grey file. Alpha passes through. `amount` (0..100) keeps that
    percent of the result, blended with the input per sample as --amount does. `auto` chooses the
    settings from the array's measured noise, as --auto does (`set` on top; not with `preset` or
    `settings`); so does no `preset`, `settings` or `set` at all, as the command does without
    settings (preset="default" keeps the module's own). Raises TypeError or
    ValueError for another array, SettingsError (a ValueError) for bad settings, Error when the
    module fails.
    """
    return _noctiva.denoise(array, preset=preset, settings=settings, set=set, selection=selection,
                            amount=amount, auto=auto, module=module_path(module))


def denoise_file(src, dst, preset=None, settings=None, set=None, selection=None, module=None, quality=None,
                 strip=False, format=None, compression=None, amount=100, auto=False):
    """`noctiva SRC -o DST` with these settings: the command's formats, metadata and safe writer.

    `dst` may be an existing folder (the output then keeps the input's file name). The output
    keywords are the command's options: `quality` 1..100 (JPEG, default 92), `strip` (no metadata),
    `format` ("png", "tif", "jpg", ...; default from dst's extension), `compression` ("fast",
    "default" or "small"), `amount` (0..100, the command's --amount), `auto` (--auto; also what
    runs without preset, settings or set, as in the command). Returns the command's result line ("out.png: 640 x 480, 8-bit RGB,
    12 tile(s), 0.03 s"). A failure raises Error with the command's message and leaves no output.
    """
    line, warning = _noctiva.denoise_file(os.fspath(src), os.fspath(dst), preset=preset, settings=settings,
                                          set=set, selection=selection, amount=amount, auto=auto,
                                          module=module_path(module),
                                          quality=quality, strip=strip, format=format, compression=compression)
    if warning:
        warnings.warn(warning.strip(), RuntimeWarning, stacklevel=2)
    return line


def read_image(path):
    """A PNG, TIFF or JPEG file as a numpy array (H, W, 3|4) of its own samples, uint8 or uint16 (grey
    files as RGB; a TIFF's first page)."""
    return _noctiva.read_image(os.fspath(path))


def write_image(path, array):
    """Writes an array (any shape `denoise` takes; grey arrays as a grey file) as the file `path`
    (.png, .tif, .tiff, .jpg, .jpeg, .pam) through the command's safe writer."""
    _noctiva.write_image(os.fspath(path), array)


def parameters():
    """The 58 entries of the settings text: dicts of number, name, default and description."""
    return _noctiva.parameters()


def presets():
    """The named presets: name -> dict of summary, changes (name -> value) and the settings text."""
    return _noctiva.presets()
