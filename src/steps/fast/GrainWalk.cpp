#include "steps/fast/GrainWalk.h"

namespace steps::fast {

uint8_t* grainScratch(size_t bytes) {
    thread_local std::vector<uint8_t> scratch;
    if (scratch.size() < bytes) scratch.resize(bytes);
    return scratch.data();
}

void awaitDrawn(const std::atomic<int32_t>& drawn, int32_t band) {
    // wait() spins briefly before it sleeps; a band is drawn in tens of microseconds.
    for (int32_t seen = drawn.load(std::memory_order_acquire); seen <= band; seen = drawn.load(std::memory_order_acquire))
        drawn.wait(seen, std::memory_order_acquire);
}

}  // namespace steps::fast
