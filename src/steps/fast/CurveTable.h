// A step's tone curve over the sample range, taken once per setting and kept from tile to tile:
// the curve's values are worked out by the step's own function, so a lookup gives what a call would.
#pragma once

#include <cstdint>
#include <vector>

namespace steps {

struct cCurveTable {
    static constexpr int64_t kSize = 65536;  // arguments 0 .. 65535
    bool filled = false;
    int64_t strength = 0;
    double factor = 0;
    std::vector<int32_t> values;
};

}  // namespace steps
