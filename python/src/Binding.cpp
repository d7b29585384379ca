// _noctiva: the module run through our host from Python, with the command's settings composition
// and file layer, so an array or a file gets exactly the command's result.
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

#include "Batch.h"
#include "Options.h"
#include "settings/Presets.h"
#include "settings/SettingsText.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/ModuleInfo.h"
#include "noctiva/host/Session.h"
#include "noctiva/host/WindowedRun.h"
#include "settings/ParameterTable.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

using namespace noctiva;

// A file the command reported as failed: its one-line message, as the command printed it.
struct CommandFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The module keeps its per-run state in globals, so one process runs it once at a time. The
// cache of loaded modules is guarded by the same lock.
std::mutex gRunMutex;

const host::Module& cachedModule(const std::string& path) {
    static std::map<std::string, std::unique_ptr<host::Module>> modules;
    auto& slot = modules[path];
    if (!slot) slot = std::make_unique<host::Module>(cli::loadModule(path));
    return *slot;
}

// "NAME=VALUE" from a name and an int or a text (a text reaches the command's own checks).
std::string assignmentText(const py::handle& name, const py::handle& value) {
    if (!py::isinstance<py::str>(name) || py::isinstance<py::bool_>(value) ||
        !(py::isinstance<py::int_>(value) || py::isinstance<py::str>(value)))
        throw py::type_error("set: names are str and values int, e.g. {\"step2.mode\": 102}");
    return py::str(name).cast<std::string>() + "=" + py::str(value).cast<std::string>();
}

// The arguments every call shares, as the command's options: `assignments` a dict or a sequence
// of (name, value) pairs, applied in order; `selection` (x, y, width, height) or "X,Y,W,H".
cli::CommandOptions commandOptions(const std::optional<std::string>& preset, const std::optional<std::string>& settings,
                                   const py::object& assignments, const py::object& selection,
                                   const std::string& module) {
    cli::CommandOptions o;
    o.preset = preset;
    o.par1 = settings;
    o.module = module;
    if (py::isinstance<py::dict>(assignments)) {
        for (const auto& [name, value] : py::reinterpret_borrow<py::dict>(assignments))
            o.sets.push_back(assignmentText(name, value));
    } else if (!assignments.is_none()) {
        for (const py::handle& pair : assignments) {
            const auto items = py::reinterpret_borrow<py::sequence>(pair);
            if (!py::isinstance<py::sequence>(pair) || py::isinstance<py::str>(pair) || items.size() != 2)
                throw py::type_error("set: a dict, or a sequence of (name, value) pairs");
            o.sets.push_back(assignmentText(items[0], items[1]));
        }
    }
    if (py::isinstance<py::str>(selection)) {
        o.selection = selection.cast<std::string>();
    } else if (!selection.is_none()) {
        std::vector<int> s;
        try {
            s = selection.cast<std::vector<int>>();
        } catch (const py::cast_error&) {
            throw py::type_error("selection is (x, y, width, height) of integers, or \"X,Y,W,H\"");
        }
        if (s.size() != 4) throw py::value_error("selection is (x, y, width, height)");
        o.selection = std::to_string(s[0]) + "," + std::to_string(s[1]) + "," + std::to_string(s[2]) + "," +
                      std::to_string(s[3]);
    }
    o.noProgress = true;
    return o;
}

// The checks the command makes before it reads any file; returns the settings text.
std::optional<std::string> checkSettings(const cli::CommandOptions& o, host::RunOptions* run = nullptr) {
    std::optional<std::string> par1 = cli::settingsFromOptions(o);
    std::optional<host::Selection> selection;
    if (o.selection) selection = cli::parseRectangle(*o.selection, "selection");
    if (run) {
        run->par1 = par1;
        run->selection = selection;
    }
    return par1;
}

std::string text(const py::handle& object) { return py::str(object).cast<std::string>(); }

struct ArrayLayout {
    int height = 0, width = 0, channels = 0, depth = 0;
};

