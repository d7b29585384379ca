// _noctiva: the module run through our host's job API from Python, with the command's settings
// composition, so an array or a file gets exactly the command's result.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "settings/Presets.h"
#include "settings/SettingsCheck.h"
#include "settings/SettingsText.h"
#include "noctiva/host/AutoSettings.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Job.h"
#include "noctiva/host/Module.h"
#include "noctiva/host/RunPaths.h"
#include "noctiva/host/SettingsOptions.h"
#include "settings/ParameterTable.h"
#include "steps/Tiling.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

using namespace noctiva;

// The module keeps its per-run state in globals, so one process runs it once at a time. The
// cache of loaded modules is guarded by the same lock.
std::mutex gRunMutex;

const host::Module& cachedModule(const std::string& path) {
    static std::map<std::string, std::unique_ptr<host::Module>> modules;
    auto& slot = modules[path];
    if (!slot) slot = std::make_unique<host::Module>(host::loadFilterModule(path));
    return *slot;
}

std::string text(const py::handle& object) { return py::str(object).cast<std::string>(); }

// A mistake in the arguments, worded with the keyword names: raised as SettingsError.
struct ArgumentError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// One entry of `set`: a parameter name and its value as text (an int, or a text of one).
struct SetEntry {
    std::string name, value, shown;
};

std::vector<SetEntry> setEntries(const py::object& assignments) {
    std::vector<SetEntry> entries;
    const auto add = [&](const py::handle& name, const py::handle& value) {
        if (!py::isinstance<py::str>(name) || py::isinstance<py::bool_>(value) ||
            !(py::isinstance<py::int_>(value) || py::isinstance<py::str>(value)))
            throw py::type_error("set: names are str and values int, e.g. {\"step2.mode\": 102}");
        entries.push_back({text(name), text(value), text(py::repr(value))});
    };
    if (py::isinstance<py::dict>(assignments)) {
        for (const auto& [name, value] : py::reinterpret_borrow<py::dict>(assignments)) add(name, value);
    } else if (!assignments.is_none()) {
        for (const py::handle& pair : assignments) {
            if (!py::isinstance<py::sequence>(pair) || py::isinstance<py::str>(pair) || py::len(pair) != 2)
                throw py::type_error("set: a dict, or a sequence of (name, value) pairs");
            const auto items = py::reinterpret_borrow<py::sequence>(pair);
            add(items[0], items[1]);
        }
    }
    return entries;
}

// What makes up the settings, as the keyword arguments give it.
struct SettingsArguments {
    std::optional<std::string> preset, settings;
    std::vector<SetEntry> set;
    std::optional<std::string> selection;  // "X,Y,W,H"
};

SettingsArguments settingsArguments(const std::optional<std::string>& preset,
                                    const std::optional<std::string>& settings, const py::object& assignments,
                                    const py::object& selection) {
    SettingsArguments a{preset, settings, setEntries(assignments), std::nullopt};
    if (py::isinstance<py::str>(selection)) {
        a.selection = selection.cast<std::string>();
    } else if (!selection.is_none()) {
        std::vector<int> s;
        try {
            s = selection.cast<std::vector<int>>();
        } catch (const py::cast_error&) {
            throw py::type_error("selection is (x, y, width, height) of integers, or \"X,Y,W,H\"");
        }
        if (s.size() != 4) throw py::value_error("selection is (x, y, width, height)");
        a.selection = std::to_string(s[0]) + "," + std::to_string(s[1]) + "," + std::to_string(s[2]) + "," +
                      std::to_string(s[3]);
    }
    return a;
}

std::optional<host::Selection> selectionOf(const SettingsArguments& a) {
    if (!a.selection) return std::nullopt;
    return host::parseRectangle(*a.selection, "selection");  // worded with the keyword's name
}

