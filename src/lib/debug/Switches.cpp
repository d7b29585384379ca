/*
 * Turns the NOCTIVA_DEBUG text into a Switches value: each comma-separated item is split at its
 * first '=' into a name and a value, and switches() parses the variable afresh on each call, or
 * gives the defaults when it is unset.
 */
#include "lib/debug/Switches.h"

#include <cstdlib>

namespace vek::debug {

Switches parseSwitches(std::string_view text) {
    Switches s;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const size_t equals = item.find('=');
        const std::string_view name = item.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1);
        // Only the bare name counts: "reference=1" is ignored.
        if (name == "reference" && equals == std::string_view::npos) {
            s.reference = true;
        } else if (name == "stage-times") {
            s.stageTimes = true;
            s.stageTimesPath = value;
        } else if (name == "log") {
            // A value that no levelName matches leaves log as it was; a later log entry overrides
            // an earlier one.
            for (Level l : {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Off})
                if (value == levelName(l)) s.log = l;
        }
    }
    return s;
}

Switches switches() {
    const char* text = std::getenv("NOCTIVA_DEBUG");
    return text != nullptr ? parseSwitches(text) : Switches{};
}

}  // namespace vek::debug
