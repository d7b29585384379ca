# Runs inside GIMP 3 (gimp-console-3.0 --batch-interpreter=python-fu-eval) for scripts/gimp3-test.sh:
# applies one GEGL operation to a file the way the Filters menu does, as a non-destructive filter on
# the layer, then merges and exports it.
#   NOCTIVA_GIMP3_OP    the operation's name
#   NOCTIVA_GIMP3_JOBS  lines "INPUT<TAB>OUTPUT<TAB>PROPERTIES", the properties as a JSON object
#                       (an enumeration's value by its name)
#   NOCTIVA_GIMP3_DONE  written last, one line per job, so the caller can tell a finished run from
#                       a batch that stopped in an exception (GIMP's exit status does not say)
import json
import os

import gi
gi.require_version('Gimp', '3.0')
gi.require_version('Gegl', '0.4')
from gi.repository import Gegl, Gimp, Gio, GObject

# A plug-in's process has GEGL without its operations, so GIMP cannot hand it a property of an
# operation's own enumeration (the preset), GIMP's operations' as much as ours. Loading them here
# registers those types before GIMP sends the filter's settings.
Gegl.init(None)


def property_of(config, name):
    prop = config.find_property(name)
    if prop is None:
        raise RuntimeError(f'the filter has no property {name}')
    return prop


def is_enum(prop):
    return GObject.type_is_a(prop.value_type, GObject.TYPE_ENUM)


def settable(config, name, value):
    prop = property_of(config, name)
    if isinstance(value, str) and is_enum(prop):
        named = GObject.enum_get_value_by_nick(prop.enum_class, value)
        if named is None:
            raise RuntimeError(f'{name} has no value {value}')
        return named.value
    return value


def readable(config, name):
    value = config.get_property(name)
    prop = property_of(config, name)
    return GObject.enum_get_value(prop.enum_class, int(value)).value_nick if is_enum(prop) else value


def apply(op, source, target, props):
    image = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(source))
    layers = image.get_layers()
    if len(layers) != 1:
        raise RuntimeError(f'{source}: {len(layers)} layers, expected one')
    layer = layers[0]

    f = Gimp.DrawableFilter.new(layer, op, 'Noctiva')
    config = f.get_config()
    for name, value in props.items():
        config.set_property(name, settable(config, name, value))
    f.update()
    layer.append_filter(f)
    # Non-destructive: the filter sits on the layer, its settings still there to edit, until merged.
    on_layer = [x for x in layer.get_filters() if x.get_operation_name() == op]
    if len(on_layer) != 1:
        raise RuntimeError(f'{len(on_layer)} filters {op} on the layer after append_filter, expected one')
    held = {name: readable(on_layer[0].get_config(), name) for name in props}
    if held != props:
        raise RuntimeError(f'the filter on the layer holds {held}, not {props}')
    layer.merge_filters()
    left = [x.get_operation_name() for x in layer.get_filters()]
    if left:
        raise RuntimeError(f'filters left on the layer after merge_filters: {left}')

    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, image, Gio.File.new_for_path(target), None)
    precision = image.get_precision().value_nick
    image.delete()
    return f'{os.path.basename(target)}: {precision}, {op} {json.dumps(props)} on the layer, merged, exported'


def main():
    op = os.environ['NOCTIVA_GIMP3_OP']
    lines = []
    for job in os.environ['NOCTIVA_GIMP3_JOBS'].splitlines():
        source, target, props = job.split('\t')
        lines.append(apply(op, source, target, json.loads(props)))
    with open(os.environ['NOCTIVA_GIMP3_DONE'], 'w') as done:
        done.write('\n'.join(lines) + '\n')


main()
