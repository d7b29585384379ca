// `noctiva measure FILE...`: the noise each image carries, per brightness band (NoiseMeasure.h).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "noctiva/host/NoiseMeasure.h"

namespace noctiva::cli {

void describeNoise(const host::NoiseMeasurement& m, std::ostream& out);

// Reads each file (up to `maxPixels`) and prints its measurement. Throws host::HostError on the
// first file that cannot be read.
int printNoiseMeasurements(const std::vector<std::string>& files, std::uint64_t maxPixels, std::ostream& out);

}  // namespace noctiva::cli