// The settings text the module gets, composed as the command composes its options (a preset or a
// text as the base, then every entry of `set` in order), with errors that name the keywords.
std::optional<std::string> settingsText(const SettingsArguments& a) {
    std::vector<settings::Assignment> assignments;
    for (const SetEntry& e : a.set) {
        if (findShadowParameter(e.name) == nullptr)
            throw ArgumentError("set: unknown parameter \"" + e.name + "\" (noctiva.parameters() lists them)");
        try {
            assignments.push_back(settings::parseAssignment(e.name + "=" + e.value));
        } catch (const std::invalid_argument&) {
            throw ArgumentError("set: " + e.name + " = " + e.shown + " is not a 32-bit integer");
        }
    }
    std::optional<std::string> base = a.settings;
    if (a.preset) {
        if (a.settings) throw ArgumentError("preset cannot be combined with settings");
        const settings::Preset* preset = settings::findPreset(*a.preset);
        if (preset == nullptr)
            throw ArgumentError("unknown preset \"" + *a.preset + "\" (noctiva.presets() lists them)");
        base = settings::presetSettingsText(*preset);
    }
    try {
        return settings::composeSettingsText(base, assignments);
    } catch (const std::invalid_argument&) {
        throw ArgumentError("set needs settings that start with \"vek \"; the module would ignore the given text");
    }
}

// Whether the settings are chosen from the image's noise: asked for, or no settings given at all
// (as the command does; `settled` below keeps another module's own).
bool chosenByNoise(const SettingsArguments& a, bool automatic) {
    return automatic || (!a.preset && !a.settings && a.set.empty());
}

// The job's settings: the composed text, or the ones chosen from the image's noise with `set` on top.
void applySettings(const SettingsArguments& a, bool automatic, host::Job& job) {
    job.par1 = settingsText(a);
    if (!chosenByNoise(a, automatic)) return;
    if (a.preset || a.settings) throw ArgumentError("auto cannot be combined with preset or settings");
    job.par1.reset();
    host::Job::Automatic& chosen = job.automatic.emplace();
    for (const SetEntry& e : a.set) chosen.sets.push_back(e.name + "=" + e.value);
}

// Without settings asked for, only our own module's are chosen by the noise: another reads its own.
void settled(const host::Module& module, bool automatic, host::Job& job) {
    if (!automatic && !host::isNoctivaModule(module)) job.automatic.reset();
}

// The same arguments as the command's settings options, for the command's checks.
host::SettingsOptions commandSettings(const SettingsArguments& a) {
    host::SettingsOptions o{a.preset, a.settings, std::nullopt, {}};
    for (const SetEntry& e : a.set) o.sets.push_back(e.name + "=" + e.value);
    return o;
}

// The output keywords of denoise_file onto the job, as the command's options of their names set it,
// checked with their own names.
void applyOutputArguments(const py::object& quality, bool strip, const std::optional<std::string>& format,
                          const std::optional<std::string>& compression, host::Job& job) {
    if (!quality.is_none()) {
        if (!py::isinstance<py::int_>(quality) || py::isinstance<py::bool_>(quality))
            throw py::type_error("quality is an int from 1 to 100, not " + text(py::repr(quality)));
        const long long q = quality.cast<long long>();
        if (q < 1 || q > 100) throw py::value_error("quality must be 1 to 100, not " + std::to_string(q));
        job.save.quality = int(q);
    }
    if (strip) job.save.keep = host::MetadataChoice::appearance();
    if (format) {
        host::FileFormat known{};
        if (!host::formatFromName(*format, known))
            throw py::value_error("format \"" + *format + "\" is not one of " + host::formatNames());
        job.format = known;
    }
    if (compression && !host::compressionFromName(*compression, job.save.compression))
        throw py::value_error("compression must be \"fast\", \"default\" or \"small\", not \"" + *compression + "\"");
}

// The `amount` keyword, checked as --amount is: a whole percent from 0 to 100.
int amountOf(const py::object& amount) {
    if (!py::isinstance<py::int_>(amount) || py::isinstance<py::bool_>(amount))
        throw py::type_error("amount is an int from 0 to 100, not " + text(py::repr(amount)));
    const long long a = amount.cast<long long>();
    if (a < host::kMinAmount || a > host::kMaxAmount)
        throw py::value_error("amount must be 0 to 100, not " + std::to_string(a));
    return int(a);
}