// Only what the command reads from files: (H, W, 3|4), uint8 or native uint16, C order.
ArrayLayout checkArray(const py::array& a) {
    const py::dtype dtype = a.dtype();
    const bool native = dtype.attr("isnative").cast<bool>();
    if (dtype.kind() != 'u' || (dtype.itemsize() != 1 && dtype.itemsize() != 2) || !native)
        throw py::type_error("array dtype must be uint8 or uint16 (native byte order), not " +
                             text(dtype));
    if (a.ndim() != 3 || (a.shape(2) != 3 && a.shape(2) != 4))
        throw py::value_error("array shape must be (height, width, 3) or (height, width, 4), not " +
                              text(a.attr("shape")));
    if (a.shape(0) == 0 || a.shape(1) == 0) throw py::value_error("array is empty");
    if (a.shape(0) > host::kMaxFileExtent || a.shape(1) > host::kMaxFileExtent)
        throw py::value_error("array of " + std::to_string(a.shape(1)) + " x " + std::to_string(a.shape(0)) +
                              " pixels is larger than " + std::to_string(host::kMaxFileExtent) + " in a dimension");
    if (!(a.flags() & py::array::c_style))
        throw py::value_error("array is not C-contiguous (numpy.ascontiguousarray makes a copy that is)");
    return {int(a.shape(0)), int(a.shape(1)), int(a.shape(2)), dtype.itemsize() == 1 ? 8 : 16};
}

// 16-bit samples go to the host scale as the command maps a 16-bit file; `original` keeps them so
// a sample the filter left alone comes back with its exact value.
host::Image imageFromSamples(const ArrayLayout& l, const void* data, std::vector<std::uint16_t>& original) {
    host::Image image(l.width, l.height, l.channels, l.depth);
    if (l.depth == 8) {
        std::memcpy(image.samples8.data(), data, image.samples8.size());
    } else {
        // Copied bytewise: a numpy array need not be aligned for uint16.
        original.resize(image.samples16.size());
        std::memcpy(original.data(), data, original.size() * sizeof(std::uint16_t));
        std::transform(original.begin(), original.end(), image.samples16.begin(), host::hostFromFile16);
    }
    return image;
}

void samplesFromImage(const host::Image& image, const std::vector<std::uint16_t>& original, void* data) {
    if (image.depth == 8) {
        std::memcpy(data, image.samples8.data(), image.samples8.size());
    } else {
        const std::vector<std::uint16_t> file = host::fileSamples16(image, original);
        std::memcpy(data, file.data(), file.size() * sizeof(std::uint16_t));
    }
}

py::array newArray(const host::Image& image, const py::dtype& dtype) {
    return py::array(dtype, std::vector<py::ssize_t>{image.height, image.width, image.channels});
}

py::array denoise(const py::object& object, const std::optional<std::string>& preset,
                  const std::optional<std::string>& settings, const py::object& assignments, const py::object& selection,
                  const std::string& module) {
    if (!py::isinstance<py::array>(object))
        throw py::type_error("denoise takes a numpy array, not " +
                             text(object.get_type().attr("__name__")));
    const auto input = py::reinterpret_borrow<py::array>(object);
    const ArrayLayout layout = checkArray(input);
    const cli::CommandOptions o = commandOptions(preset, settings, assignments, selection, module);
    host::RunOptions run;
    checkSettings(o, &run);

    py::array output(input.dtype(), std::vector<py::ssize_t>{layout.height, layout.width, layout.channels});
    const void* in = input.data();
    void* out = output.mutable_data();
    py::gil_scoped_release release;
    std::lock_guard lock(gRunMutex);
    const host::Module& loaded = cachedModule(o.module);
    std::vector<std::uint16_t> original;
    host::Image image = imageFromSamples(layout, in, original);
    const std::string subject = "array";
    if (run.selection) cli::checkInside(*run.selection, image, subject, "selection");
    if (const host::ModuleInfo* info = loaded.info())
        if (auto refusal = host::checkImageSupported(*info, host::hostImageMode(image), image.depth))
            throw host::HostError(subject, refusal->what());
    const host::RunResult result = host::runWindowed(loaded, image, run);
    if (!result.ok()) throw host::HostError(subject, result.message());
    samplesFromImage(image, original, out);
    return output;
}

