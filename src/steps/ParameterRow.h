// A step's settings, each declared once as a row: its name, the field it fills, its default and what
// it does. The rows' order is the order the step registers its fields, and so their order in the
// settings text; the settings table, the command's listing and --set are read off the same rows.
// Kept free of the kernel so the settings library can read the rows without the steps' code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

template <class Fields>
struct cParameterRow {
    const char* name;  // the field's name; the settings table prefixes "stepN."
    int32_t Fields::*member;
    int32_t defaultValue;
    const char* description;
};

// A step's `mode`, which the step frame registers after the step's own fields.
struct cModeRow {
    int32_t defaultValue;  // what the module starts with
    const char* description;
};

// The fields a step's rows fill, set to the rows' defaults.
template <class Fields>
constexpr void applyDefaults(Fields& fields, std::span<const cParameterRow<Fields>> rows) {
    for (const auto& row : rows) fields.*row.member = row.defaultValue;
}