struct ArrayLayout {
    int height = 0, width = 0, channels = 0, depth = 0;  // channels of the array: 1 or 2 grey (+ alpha)
};

// What the command reads from files: grey (H, W), (H, W, 1), grey + alpha (H, W, 2), RGB (H, W, 3)
// or RGBA (H, W, 4), uint8 or native uint16, in any memory layout.
ArrayLayout checkArray(const py::array& a) {
    const py::dtype dtype = a.dtype();
    const bool native = dtype.attr("isnative").cast<bool>();
    if (dtype.kind() != 'u' || (dtype.itemsize() != 1 && dtype.itemsize() != 2) || !native)
        throw py::type_error("array dtype must be uint8 or uint16 (native byte order), not " +
                             text(dtype));
    const bool plane = a.ndim() == 2;
    if (!plane && (a.ndim() != 3 || a.shape(2) < 1 || a.shape(2) > 4))
        throw py::value_error("array shape must be (height, width) or (height, width, 1 to 4 channels), not " +
                              text(a.attr("shape")));
    if (a.shape(0) == 0 || a.shape(1) == 0) throw py::value_error("array is empty");
    if (a.shape(0) > host::kMaxFileExtent || a.shape(1) > host::kMaxFileExtent)
        throw py::value_error("array of " + std::to_string(a.shape(1)) + " x " + std::to_string(a.shape(0)) +
                              " pixels is larger than " + std::to_string(host::kMaxFileExtent) + " in a dimension");
    return {int(a.shape(0)), int(a.shape(1)), plane ? 1 : int(a.shape(2)), dtype.itemsize() == 1 ? 8 : 16};
}

// The array in C order: itself when it is, else a copy (a crop, a reversed or Fortran-ordered view).
py::array contiguous(const py::array& a) {
    py::array c = py::array::ensure(a, py::array::c_style);
    if (!c) throw py::error_already_set();
    return c;
}

// Grey (+ alpha) into RGB(A) and back, as the command serves and writes a grey file: the grey
// sample repeated, and the rounded mean, so three equal samples give that sample.
template <typename T>
std::vector<T> expandGrey(const std::vector<T>& in, int channels) {
    std::vector<T> out(in.size() / std::size_t(channels) * std::size_t(channels + 2));
    for (std::size_t p = 0, o = 0; p < in.size(); p += std::size_t(channels)) {
        out[o++] = in[p], out[o++] = in[p], out[o++] = in[p];
        if (channels == 2) out[o++] = in[p + 1];
    }
    return out;
}
template <typename T>
std::vector<T> collapseGrey(const std::vector<T>& in, int channels) {
    std::vector<T> out(in.size() / std::size_t(channels) * std::size_t(channels - 2));
    for (std::size_t p = 0, o = 0; p < in.size(); p += std::size_t(channels)) {
        out[o++] = T((std::uint32_t(in[p]) + in[p + 1] + in[p + 2] + 1) / 3);
        if (channels == 4) out[o++] = in[p + 3];
    }
    return out;
}

template <typename T>
std::vector<T> samplesOf(const void* data, std::size_t count) {
    std::vector<T> samples(count);
    std::memcpy(samples.data(), data, count * sizeof(T));  // bytewise: the array need not be aligned
    return samples;
}

// The array's samples as the command holds a file's: grey as RGB, 16-bit samples on the host
// scale with the originals kept, so a sample the filter left alone comes back with its exact value.
host::LoadedImage loadedFromArray(const ArrayLayout& l, const void* data) {
    host::LoadedImage loaded;
    loaded.grey = l.channels <= 2;
    host::Image& image = loaded.image = host::Image(l.width, l.height, loaded.grey ? l.channels + 2 : l.channels, l.depth);
    const std::size_t count = std::size_t(l.width) * std::size_t(l.height) * std::size_t(l.channels);
    if (l.depth == 8) {
        image.samples8 = samplesOf<std::uint8_t>(data, count);
        if (loaded.grey) image.samples8 = expandGrey(image.samples8, l.channels);
    } else {
        loaded.original16 = samplesOf<std::uint16_t>(data, count);
        if (loaded.grey) loaded.original16 = expandGrey(loaded.original16, l.channels);
        image.samples16.resize(loaded.original16.size());
        std::transform(loaded.original16.begin(), loaded.original16.end(), image.samples16.begin(),
                       host::hostFromFile16);
    }
    return loaded;
}