// One file exactly as `noctiva SRC -o DST ...` runs it. Returns the command's result line and any
// warning it printed; a failure raises with the command's message.
std::pair<std::string, std::string> denoiseFile(const std::string& source, const std::string& destination,
                                                const std::optional<std::string>& preset,
                                                const std::optional<std::string>& settings,
                                                const py::object& assignments, const py::object& selection,
                                                const std::string& module, bool partOfBatch) {
    cli::CommandOptions o = commandOptions(preset, settings, assignments, selection, module);
    o.inputs = {source};
    o.output = destination;
    o.partOfBatch = partOfBatch;
    std::ostringstream out, err;
    int status = 0;
    {
        py::gil_scoped_release release;
        std::lock_guard lock(gRunMutex);
        cachedModule(o.module);  // keeps the library loaded between calls
        status = cli::runJobs(o, out, err);
    }
    const auto firstLine = [](std::string text) {
        if (text.starts_with("noctiva: ")) text.erase(0, 9);
        return text.substr(0, text.find('\n'));
    };
    if (status != 0) throw CommandFailure(firstLine(err.str()));
    return {firstLine(out.str()), err.str()};
}

std::vector<std::pair<std::string, std::string>> planJobs(const std::vector<std::string>& inputs,
                                                          const std::string& output) {
    cli::CommandOptions o;
    o.inputs = inputs;
    o.output = output;
    std::vector<std::pair<std::string, std::string>> jobs;
    for (const cli::Job& job : cli::planJobs(o)) jobs.emplace_back(job.input.string(), job.output.string());
    return jobs;
}

py::array readImage(const std::string& path) {
    host::LoadedImage loaded;
    {
        py::gil_scoped_release release;
        loaded = host::loadImage(path);
    }
    const host::Image& image = loaded.image;
    py::array output = newArray(image, image.depth == 8 ? py::dtype::of<std::uint8_t>() : py::dtype::of<std::uint16_t>());
    samplesFromImage(image, loaded.original16, output.mutable_data());
    return output;
}

void writeImage(const std::string& path, const py::object& object) {
    if (!py::isinstance<py::array>(object)) throw py::type_error("write_image takes a numpy array");
    const auto input = py::reinterpret_borrow<py::array>(object);
    const ArrayLayout layout = checkArray(input);
    host::FileFormat format{};
    if (!host::formatFromExtension(path, format))
        throw host::HostError(path, "unsupported output format (use an extension of " + host::formatNames() + ")");
    py::gil_scoped_release release;
    host::LoadedImage source;
    source.image = imageFromSamples(layout, input.data(), source.original16);
    source.format = format;
    host::saveImage(path, source.image, format, &source);
}

}  // namespace

PYBIND11_MODULE(_noctiva, m) {
    m.doc() = "The Noctiva filter module run through the Noctiva host";
    m.attr("__version__") = NOCTIVA_VERSION;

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
        } catch (const CommandFailure& e) {
            error(e.what());
        } catch (const cli::UsageError& e) {
            PyErr_SetString(settingsError.ptr(), e.what());
        }
    });

    m.def("denoise", &denoise, py::arg("array"), py::kw_only(), py::arg("preset") = py::none(),
          py::arg("settings") = py::none(), py::arg("set") = py::none(), py::arg("selection") = py::none(),
          py::arg("module"));
    m.def("denoise_file", &denoiseFile, py::arg("src"), py::arg("dst"), py::kw_only(),
          py::arg("preset") = py::none(), py::arg("settings") = py::none(), py::arg("set") = py::none(),
          py::arg("selection") = py::none(), py::arg("module"), py::arg("part_of_batch") = false);
    m.def(
        "check_settings",
        [](const std::optional<std::string>& preset, const std::optional<std::string>& settings,
           const py::object& assignments, const py::object& selection) {
            return checkSettings(commandOptions(preset, settings, assignments, selection, ""));
        },
        py::arg("preset") = py::none(), py::arg("settings") = py::none(), py::arg("set") = py::none(),
        py::arg("selection") = py::none());
    m.def("plan_jobs", &planJobs, py::arg("inputs"), py::arg("output"));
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
