// The GIMP 2.10 plug-in: registers "Noctiva..." under Filters > Noise and runs the module through
// our host library on the active drawable.
#include <libgimp/gimp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Choice.h"
#include "Dialog.h"
#include "Pixels.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/Job.h"
#include "noctiva/host/Module.h"

namespace {

namespace host = noctiva::host;
namespace ng = noctiva::gimp;

// Both the procedure's name in GIMP's database and the key under which its last choice is kept
// with gimp_set_data.
constexpr const char* kProcedure = "plug-in-noctiva";

// Failures shown to the user or returned to the calling script.
struct PluginError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Lets unique_ptr drop GEGL buffers with g_object_unref when they go out of scope.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using BufferPtr = std::unique_ptr<GeglBuffer, GObjectUnref>;

// Passes the running program's folder, the build-time installed folder and the file name to
// defaultModulePath.
std::filesystem::path modulePath() {
    return host::defaultModulePath(host::runningProgramFolder(), NOCTIVA_INSTALLED_MODULE_FOLDER, "Noctiva.so");
}

// None when nothing was stored or the stored bytes do not decode; callers then fall back to
// kFirstChoice.
std::optional<ng::Choice> lastChoice() {
    const gint size = gimp_get_data_size(kProcedure);
    if (size <= 0) return std::nullopt;
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (!gimp_get_data(kProcedure, bytes.data())) return std::nullopt;
    return ng::decodeChoice(bytes);
}

void rememberChoice(const ng::Choice& choice) {
    const std::vector<char> bytes = ng::encodeChoice(choice);
    gimp_set_data(kProcedure, bytes.data(), guint32(bytes.size()));
}

// A script may pass a null string; it reads as empty, which means none.
std::string text(const GimpParam& p) { return p.data.d_string ? p.data.d_string : ""; }

// The drawable in the layout the module gets, in the precision it has.
struct DrawableFormat {
    int channels = 3;
    int depth = 8;
    // The babl format matching the channels and depth, used both to read the layer and to write it
    // back.
    const Babl* babl = nullptr;
};

DrawableFormat drawableFormat(gint32 image, gint32 drawable) {
    if (!gimp_drawable_is_rgb(drawable)) throw PluginError("the layer is not RGB or RGBA");
    DrawableFormat f;
    f.channels = gimp_drawable_has_alpha(drawable) ? 4 : 3;
    // Only 8-bit and 16-bit integer perceptual storage passes; every other precision is refused.
    switch (gimp_image_get_precision(image)) {
        case GIMP_PRECISION_U8_GAMMA: f.depth = 8; break;
        case GIMP_PRECISION_U16_GAMMA: f.depth = 16; break;
        default:
            // Any other storage would be rounded on the way through the module, untouched pixels too.
            throw PluginError(
                "the image is not 8-bit or 16-bit integer with perceptual gamma; convert it with Image > "
                "Precision");
    }
    // The primed names are babl's perceptual encodings, matching the two accepted precisions.
    const char* name = f.depth == 8 ? (f.channels == 4 ? "R'G'B'A u8" : "R'G'B' u8")
                                    : (f.channels == 4 ? "R'G'B'A u16" : "R'G'B' u16");
    f.babl = babl_format(name);
    return f;
}

// A progress bar update per permille at most: each one is a round trip to GIMP.
class Progress {
public:
    // The bar lasts as long as the object: construction starts it and destruction ends it.
    Progress() { gimp_progress_init("Noctiva"); }
    void operator()(std::int32_t done, std::int32_t total) {
        if (total <= 0) return;
        // done is clamped to 0..total and widened before the multiply, so 3 of 7 gives 428 without
        // overflow for large counts.
        const int permille = int(std::int64_t(std::max(0, std::min(done, total))) * 1000 / total);
        // Skips the round trip when the permille has not moved.
        if (permille == last_) return;
        last_ = permille;
        gimp_progress_update(permille / 1000.0);
    }
    ~Progress() { gimp_progress_end(); }

private:
    // -1 makes the first call always reach GIMP, even at 0.
    int last_ = -1;
};

// Runs the module on the selected part of the drawable; returns the settings text it wrote back.
std::string filterDrawable(gint32 image, gint32 drawable, const ng::Choice& choice, std::optional<std::int32_t> dRes) {
    // Checked first, so an unsupported layer is refused before any pixels are read.
    const DrawableFormat format = drawableFormat(image, drawable);
    gint x = 0, y = 0, w = 0, h = 0;
    // False means the selection misses this drawable; "none" is then handed back as the settings
    // text, and the layer is left as it is.
    if (!gimp_drawable_mask_intersect(drawable, &x, &y, &w, &h)) return "none";  // nothing selected here

    BufferPtr buffer(gimp_drawable_get_buffer(drawable));
    if (!buffer) throw PluginError("cannot read the layer's pixels");
    const int width = gegl_buffer_get_width(buffer.get());
    const int height = gegl_buffer_get_height(buffer.get());
    // The whole layer is read, not just the selection; the job gets the selection separately.
    const std::size_t count = std::size_t(width) * std::size_t(height) * std::size_t(format.channels);
    const GeglRectangle whole{0, 0, width, height};

    std::vector<std::uint8_t> original8;
    std::vector<std::uint16_t> original16;
    host::LoadedImage layer;
    host::Image& picture = layer.image;
    if (format.depth == 8) {
        original8.resize(count);
        gegl_buffer_get(buffer.get(), &whole, 1.0, format.babl, original8.data(), GEGL_AUTO_ROWSTRIDE,
                        GEGL_ABYSS_NONE);
        picture = ng::hostImageFrom8(original8, width, height, format.channels);
        // The 8-bit copy is freed once converted; the 16-bit copy stays, since areaSamples16 takes
        // it when writing back.
        original8 = {};
    } else {
        original16.resize(count);
        gegl_buffer_get(buffer.get(), &whole, 1.0, format.babl, original16.data(), GEGL_AUTO_ROWSTRIDE,
                        GEGL_ABYSS_NONE);
        picture = ng::hostImageFrom16(original16, width, height, format.channels);
    }
    // The layer's buffer is released before the long run.
    buffer.reset();

    host::Job job;
    job.input = "the layer";
    // The job points at `layer`, which must outlive runJob.
    job.image = &layer;
    job.selection = host::Selection{x, y, w, h};
    try {
        // Both a preset and a text, or an unknown preset, come out as a PluginError with the same
        // message.
        job.par1 = ng::settingsTextFor(choice);
        if (ng::isAutomatic(choice)) job.automatic = host::Job::Automatic{};
    } catch (const std::invalid_argument& e) {
        throw PluginError(e.what());
    }
    job.amount = choice.amount;
    job.dRes = dRes;
    gdouble xres = 72, yres = 72;
    // The resolution is used only when GIMP reports it and it lies in 1..999999, rounded, so 299.6
    // gives 300; otherwise the job keeps its own value.
    if (gimp_image_get_resolution(image, &xres, &yres) && xres >= 1 && xres < 1e6) job.resolutionDpi = int(xres + 0.5);

    host::JobReport report;
    {
        // The block ends the bar before any error is raised below, and also when runJob throws.
        Progress progress;
        job.onProgress = [&progress](std::int32_t done, std::int32_t total) { progress(done, total); };
        // By its entry name, resources unread, as GIMP runs it. A layer over 32767 pixels a side
        // runs in windows, with the same result.
        const host::Module module(modulePath());
        report = host::runJob(module, job);
    }
    // A module failure gets its own prefix; every other failed status uses the report's message.
    if (report.status == host::JobStatus::ModuleFailed) throw PluginError("the filter failed: " + report.reason);
    if (!report.ok()) throw PluginError(report.message());

    const host::Selection area{x, y, w, h};
    const GeglRectangle rect{x, y, w, h};
    // Results go to the shadow buffer, so the layer itself changes only at the merge.
    BufferPtr shadow(gimp_drawable_get_shadow_buffer(drawable));
    if (!shadow) throw PluginError("cannot write the layer's pixels");
    if (format.depth == 8) {
        // Only the selected rectangle is written back, as x, y, w, h from the mask intersection.
        const std::vector<std::uint8_t> out = ng::areaSamples8(picture, area);
        gegl_buffer_set(shadow.get(), &rect, 0, format.babl, out.data(), GEGL_AUTO_ROWSTRIDE);
    } else {
        const std::vector<std::uint16_t> out = ng::areaSamples16(picture, original16, area);
        gegl_buffer_set(shadow.get(), &rect, 0, format.babl, out.data(), GEGL_AUTO_ROWSTRIDE);
    }
    // Flushed and released before the merge reads the shadow.
    gegl_buffer_flush(shadow.get());
    shadow.reset();

    // Merging the shadow applies the selection mask and makes the one undo step.
    gimp_image_undo_group_start(image);
    // TRUE records the merge in the undo history.
    gimp_drawable_merge_shadow(drawable, TRUE);
    gimp_drawable_update(drawable, x, y, w, h);
    gimp_image_undo_group_end(image);
    // The settings text the module wrote back, returned to the caller as settings-out.
    return report.par1Out;
}

void query() {
    // The order here is the index order run reads: 0 run mode, 1 image, 2 drawable, 3 settings, 4
    // preset, 5 dres.
    static const GimpParamDef args[] = {
        {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"),
         const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1), RUN-WITH-LAST-VALS (2) }")},
        {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
        {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Input drawable (RGB or RGBA)")},
        {GIMP_PDB_STRING, const_cast<gchar*>("settings"),
         const_cast<gchar*>("Settings text (\"vek  Parameter0 0 ...\"); empty: none")},
        {GIMP_PDB_STRING, const_cast<gchar*>("preset"),
         const_cast<gchar*>("Preset name (default, chroma-strong, impulse, rank, wavelet, grade-grain, bypass, "
                            "light, medium, strong; auto: chosen "
                            "from the layer's measured noise); empty: none. Give a preset or a settings text, not "
                            "both; neither: the module's defaults")},
        {GIMP_PDB_INT32, const_cast<gchar*>("dres"),
         const_cast<gchar*>("3 asks the module to show its error message; 0: nothing")},
    };
    // One string result; on failure run puts the error message there instead.
    static const GimpParamDef results[] = {
        {GIMP_PDB_STRING, const_cast<gchar*>("settings-out"),
         const_cast<gchar*>("The settings text the module wrote back at the end of the run")},
    };
    // "RGB*" offers the menu entry for RGB images with or without alpha.
    gimp_install_procedure(kProcedure, "Reduce colour and luminance noise with the Noctiva filter module",
                           "Runs the Noctiva filter module over the selected part of the layer. A preset or a "
                           "settings text picks the processing; without either the module's defaults apply: "
                           "colour noise is smoothed strongly and luminance noise mildly.",
                           "Noctiva developers", "Noctiva developers", "2024", "Noctiva...", "RGB*",
                           GIMP_PLUGIN, G_N_ELEMENTS(args), G_N_ELEMENTS(results), args, results);
    gimp_plugin_menu_register(kProcedure, "<Image>/Filters/Noise");
}

void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals, GimpParam** return_vals) {
    // Static because GIMP reads the returned values after run returns; `returned` keeps the
    // string's storage alive for the same reason.
    static GimpParam values[2];
    static std::string returned;  // storage for the string handed back to GIMP
    *nreturn_vals = 1;
    *return_vals = values;
    values[0].type = GIMP_PDB_STATUS;
    // Preset to calling error, so each early return below reports one unless the status is
    // overwritten.
    values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
    // Fewer than three parameters leave no image or drawable to work on.
    if (nparams < 3) return;

    const auto mode = GimpRunMode(param[0].data.d_int32);
    const gint32 image = param[1].data.d_image;
    const gint32 drawable = param[2].data.d_drawable;
    // GEGL is set up here, before any buffer of the drawable is fetched.
    gegl_init(nullptr, nullptr);

    GimpPDBStatusType status = GIMP_PDB_SUCCESS;
    try {
        ng::Choice choice;
        std::optional<std::int32_t> dRes;
        switch (mode) {
            case GIMP_RUN_INTERACTIVE: {
                // The dialog opens with the remembered choice, or with automatic at 100% when none
                // is kept.
                const std::optional<ng::Choice> picked = ng::runDialog(lastChoice().value_or(ng::kFirstChoice));
                if (!picked) {
                    // Cancel returns without filtering or remembering anything.
                    values[0].data.d_status = GIMP_PDB_CANCEL;
                    return;
                }
                choice = *picked;
                break;
            }
            case GIMP_RUN_NONINTERACTIVE:
                // The settings and preset strings are required; the status stays calling error
                // without them.
                if (nparams < 5) return;  // calling error
                choice.settings = text(param[3]);
                choice.preset = text(param[4]);
                // dres is optional; 0 or a missing value leaves it unset.
                if (nparams >= 6 && param[5].data.d_int32 != 0) dRes = param[5].data.d_int32;
                break;
            // Repeat uses the remembered choice without a dialog.
            case GIMP_RUN_WITH_LAST_VALS: choice = lastChoice().value_or(ng::kFirstChoice); break;
        }

        returned = filterDrawable(image, drawable, choice, dRes);
        // Remembered only after a successful run, a script's choice included, so the next Repeat
        // reuses it.
        rememberChoice(choice);
        // Displays are flushed only for interactive and repeat runs.
        if (mode != GIMP_RUN_NONINTERACTIVE) gimp_displays_flush();
        *nreturn_vals = 2;
        values[1].type = GIMP_PDB_STRING;
        values[1].data.d_string = const_cast<gchar*>(returned.c_str());
    } catch (const std::exception& e) {
        // A second string value on failure is the error message GIMP shows or hands to the script.
        returned = std::string("Noctiva: ") + e.what();
        status = GIMP_PDB_EXECUTION_ERROR;
        // Only the interactive run shows a message box; other modes get the text through the
        // second return value.
        if (mode == GIMP_RUN_INTERACTIVE) gimp_message(returned.c_str());
        *nreturn_vals = 2;
        values[1].type = GIMP_PDB_STRING;
        values[1].data.d_string = const_cast<gchar*>(returned.c_str());
    }
    // Reached only when no early return happened; the status is then success or execution error.
    values[0].data.d_status = status;
}

}  // namespace

// No init or quit hooks; GIMP calls query to register the procedure and run to execute it.
const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

// Expands to the plug-in's entry point, which hands control to libgimp with PLUG_IN_INFO.
MAIN()
