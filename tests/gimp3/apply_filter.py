# Runs inside GIMP 3 (gimp-console-3.0 --batch-interpreter=python-fu-eval) for scripts/gimp3-test.sh:
# applies one GEGL operation to a file the way a user's Filters menu does, as a non-destructive
# filter on the layer, then merges and exports it.
#   NOCTIVA_GIMP3_JOBS   lines "INPUT<TAB>OUTPUT", one job each
#   NOCTIVA_GIMP3_OP     the operation's name
#   NOCTIVA_GIMP3_PROPS  its properties as JSON (only those that differ from the defaults)
#   NOCTIVA_GIMP3_DONE   written last, one line per job, so the caller can tell a finished run
#                        from a batch that stopped in an exception (GIMP's exit status does not say)
import json
import os

import gi
gi.require_version('Gimp', '3.0')
from gi.repository import Gimp, Gio


def apply(op, props, source, target):
    image = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(source))
    layers = image.get_layers()
    if len(layers) != 1:
        raise RuntimeError(f'{source}: {len(layers)} layers, expected one')
    layer = layers[0]
    precision = image.get_precision().value_nick

    f = Gimp.DrawableFilter.new(layer, op, 'Noctiva')
    config = f.get_config()
    for name, value in props.items():
        config.set_property(name, value)
    f.update()
    layer.append_filter(f)
    # Non-destructive: the filter sits on the layer, its settings still editable, until merged.
    on_layer = [x.get_operation_name() for x in layer.get_filters()]
    if op not in on_layer:
        raise RuntimeError(f'{op} is not among the layer\'s filters after append_filter: {on_layer}')
    editable = {name: f.get_config().get_property(name) for name in props}
    if editable != props:
        raise RuntimeError(f'the filter on the layer holds {editable}, not {props}')
    layer.merge_filters()
    left = [x.get_operation_name() for x in layer.get_filters()]
    if left:
        raise RuntimeError(f'filters left on the layer after merge_filters: {left}')

    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, image, Gio.File.new_for_path(target), None)
    image.delete()
    return f'{os.path.basename(source)} ({precision}): {op} on the layer, merged, exported'


def main():
    op = os.environ['NOCTIVA_GIMP3_OP']
    props = json.loads(os.environ.get('NOCTIVA_GIMP3_PROPS') or '{}')
    lines = []
    for job in os.environ['NOCTIVA_GIMP3_JOBS'].splitlines():
        source, target = job.split('\t')
        lines.append(apply(op, props, source, target))
    with open(os.environ['NOCTIVA_GIMP3_DONE'], 'w') as done:
        done.write('\n'.join(lines) + '\n')


main()
