// The GEGL operation "noctiva:denoise": a filter GEGL loads from its plug-in folder, running the
// module through our host on the part of the image GEGL asks for. Nothing thrown leaves a callback:
// GEGL calls them from C.
#include <gegl-plugin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Pixels.h"
#include "Region.h"
#include "Run.h"
#include "Settings.h"
#include "noctiva/host/NoiseMeasure.h"
#include "noctiva/host/Session.h"
#include "settings/Presets.h"

namespace {

namespace ng = noctiva::gegl;

enum class Precision { u8, u16, f32 };

// What auto read of the whole input, until the input changes. Plain data: GObject zeroes an
// instance and runs no constructor or destructor.
struct Measured {
    gboolean valid;
    double luma, chroma, lumaWide, chromaWide, wideSpread;
};

struct Denoise {
    GeglOperationFilter parent;
    gint preset;
    gint amount;
    gboolean automatic;
    Measured measured;
    noctiva::settings::ParameterValues values;
    // Chosen at prepare from the input's format.
    Precision precision;
    int channels;
    const Babl* format;
};

struct DenoiseClass {
    GeglOperationFilterClass parent;
};

GType gDenoiseType = 0;
GType gPresetType = 0;

// The preset list's "automatic": settings from the measured noise, what the operation does when
// nothing is set, as the command does.
gint automaticPreset() { return gint(noctiva::settings::presets().size()); }
bool isAutomatic(const Denoise* self) { return self->automatic || self->preset == automaticPreset(); }

// Property ids: the preset, the amount, then the parameters in the order shownOrder gives; GIMP's
// dialog lists them by id.
constexpr guint kPresetProperty = 1;
constexpr guint kAmountProperty = 2;
constexpr guint kAutoProperty = 3;
constexpr guint kFirstParameterProperty = 4;

// The settings table's parameters by step, each step's mode first (the text's own order starts at
// step 4).
const std::vector<const cParameterInfo*>& shownOrder() {
    static const std::vector<const cParameterInfo*> order = [] {
        std::vector<const cParameterInfo*> v;
        for (const cParameterInfo& p : shadowParameterTable()) v.push_back(&p);
        const auto place = [](const cParameterInfo* p) {
            const std::string_view name = p->name;
            return std::pair(name.substr(0, name.find('.')), !name.ends_with(".mode"));
        };
        std::stable_sort(v.begin(), v.end(), [&](const auto* a, const auto* b) { return place(a) < place(b); });
        return v;
    }();
    return order;
}

Denoise* denoiseOf(gpointer object) { return G_TYPE_CHECK_INSTANCE_CAST(object, gDenoiseType, Denoise); }

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    Denoise* self = denoiseOf(object);
    if (id == kPresetProperty)
        self->preset = g_value_get_enum(value);
    else if (id == kAmountProperty)
        self->amount = g_value_get_int(value);
    else if (id == kAutoProperty)
        self->automatic = g_value_get_boolean(value);
    else if (id >= kFirstParameterProperty && id - kFirstParameterProperty < shownOrder().size())
        self->values[std::size_t(shownOrder()[id - kFirstParameterProperty]->number)] = g_value_get_int(value);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    const Denoise* self = denoiseOf(object);
    if (id == kPresetProperty)
        g_value_set_enum(value, self->preset);
    else if (id == kAmountProperty)
        g_value_set_int(value, self->amount);
    else if (id == kAutoProperty)
        g_value_set_boolean(value, self->automatic);
    else if (id >= kFirstParameterProperty && id - kFirstParameterProperty < shownOrder().size())
        g_value_set_int(value, self->values[std::size_t(shownOrder()[id - kFirstParameterProperty]->number)]);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// Where the layer's samples are perceptual integers of 8 or 16 bits the module works on them as
// they are; anything else (float, linear light, premultiplied alpha) goes through 16 bits from
// float, so that a sample the filter leaves alone converts back to itself. Always perceptual RGB
// in the layer's own colour space.
void prepare(GeglOperation* operation) {
    Denoise* self = denoiseOf(operation);
    const Babl* source = gegl_operation_get_source_format(operation, "input");
    const Babl* type = source ? babl_format_get_type(source, 0) : nullptr;
    const char* model = source ? babl_get_name(babl_format_get_model(source)) : "";
    const bool asItIs = std::strchr(model, '\'') != nullptr && std::strstr(model, "'a") == nullptr;
    self->precision = !asItIs                   ? Precision::f32
                      : type == babl_type("u8")  ? Precision::u8
                      : type == babl_type("u16") ? Precision::u16
                                                 : Precision::f32;
    self->channels = !source || babl_format_has_alpha(source) ? 4 : 3;
    static constexpr const char* kFormats[2][3] = {{"R'G'B' u8", "R'G'B' u16", "R'G'B' float"},
                                                   {"R'G'B'A u8", "R'G'B'A u16", "R'G'B'A float"}};
    self->format = babl_format_with_space(kFormats[self->channels == 4][int(self->precision)], source);
    gegl_operation_set_format(operation, "input", self->format);
    gegl_operation_set_format(operation, "output", self->format);
}

// The input's extent is the image the module sees; empty without an input.
GeglRectangle imageBox(GeglOperation* operation) {
    const GeglRectangle* box = gegl_operation_source_get_bounding_box(operation, "input");
    return box ? *box : GeglRectangle{0, 0, 0, 0};
}

ng::Rect inImage(const GeglRectangle& r, const GeglRectangle& box) { return {r.x - box.x, r.y - box.y, r.width, r.height}; }
GeglRectangle onCanvas(const ng::Rect& r, const GeglRectangle& box) { return {r.x + box.x, r.y + box.y, r.width, r.height}; }

// `rect` cut to the image, in the image's coordinates; empty when they do not meet.
ng::Rect clipped(const GeglRectangle& rect, const GeglRectangle& box) {
    GeglRectangle inside;
    if (box.width <= 0 || box.height <= 0 || !gegl_rectangle_intersect(&inside, &rect, &box)) return {};
    return inImage(inside, box);
}

GeglRectangle boundingBox(GeglOperation* operation) { return imageBox(operation); }

// `rect` as `map` (image coordinates in and out) takes it; `outside` when it misses the image, the
// whole image when anything goes wrong.
template <class Map>
GeglRectangle mapped(GeglOperation* operation, const GeglRectangle& rect, const GeglRectangle& outside, Map map) {
    const GeglRectangle box = imageBox(operation);
    try {
        const ng::Rect inside = clipped(rect, box);
        return inside.empty() ? outside : onCanvas(map(box, inside), box);
    } catch (const std::exception& e) {
        g_warning("noctiva:denoise: %s", e.what());
        return box;
    }
}

GeglRectangle requiredForOutput(GeglOperation* operation, const gchar*, const GeglRectangle* roi) {
    if (isAutomatic(denoiseOf(operation))) return imageBox(operation);  // auto measures all of it
    return mapped(operation, *roi, *roi, [](const GeglRectangle& box, const ng::Rect& request) {
        return ng::planRegion(box.width, box.height, request).crop;
    });
}

// The module computes whole tiles: GEGL may as well keep them all.
GeglRectangle cachedRegion(GeglOperation* operation, const GeglRectangle* roi) {
    return mapped(operation, *roi, *roi, [](const GeglRectangle& box, const ng::Rect& request) {
        return ng::planRegion(box.width, box.height, request).kept;
    });
}

GeglRectangle invalidatedByChange(GeglOperation* operation, const gchar*, const GeglRectangle* changed) {
    Denoise* self = denoiseOf(operation);
    self->measured.valid = FALSE;
    if (isAutomatic(self)) return imageBox(operation);  // another measurement may choose other settings
    return mapped(operation, *changed, GeglRectangle{0, 0, 0, 0}, [](const GeglRectangle& box, const ng::Rect& inside) {
        return ng::reachedBy(box.width, box.height, inside);
    });
}

// The whole input measured as the command measures a file for --auto, once until the input changes.
template <class Sample>
noctiva::host::NoiseMeasurement measuredOnce(GeglOperation* operation, GeglBuffer* input, const GeglRectangle& box) {
    Denoise* self = denoiseOf(operation);
    if (!self->measured.valid) {
        std::vector<Sample> all(std::size_t(box.width) * std::size_t(box.height) * std::size_t(self->channels));
        gegl_buffer_get(input, &box, 1.0, self->format, all.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
        const noctiva::host::NoiseMeasurement m =
            noctiva::host::measureNoise(ng::hostImageOf<Sample>(all, box.width, box.height, self->channels));
        self->measured = {TRUE, m.luma, m.chroma, m.lumaWide, m.chromaWide, m.wideSpread};
    }
    noctiva::host::NoiseMeasurement m;
    m.luma = self->measured.luma, m.chroma = self->measured.chroma;
    m.lumaWide = self->measured.lumaWide, m.chromaWide = self->measured.chromaWide;
    m.wideSpread = self->measured.wideSpread;
    return m;
}

template <class Sample>
void filterArea(GeglOperation* operation, GeglBuffer* input, GeglBuffer* output, const GeglRectangle& box,
                const ng::Rect& area) {
    const Denoise* self = denoiseOf(operation);
    const ng::RegionPlan plan = ng::planRegion(box.width, box.height, area);
    const GeglRectangle crop = onCanvas(plan.crop, box);
    std::vector<Sample> original(std::size_t(crop.width) * std::size_t(crop.height) * std::size_t(self->channels));
    gegl_buffer_get(input, &crop, 1.0, self->format, original.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    noctiva::host::Image image = ng::hostImageOf<Sample>(original, crop.width, crop.height, self->channels);
    const std::string par1 = isAutomatic(self) ? ng::autoSettingsText(measuredOnce<Sample>(operation, input, box), self->values)
                                             : ng::settingsText(std::size_t(self->preset), self->values);
    ng::runOnCrop(image, plan.filter, par1, self->amount, [operation](double done) {
        gegl_operation_progress(operation, done, const_cast<gchar*>("Noctiva"));
    });
    const ng::Rect inCrop{area.x - plan.crop.x, area.y - plan.crop.y, area.width, area.height};
    const std::vector<Sample> result = ng::areaSamples<Sample>(image, original, inCrop);
    const GeglRectangle target = onCanvas(area, box);
    gegl_buffer_set(output, &target, 0, self->format, result.data(), GEGL_AUTO_ROWSTRIDE);
}

// The mipmap level is not looked at: only full-size rendering is held to the whole run's pixels.
gboolean process(GeglOperation* operation, GeglBuffer* input, GeglBuffer* output, const GeglRectangle* roi, gint) {
    try {
        const GeglRectangle box = imageBox(operation);
        const ng::Rect area = clipped(*roi, box);
        if (area.empty()) return TRUE;
        switch (denoiseOf(operation)->precision) {
            case Precision::u8: filterArea<std::uint8_t>(operation, input, output, box, area); break;
            case Precision::u16: filterArea<std::uint16_t>(operation, input, output, box, area); break;
            case Precision::f32: filterArea<float>(operation, input, output, box, area); break;
        }
        gegl_operation_progress(operation, 1.0, const_cast<gchar*>(""));
        return TRUE;
    } catch (const std::exception& e) {
        g_warning("noctiva:denoise: %s", e.what());
    } catch (...) {
        g_warning("noctiva:denoise: the filter failed");
    }
    return FALSE;
}

constexpr auto kPropertyFlags = GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | GEGL_PARAM_PAD_INPUT);

void installProperties(GObjectClass* object) {
    std::string presetHelp = "Settings to start from; a parameter set away from its default replaces the preset's: "
                             "automatic (chosen from the whole picture's measured noise, as the command does "
                             "without settings);";
    for (const auto& p : noctiva::settings::presets()) presetHelp += std::string(" ") + p.name + " (" + p.summary + ");";
    presetHelp.back() = '.';
    g_object_class_install_property(object, kPresetProperty,
                                    g_param_spec_enum("preset", "Preset", presetHelp.c_str(), gPresetType,
                                                      automaticPreset(), kPropertyFlags));
    // The module reads every parameter as a 32-bit integer, as --set takes it.
    const auto& shown = shownOrder();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const cParameterInfo& p = *shown[i];
        const std::string name = ng::propertyName(p.name);
        g_object_class_install_property(
            object, kFirstParameterProperty + guint(i),
            gegl_param_spec_int(name.c_str(), p.name, p.description, G_MININT32, G_MAXINT32, p.defaultValue,
                                G_MININT32, G_MAXINT32, 1.0, kPropertyFlags));
    }
    g_object_class_install_property(
        object, kAutoProperty,
        g_param_spec_boolean("auto", "Automatic",
                             "Settings chosen from the whole picture's measured noise, as the command's --auto; the "
                             "preset is not read, a parameter set away from its default goes on top (the preset "
                             "automatic, the default, does the same)",
                             FALSE, kPropertyFlags));
    g_object_class_install_property(
        object, kAmountProperty,
        gegl_param_spec_int("amount", "Amount", "Percent of the filtered result blended over the original, as a fade",
                            noctiva::host::kMinAmount, noctiva::host::kMaxAmount, noctiva::host::kMaxAmount,
                            noctiva::host::kMinAmount, noctiva::host::kMaxAmount,
                            1.0, kPropertyFlags));
}

void classInit(gpointer klass, gpointer) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = setProperty;
    object->get_property = getProperty;
    GeglOperationClass* operation = GEGL_OPERATION_CLASS(klass);
    operation->prepare = prepare;
    operation->get_bounding_box = boundingBox;
    operation->get_required_for_output = requiredForOutput;
    operation->get_invalidated_by_change = invalidatedByChange;
    operation->get_cached_region = cachedRegion;
    operation->threaded = FALSE;  // the module shares a region among its own threads
    operation->want_in_place = FALSE;
    GEGL_OPERATION_FILTER_CLASS(klass)->process = process;
    try {
        installProperties(object);
    } catch (const std::exception& e) {
        g_critical("noctiva:denoise: %s", e.what());
    }
    gegl_operation_class_set_keys(
        operation, "name", "noctiva:denoise", "title", "Noctiva Denoise", "categories", "noise-reduction:enhance",
        "description",
        "Reduces colour and luminance noise with the Noctiva filter module: the same pixels as the noctiva "
        "command at 8 and 16 bits; other precisions go through 16 bits.",
        "gimp:menu-path", "<Image>/Filters/Noise", "gimp:menu-label", "Noctiva...", nullptr);
}