// The samples a file of `image` would hold, into `data`: grey again when `grey`.
void storeSamples(const host::Image& image, const std::vector<std::uint16_t>& original, bool grey, void* data) {
    const auto store = [&](const auto& samples) {
        const auto& out = grey ? collapseGrey(samples, image.channels) : samples;
        std::memcpy(data, out.data(), out.size() * sizeof(out[0]));
    };
    if (image.depth == 8)
        store(image.samples8);
    else
        store(host::fileSamples16(image, original));
}

// A failed job as Python's exception: MemoryError when memory ran out, else noctiva.Error with the
// command's message.
void raiseFailure(const host::JobReport& report) {
    if (report.ok()) return;
    if (report.status == host::JobStatus::OutOfMemory) throw std::bad_alloc();
    throw host::HostError(report.subject, report.reason);
}

std::vector<py::ssize_t> shapeOf(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

py::array denoise(const py::object& object, const std::optional<std::string>& preset,
                  const std::optional<std::string>& settings, const py::object& assignments, const py::object& selection,
                  const py::object& amount, bool automatic, const std::string& module) {
    if (!py::isinstance<py::array>(object))
        throw py::type_error("denoise takes a numpy array, not " +
                             text(object.get_type().attr("__name__")));
    const auto given = py::reinterpret_borrow<py::array>(object);
    const ArrayLayout layout = checkArray(given);
    const SettingsArguments arguments = settingsArguments(preset, settings, assignments, selection);
    host::Job job;
    job.input = "array";
    applySettings(arguments, automatic, job);
    job.selection = selectionOf(arguments);
    job.amount = amountOf(amount);

    const py::array input = contiguous(given);
    py::array output(input.dtype(), shapeOf(input));
    const void* in = input.data();
    void* out = output.mutable_data();
    py::gil_scoped_release release;
    std::lock_guard lock(gRunMutex);
    const host::Module& loaded = cachedModule(module);
    settled(loaded, automatic, job);
    host::LoadedImage source = loadedFromArray(layout, in);
    job.image = &source;
    raiseFailure(host::runJob(loaded, job));
    storeSamples(source.image, source.original16, source.grey, out);
    return output;
}

// One file exactly as `noctiva SRC -o DST ...` runs it. Returns the command's result line and the
// warnings it printed; a failure raises with the command's message.
std::pair<std::string, std::string> denoiseFile(const std::string& source, const std::string& destination,
                                                const std::optional<std::string>& preset,
                                                const std::optional<std::string>& settings,
                                                const py::object& assignments, const py::object& selection,
                                                const py::object& amount, bool automatic, const std::string& module,
                                                bool partOfBatch,
                                                const py::object& quality,
                                                bool strip, const std::optional<std::string>& format,
                                                const std::optional<std::string>& compression) {
    const SettingsArguments arguments = settingsArguments(preset, settings, assignments, selection);
    host::Job job;
    applySettings(arguments, automatic, job);
    job.selection = selectionOf(arguments);
    job.amount = amountOf(amount);
    applyOutputArguments(quality, strip, format, compression, job);
    if (destination.empty()) throw py::value_error("dst is empty");
    std::error_code ec;
    const bool folder = fs::is_directory(destination, ec) || destination.ends_with('/');
    const fs::path target = folder ? fs::path(destination) / host::folderOutputName(source, job.format)
                                   : fs::path(destination);
    if (source != "-" && fs::equivalent(source, target, ec))
        throw py::value_error(target.string() + ": this is src; denoise_file never writes over its input");
    host::FileFormat known{};
    if (!job.format && !partOfBatch && target.has_extension() && !host::formatFromExtension(target, known))
        throw host::HostError(target.string(),
                              "unsupported output format (use an extension of " + host::formatNames() + ", or format=)");
    if (const auto refusal = job.format && target != "-" ? host::nameMisfitsFormat(target, *job.format) : std::nullopt)
        throw ArgumentError(*refusal);
    job.input = source;
    job.output = target;
    std::string warnings;
    const auto warn = [&warnings](const std::string& w) { warnings += "noctiva: " + w + "\n"; };
    job.onWarning = warn;
    host::JobReport report;
    {
        py::gil_scoped_release release;
        std::lock_guard lock(gRunMutex);
        const host::Module& loaded = cachedModule(module);
        settled(loaded, automatic, job);
        if (host::isNoctivaModule(loaded)) {
            // Settings that do nothing, once before the file, as the command warns about them.
            if (arguments.settings && !arguments.preset)
                for (const std::string& w : settings::givenTextWarnings(*arguments.settings, "--par1", !arguments.set.empty()))
                    warn("warning: " + w);
            if (!job.automatic)
                for (const std::string& w : settings::idleStepWarnings(job.par1)) warn("warning: " + w);
        }
        report = host::runJob(loaded, job);
    }
    if (!report.ok()) throw host::HostError(report.subject, report.reason);
    return {host::describeDone(report), warnings};
}

std::vector<std::pair<std::string, std::string>> planJobs(const std::vector<std::string>& inputs,
                                                          const std::string& output,
                                                          const std::optional<std::string>& format) {
    std::optional<host::FileFormat> known;  // a folder's outputs take its extension
    if (host::FileFormat f{}; format && host::formatFromName(*format, f)) known = f;
    const std::vector<host::BatchFile> files = host::planOutputs(inputs, output, known, false);
    host::checkOutputs(files, known, host::batchFiles(files, false));
    std::vector<std::pair<std::string, std::string>> jobs;
    for (const host::BatchFile& file : files) jobs.emplace_back(file.input.string(), file.output.string());
    return jobs;
}

py::array readImage(const std::string& path) {
    host::LoadedImage loaded;
    {
        py::gil_scoped_release release;
        loaded = host::loadImage(path);
    }
    const host::Image& image = loaded.image;
    py::array output(image.depth == 8 ? py::dtype::of<std::uint8_t>() : py::dtype::of<std::uint16_t>(),
                     std::vector<py::ssize_t>{image.height, image.width, image.channels});
    storeSamples(image, loaded.original16, false, output.mutable_data());
    return output;
}

void writeImage(const std::string& path, const py::object& object) {
    if (!py::isinstance<py::array>(object)) throw py::type_error("write_image takes a numpy array");
    const auto given = py::reinterpret_borrow<py::array>(object);
    const ArrayLayout layout = checkArray(given);
    host::FileFormat format{};
    if (!host::formatFromExtension(path, format))
        throw host::HostError(path, "unsupported output format (use an extension of " + host::formatNames() + ")");
    const py::array input = contiguous(given);
    py::gil_scoped_release release;
    host::LoadedImage source = loadedFromArray(layout, input.data());
    source.format = format;
    host::saveImage(path, source.image, format, &source);
}

}  // namespace

