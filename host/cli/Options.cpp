/*
 * Declares the command line with CLI11 and turns the parsed options into what a run needs.
 * defineOptions binds every option to a field of CommandOptions and adds value checks, mutual
 * exclusions and a compact help format. The remaining functions read the filled structure after
 * parsing: the module path, the compare layout, the metadata choice, whether noise picks the
 * settings and the settings text. Because the bindings point into `o`, the structure must outlive
 * parsing.
 */
#include "Options.h"

#include <algorithm>
#include <climits>
#include <limits>

#include "Texts.h"
#include "settings/Presets.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Module.h"
#include "noctiva/host/SettingsOptions.h"

#ifndef NOCTIVA_INSTALLED_MODULE_FOLDER
// Empty when the build names no installed folder; it is passed on as is to
// host::defaultModulePath.
#define NOCTIVA_INSTALLED_MODULE_FOLDER ""
#endif

namespace noctiva::cli {

using namespace noctiva::settings;

namespace {

#ifdef _WIN32
constexpr const char* kModuleFile = "Noctiva.8bf";
constexpr const char* kModuleDefault = "(default: Noctiva.8bf beside this program)";
#else
constexpr const char* kModuleFile = "Noctiva.so";
constexpr const char* kModuleDefault = "(default: Noctiva.so beside this program, else in ../lib/noctiva/)";
#endif

// --subsampling's names and the luma sampling factors they stand for (chroma is 1 x 1).
struct SamplingName {
    const char* name;
    std::array<int, 2> luma;
};
// 422 halves the chroma horizontally (luma 2 x 1), 420 in both directions (2 x 2).
constexpr SamplingName kSamplingNames[] = {{"444", {1, 1}}, {"422", {2, 1}}, {"420", {2, 2}}};

// One line per option: its name, the form of its value, its description. The exclusions are
// stated in the descriptions instead of pushing them onto a line of their own.
class HelpFormatter : public CLI::Formatter {
public:
    // Help shows an option's option_text when set, nothing for flags (type size 0), else its type
    // name, giving lines such as "-o,--output OUT".
    std::string make_option_opts(const CLI::Option* option) const override {
        if (!option->get_option_text().empty()) return " " + option->get_option_text();
        if (option->get_type_size() == 0) return "";
        return option->get_type_name().empty() ? "" : " " + option->get_type_name();
    }
};

// One of `choices`, refused as "\"x\" is not one of fast, default, small (did you mean ...?)".
CLI::Validator oneOf(std::vector<std::string> choices) {
    // CLI11 takes an empty string as accepted; otherwise the message names the value, lists all
    // choices and adds didYouMean's suggestion.
    return CLI::Validator(
        [choices](std::string& text) {
            if (std::find(choices.begin(), choices.end(), text) != choices.end()) return std::string();
            std::string list;
            // Joins the choices with ", ", e.g. "fast, default, small".
            for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c;
            return quotedValue(text) + " is not one of " + list + didYouMean(text, choices);
        },
        "", "oneOf");
}

}  // namespace

CLI::App* defineOptions(CLI::App& app, CommandOptions& o) {
    app.formatter(std::make_shared<HelpFormatter>());
    // Descriptions start at column 26 of each help line.
    app.get_formatter()->column_width(26);
    app.add_option("inputs", o.inputs,
                   "input images (" + factsOf("inputs") +
                       "; 8 or 16 bits; RGB, grey, with or without alpha); - reads standard input");
    app.add_option("-o,--output", o.output,
                   "output image (" + host::formatNames() +
                       "; no extension: the input's format), a folder for several inputs, or - for standard output")
        ->option_text("OUT");
    app.add_option("--format", o.format,
                   "output format, over a missing or unknown extension (another format's is refused): " + factsOf("--format"))
        ->option_text("NAME");
    app.add_flag("--in-place", o.inPlace, "overwrite each input with its result (instead of -o)");
    app.add_option("--quality", o.quality, "JPEG output quality, " + factsOf("--quality"))
        ->check(wholeNumber(host::kMinJpegQuality, host::kMaxJpegQuality))
        ->option_text("Q");
    app.add_flag("--progressive", o.progressive, "write progressive JPEG (a progressive JPEG input is anyway)");
    std::vector<std::string> samplings;
    for (const SamplingName& s : kSamplingNames) samplings.emplace_back(s.name);
    // The name is matched against the same table oneOf checks, so only a listed name sets
    // jpegSampling; without --subsampling it stays unset.
    app.add_option_function<std::string>(
           "--subsampling",
           [&o](const std::string& name) {
               for (const SamplingName& s : kSamplingNames)
                   if (name == s.name) o.jpegSampling = s.luma;
           },
           "JPEG chroma subsampling: 444, 422 or 420 (default: a JPEG input's own, else 444)")
        ->check(oneOf(samplings))
        ->option_text("MODE");
    app.add_option("--compression", o.compression, factsOf("--compression"))
        ->check(oneOf({"fast", "default", "small"}))
        ->option_text("MODE");
    // The pointer is kept so --keep can exclude --strip.
    auto* strip = app.add_flag("--strip", o.strip,
                               "write only what the picture needs to look right: ICC profile, orientation, resolution "
                               "(as --keep icc)");
    app.add_option("--keep", o.keep,
                   "metadata to write, a comma list of " + host::metadataChoiceNames() +
                       " (default all; none: no metadata at all); not with --strip")
        ->option_text("LIST")
        ->excludes(strip);
    app.add_option("--max-pixels", o.maxPixels, "refuse inputs of more pixels than this (" + factsOf("--max-pixels") + ")")
        ->check(wholeNumber(1, std::numeric_limits<std::uint64_t>::max()))
        ->option_text("N");
    // Capped at 1024; 0 is left to the default in CommandOptions and cannot be given here.
    app.add_option("--jobs", o.jobs, "files of a batch processed at once (default: one per core; 1: one by one)")
        ->check(wholeNumber(1, 1024))
        ->option_text("N");
    app.add_option("--module", o.module,
                   std::string("filter module ") + kModuleDefault)
        ->option_text("PATH");
    app.add_option("--selection", o.selection, "filter only the rectangle X,Y,W,H, as the picture is shown (default: the whole image)")
        ->option_text("X,Y,W,H");
    app.add_option("--amount", o.amount,
                   "how much of the filter's result to keep, in percent: 0 the input, 100 the result (default); "
                   "blended per sample inside the selection")
        ->check(wholeNumber(host::kMinAmount, host::kMaxAmount))
        ->option_text("P");

    auto* preset = app.add_option("--preset", o.preset,
                                  "start from a named preset (see --list-presets); --preset default runs the module's own "
                                  "settings instead of --auto; not with --par1 or --par1-file");
    preset->option_text("NAME");
    auto* par1 = app.add_option("--par1", o.par1, "start from this settings text, passed as 'par1'");
    par1->option_text("TEXT");
    auto* par1File = app.add_option("--par1-file", o.par1File, "start from the settings text in this file");
    par1File->option_text("FILE");
    // --preset, --par1 and --par1-file each exclude the others, so a run has at most one starting
    // text.
    par1->excludes(par1File);
    preset->excludes(par1)->excludes(par1File);
    // --auto excludes the three starting texts but not --set or --dres, which may go on top of it.
    app.add_flag("--auto", o.automatic,
                 "choose the settings from each image's measured noise (printed with the result as --set "
                 "options); what runs without --preset, --par1, --par1-file, --set and --dres; --set goes on top; not with "
                 "--preset, --par1 or --par1-file; a streamed file over 256 MB of samples is read twice")
        ->excludes(preset)
        ->excludes(par1)
        ->excludes(par1File);
    // With extra arguments refused, each --set takes exactly one NAME=VALUE, so several need the
    // option repeated.
    app.add_option("--set", o.sets,
                   "set one parameter, NAME=VALUE (e.g. step2.mode=102), after the preset or text; repeatable")
        ->allow_extra_args(false)
        ->option_text("NAME=VALUE");
    app.add_option("--save-par1", o.savePar1, "write the settings text the module returns to this file")
        ->option_text("FILE");
    // Limited to the int32 range so the value fits the std::int32_t field.
    app.add_option("--dres", o.dRes, "integer passed as 'dRes' (3 asks for the create-layer message)")
        ->check(wholeNumber(INT32_MIN, INT32_MAX))
        ->option_text("N");

    app.add_option("--compare", o.compare, "also write a before/after PNG picture to this file")
        ->option_text("FILE");
    app.add_option("--compare-crop", o.compareCrop, "show only the rectangle X,Y,W,H (as the picture is shown) in the compare picture")
        ->option_text("X,Y,W,H");
    app.add_option("--compare-layout", o.compareLayout,
                   "compare picture layout: side (two images side by side) or split (one image, left before, right after)")
        ->check(oneOf({"side", "split"}))
        ->option_text("MODE");

    auto* quiet = app.add_flag("-q,--quiet", o.quiet, "print only errors (no progress bar)");
    auto* progress = app.add_flag("--progress", o.progress, "show the progress bar even when stderr is no terminal; not with --quiet");
    auto* noProgress = app.add_flag("--no-progress", o.noProgress, "never show the progress bar");
    // --progress excludes both others; --quiet and --no-progress may be given together.
    progress->excludes(noProgress)->excludes(quiet);
    app.add_flag("--list-parameters", o.listParameters, "print the table of the 58 parameters and exit");
    app.add_flag("--list-presets", o.listPresets, "print the presets and what they change, and exit");
    app.add_flag("--version", o.version, "print the version, the libraries it was built with and the module, and exit");

    // Returned so the caller can check whether `info` was given after parsing.
    CLI::App* info = app.add_subcommand("info", "print what a module file declares (PIPL and AETE) and exit");
    info->add_option("module", o.infoModule,
                     std::string("module file ") + kModuleDefault);
    CLI::App* measure = app.add_subcommand("measure", "print the noise of each image, per brightness band, and exit");
    // `measure` without files is refused by CLI11 during parsing.
    measure->add_option("files", o.measureFiles, "images to measure")->required();
    return info;
}

std::filesystem::path modulePathFrom(const std::string& given) {
    // A non-empty path is taken as given, without checking that it exists.
    if (!given.empty()) return given;
    return host::defaultModulePath(host::runningProgramFolder(), NOCTIVA_INSTALLED_MODULE_FOLDER, kModuleFile);
}

CompareLayout parseCompareLayout(const std::string& text) {
    if (text == "side") return CompareLayout::SideBySide;
    if (text == "split") return CompareLayout::Split;
    // Any other word throws UsageError, which is reported before any file is processed.
    throw UsageError("--compare-layout " + quotedValue(text) + " is neither side nor split");
}

host::MetadataChoice metadataChoice(const CommandOptions& o) {
    // --strip wins and --keep is not read; CLI11 refuses the two together anyway.
    if (o.strip) return host::MetadataChoice::appearance();
    host::MetadataChoice choice;
    std::string unknown;
    // Without --keep the choice stays default-constructed; with it, the first unknown word is put
    // in the error.
    if (o.keep && !host::metadataChoiceFromNames(*o.keep, choice, unknown))
        throw UsageError("--keep: unknown metadata \"" + unknown + "\" (valid: " + host::metadataChoiceNames() + ")");
    return choice;
}

bool settingsChosenByNoise(const CommandOptions& o) {
    // No settings options at all gives true, --auto with --set gives true, and --dres 3 alone
    // gives false, so the module's own defaults run.
    return o.automatic || (!o.preset && !o.par1 && !o.par1File && o.sets.empty() && !o.dRes);
}

std::optional<std::string> settingsFromOptions(const CommandOptions& o, std::vector<std::string>* warnings) {
    // Only the preset, the two settings texts and the --set list are passed; --dres and --auto
    // play no part here.
    return host::settingsFromOptions({o.preset, o.par1, o.par1File, o.sets}, warnings);
}

}  // namespace noctiva::cli
