// The filter's settings: the descriptor the host keeps for scripting and playback ('par1' as text,
// 'dRes' for the report), and the settings text with its signature. They know the filter's action,
// not the filter: the filter (Filter.cpp, the tiling) calls them when a run is prepared and finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "hostapi/HostInterface.h"

class cFilterAction;

namespace plugin {

// The four bytes "vek " as a multi-character constant (first character in the top byte).
constexpr uint32_t kSettingsSignature = pi::fourCC("vek ");
// Size of the text buffer written back at Finish.
constexpr std::size_t kParameterTextCapacity = 10096;

// The action the settings go to, made when first asked for (null: none).
using ActionSource = std::function<cFilterAction*()>;

// Reads the host's descriptor: a 'par1' text goes to the action, and a 'dRes' gives the dialog flag
// returned (none without one). A text lost to memory throws std::bad_alloc.
std::optional<uint8_t> readDescriptor(const ActionSource& action, uint32_t signature);
// Records the action's settings text under 'par1'; one that cannot be recorded sets memFullErr.
void writeDescriptor(const ActionSource& action, uint32_t signature);
// Applies a zero-terminated text; ignored unless it starts with the signature.
void setParameterText(const ActionSource& action, char* text, uint32_t signature);
// Writes the parameter text (signature first) into a buffer of `capacity` bytes.
void getParameterText(const ActionSource& action, char* buffer, std::size_t capacity, uint32_t signature);

}  // namespace plugin
