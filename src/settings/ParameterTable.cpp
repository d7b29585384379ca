/*
 * Builds the parameter list once from the four steps' row arrays, numbering entries by position,
 * and looks parameters up by readable or text name. Step 4's rows come first and step 1's mode
 * last, so the numbering follows the settings text. The readable names live in a deque beside the
 * entries, and each entry's name points into it.
 */
#include "settings/ParameterTable.h"

#include <array>
#include <charconv>
#include <string>
#include <deque>
#include <vector>

#include "steps/Step1Parameters.h"
#include "steps/Step2Parameters.h"
#include "steps/Step3Parameters.h"
#include "steps/Step4Parameters.h"

namespace {

// Each step adds one mode entry after its rows, hence the four.
static_assert(kStep4Rows.size() + kStep3Rows.size() + kStep2Rows.size() + kStep1Rows.size() + 4 ==
                  kShadowParameterCount,
              "the settings text carries every step's rows and its mode");

struct cTable {
    std::deque<std::string> names;  // backs the entries' names; a deque never moves them
    std::vector<cParameterInfo> entries;

    cTable() {
        entries.reserve(kShadowParameterCount);
        // Text order: the walk goes from the last step upstream, each step's own fields first, then its mode.
        addStep("step4", kStep4Rows, kStep4Mode);
        addStep("step3", kStep3Rows, kStep3Mode);
        addStep("step2", kStep2Rows, kStep2Mode);
        addStep("step1", kStep1Rows, kStep1Mode);
    }

    template <class Fields, size_t N>
    void addStep(const char* step, const std::array<cParameterRow<Fields>, N>& rows, const cModeRow& mode) {
        for (const auto& row : rows) add(step, row.name, row.defaultValue, row.description);
        add(step, "mode", mode.defaultValue, mode.description);
    }

    void add(const char* step, const char* field, int32_t defaultValue, const char* description) {
        names.push_back(std::string(step) + "." + field);
        // The number is the index the entry is about to get, so numbers run from 0 without gaps
        // and step 4's first row is Parameter0.
        entries.push_back({int32_t(entries.size()), names.back().c_str(), defaultValue, description});
    }
};

const std::vector<cParameterInfo>& table() {
    // Built on first use; every later call returns the same vector, so pointers into it stay
    // valid.
    static const cTable kTable;
    return kTable.entries;
}

}  // namespace

std::span<const cParameterInfo> shadowParameterTable() { return table(); }

const cParameterInfo* findShadowParameter(std::string_view name) {
    const auto& entries = table();
    for (const auto& entry : entries)
        if (name == entry.name) return &entry;
    constexpr std::string_view prefix = "Parameter";
    // Readable names are tried first. Then "Parameter50" gives 50, while "Parameter58",
    // "Parameter-1" and "Parameter5x" fail the range or end checks.
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
        int32_t number = -1;
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size();
        auto [end, error] = std::from_chars(first, last, number);
        if (error == std::errc() && end == last && number >= 0 && size_t(number) < entries.size())
            return &entries[size_t(number)];
    }
    return nullptr;
}
