// Runs of the runtime library's rand() taken at once. The generator is process-wide and its order
// is part of the result (grain draws continue the runtime's sequence), so a run gives exactly the
// values that as many rand() calls would give and leaves the generator where those calls would
// leave it; only the lock per call is saved.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KERNEL {

// out[i] = the i-th next rand(), i < count.
void drawRand(int32_t* out, size_t count);

// out[i] = the i-th next rand() % 256 (rand() is never negative: its low byte).
void drawRandBytes(uint8_t* out, size_t count);

}  // namespace KERNEL
