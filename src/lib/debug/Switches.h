// The module's debug switches, all in one variable: NOCTIVA_DEBUG, a comma list of
//   reference            every tile through the general code on one thread (what the fast paths are
//                        tested against)
//   stage-times[=PATH]   each run's stage totals appended as one line to PATH (a regular file,
//                        created if missing, never through a link), or to standard error
//   log=LEVEL            the log's console level: debug, info, warning, error or off
// Unknown entries are ignored. Read afresh on each call, so a test may change it between runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/debug/Log.h"

namespace vek::debug {

struct Switches {
    bool reference = false;
    bool stageTimes = false;
    std::string stageTimesPath;  // empty: standard error
    std::optional<Level> log;
};

// The switches of a NOCTIVA_DEBUG text.
Switches parseSwitches(std::string_view text);
// The switches of the environment now.
Switches switches();

}  // namespace vek::debug
