// noctiva: runs the filter module over image files, lists its settings, describes a module file.
#include <CLI/CLI.hpp>
#include <iostream>

#include "Batch.h"
#include "Info.h"
#include "Measure.h"
#include "Options.h"
#include "Texts.h"
#include "Version.h"
#include "settings/Presets.h"
#include "settings/SettingsText.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/RunPaths.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#endif

using namespace noctiva::cli;
using namespace noctiva::settings;

#ifdef _WIN32
namespace {
// A module that crashes must fail the run with a message, never leave a dialog waiting for a click.
LONG WINAPI reportCrash(EXCEPTION_POINTERS* e) {
    std::fprintf(stderr, "noctiva: crashed with exception 0x%08lX\n",
                 static_cast<unsigned long>(e->ExceptionRecord->ExceptionCode));
    std::fflush(stderr);
    // Ends the process here with status 3, apart from main's own 1 and 2; the return below only
    // fills the filter's signature.
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // Turns off Windows' critical-error and fault dialog boxes before anything runs, so a failure
    // ends the process instead of waiting for a click.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(reportCrash);
#endif
    CLI::App app{"Runs the Noctiva filter module over images (" + factsOf("inputs") +
                 "; 8 or 16 bits; grey or RGB, with or without alpha)."};
    app.name("noctiva");
    CommandOptions options;
    // The returned subcommand is tested below with *info to learn whether "info" was given.
    CLI::App* info = defineOptions(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError&) {
        std::cerr << "noctiva: " << oneLine(unknownArguments(app.remaining(true), app)) << "\n";
        return 1;
    } catch (const CLI::ParseError& e) {
        std::cerr << "noctiva: " << oneLine(e.what()) << "\n";
        return 1;
    }
    try {
        // Checked in this order, so the first request given wins and the rest are ignored:
        // version, parameters, presets, info, measure, else the batch.
        if (options.version) {
            printVersion(std::cout, modulePathFrom(options.module));
            return 0;
        }
        if (options.listParameters) {
            listParameters(std::cout);
            return 0;
        }
        if (options.listPresets) {
            listPresets(std::cout);
            return 0;
        }
        if (*info) return printModuleInfo(modulePathFrom(options.infoModule), std::cout);
        if (*app.get_subcommand("measure")) return printNoiseMeasurements(options.measureFiles, options.maxPixels, std::cout);
        return runJobs(options, std::cout, std::cerr);
    } catch (const noctiva::host::PathConflict& e) {
        std::cerr << "noctiva: " << oneLine(e.what()) << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "noctiva: "
                  << oneLine(noctiva::host::isMemoryShortage(e) ? noctiva::host::notEnoughMemory("the run", 0) : e.what())
                  << "\n";
    }
    return 1;
}