void instanceInit(GTypeInstance* instance, gpointer) {
    Denoise* self = denoiseOf(instance);
    self->preset = automaticPreset();
    self->amount = noctiva::host::kMaxAmount;
    self->automatic = FALSE;
    self->measured = {};
    for (const cParameterInfo& p : shadowParameterTable()) self->values[std::size_t(p.number)] = p.defaultValue;
    self->precision = Precision::u8;
    self->channels = 4;
    self->format = nullptr;
}

// The presets as an enumeration, each by its name: GIMP shows a list, `gegl` takes "preset=NAME".
GType registerPresets(GTypeModule* module) {
    static const std::vector<GEnumValue> values = [] {
        std::vector<GEnumValue> v;
        // Automatic first (a list shows it on top), numbered after the presets so theirs stay.
        v.push_back({automaticPreset(), "automatic", "automatic"});
        gint number = 0;
        for (const auto& p : noctiva::settings::presets()) v.push_back({number++, p.name, p.name});
        v.push_back({0, nullptr, nullptr});
        return v;
    }();
    return g_type_module_register_enum(module, "NoctivaDenoisePreset", values.data());
}

const GeglModuleInfo kModuleInfo = {GEGL_MODULE_ABI_VERSION};

}  // namespace

extern "C" {

G_MODULE_EXPORT const GeglModuleInfo* gegl_module_query(GTypeModule*) { return &kModuleInfo; }

G_MODULE_EXPORT gboolean gegl_module_register(GTypeModule* module) {
    try {
        gPresetType = registerPresets(module);
        const GTypeInfo info = {sizeof(DenoiseClass), nullptr, nullptr, classInit,       nullptr,
                                nullptr,              sizeof(Denoise), 0,    instanceInit, nullptr};
        gDenoiseType = gegl_module_register_type(module, GEGL_TYPE_OPERATION_FILTER, "NoctivaDenoise", &info,
                                                 GTypeFlags(0));
        return gDenoiseType != 0;
    } catch (const std::exception& e) {
        g_warning("noctiva:denoise: %s", e.what());
        return FALSE;
    }
}

}  // extern "C"