PYBIND11_MODULE(_noctiva, m) {
    m.doc() = "The Noctiva filter module run through the Noctiva host";
    m.attr("__version__") = NOCTIVA_VERSION;
    // The module's tile grid, which the Dask chunking follows.
    m.attr("TILE_SIZE") = steps::tiling::kTileSize;
    m.attr("TILE_MARGIN") = steps::tiling::kTileMargin;

    static py::exception<host::HostError> error(m, "Error", PyExc_RuntimeError);
    // A mistake in the arguments (unknown preset or parameter, a bad value): also a ValueError.
    static py::handle settingsError = PyErr_NewException(
        "noctiva.SettingsError", py::make_tuple(error, py::handle(PyExc_ValueError)).release().ptr(), nullptr);
    m.attr("SettingsError") = settingsError;
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const host::HostError& e) {
            error(e.what());
        } catch (const host::UsageError& e) {
            PyErr_SetString(settingsError.ptr(), e.what());
        } catch (const ArgumentError& e) {
            PyErr_SetString(settingsError.ptr(), e.what());
        }
    });

    m.def("denoise", &denoise, py::arg("array"), py::kw_only(), py::arg("preset") = py::none(),
          py::arg("settings") = py::none(), py::arg("set") = py::none(), py::arg("selection") = py::none(),
          py::arg("amount") = host::kMaxAmount, py::arg("auto") = false, py::arg("module"));
    m.def("denoise_file", &denoiseFile, py::arg("src"), py::arg("dst"), py::kw_only(),
          py::arg("preset") = py::none(), py::arg("settings") = py::none(), py::arg("set") = py::none(),
          py::arg("selection") = py::none(), py::arg("amount") = host::kMaxAmount, py::arg("auto") = false,
          py::arg("module"),
          py::arg("part_of_batch") = false,
          py::arg("quality") = py::none(), py::arg("strip") = false, py::arg("format") = py::none(),
          py::arg("compression") = py::none());
    // The checks the command makes of its settings options before any file, in its wording: for
    // a command line that mirrors the command's.
    m.def(
        "check_command_settings",
        [](const std::optional<std::string>& preset, const std::optional<std::string>& settings,
           const py::object& assignments, const py::object& selection) {
            const SettingsArguments a = settingsArguments(preset, settings, assignments, selection);
            host::settingsFromOptions(commandSettings(a));
            selectionOf(a);
        },
        py::arg("preset") = py::none(), py::arg("settings") = py::none(), py::arg("set") = py::none(),
        py::arg("selection") = py::none());
    py::list formats;
    for (std::string names = host::formatNames(); !names.empty();) {
        const std::size_t comma = names.find(", ");
        formats.append(names.substr(0, comma));
        names.erase(0, comma == std::string::npos ? names.size() : comma + 2);
    }
    m.attr("FORMATS") = formats;
    // What auto chooses for a whole image: the measured level and its settings as (name, value)
    // pairs, as `set` takes them (the Dask driver measures once, so every chunk runs the same).
    m.def(
        "auto_choice",
        [](const py::object& object) {
            const auto given = py::reinterpret_borrow<py::array>(object);
            const ArrayLayout layout = checkArray(given);
            const py::array input = contiguous(given);
            py::gil_scoped_release release;
            const host::LoadedImage loaded = loadedFromArray(layout, input.data());
            const host::AutoChoice choice = host::chooseAuto(host::measureNoise(loaded.image));
            std::vector<std::pair<std::string, std::string>> sets;
            for (const std::string& s : choice.sets) {
                const std::size_t equals = s.find('=');
                sets.emplace_back(s.substr(0, equals), s.substr(equals + 1));
            }
            return std::make_pair(choice.level, sets);
        },
        py::arg("array"));
    // Whether settings left out are chosen from the noise with this module (ours), as denoise does.
    m.def(
        "module_is_noctiva",
        [](const std::string& module) {
            py::gil_scoped_release release;
            std::lock_guard lock(gRunMutex);
            return host::isNoctivaModule(cachedModule(module));
        },
        py::arg("module"));
    m.def("plan_jobs", &planJobs, py::arg("inputs"), py::arg("output"), py::arg("format") = py::none());
    m.def("read_image", &readImage, py::arg("path"));
    m.def("write_image", &writeImage, py::arg("path"), py::arg("array"));
    m.def("parameters", [] {
        py::list rows;
        for (const cParameterInfo& p : shadowParameterTable())
            rows.append(py::dict(py::arg("number") = p.number, py::arg("name") = p.name,
                                 py::arg("default") = p.defaultValue, py::arg("description") = p.description));
        return rows;
    });
    m.def("presets", [] {
        py::dict table;
        for (const settings::Preset& p : settings::presets()) {
            py::dict changes;
            for (const settings::PresetChange& c : p.changes) changes[py::str(c.parameter)] = c.value;
            table[py::str(p.name)] = py::dict(py::arg("summary") = p.summary, py::arg("changes") = changes,
                                              py::arg("settings") = settings::presetSettingsText(p));
        }
        return table;
    });
}
