// The module run on one crop through our host's job, as every front end runs it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "Region.h"
#include "noctiva/host/Image.h"

namespace noctiva::gegl {

// The filter module: $NOCTIVA_MODULE when set, else the installed tree's, found relative to this
// operation's own file.
std::filesystem::path modulePath();

// Filters `filter` (in the crop's coordinates) of `crop` in place with the settings text `par1`;
// `progress` gets 0..1. The module is loaded at the first run and kept; runs take turns, since the
// module keeps state of its own per process. Throws std::runtime_error with the reason.
void runOnCrop(noctiva::host::Image& crop, const Rect& filter, const std::string& par1,
               const std::function<void(double done)>& progress);

}  // namespace noctiva::gegl
