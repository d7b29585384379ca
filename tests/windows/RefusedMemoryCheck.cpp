// Host memory refused to the Windows module, run under Wine: every run where one buffer allocation,
// handle allocation or buffer lock fails must end with -108 (out of memory), give every handle and
// buffer back and leave the image as it was. Every such point a clean run reaches is tried, on a
// small 16-bit RGBA image and on each image file given.
// Usage: refused-memory-check MODULE IMAGE.pam...
#include <cstdio>
#include <exception>
#include <random>
#include <string>

#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Module.h"
#include "noctiva/host/Session.h"
#include "../support/RefusedMemory.h"

using namespace noctiva::host;

namespace {

// Several tiles (200 pixels and a 50-pixel margin), 16 bits with alpha.
Image patternImage() {
    Image image(260, 230, 4, 16);
    std::mt19937 random(7);
    for (auto& s : image.samples16) s = std::uint16_t(random() % 32769u);
    return image;
}

int failures = 0;
int runs = 0;

// The clean run's points of each kind, then one run failing at each.
void sweep(const Module& module, const std::string& name, const Image& original) {
    const testsupport::MemoryPoints points = testsupport::refuseMemoryEverywhere(module, original, {}, [&](const std::string& broken) {
        std::printf("FAIL %s: %s\n", name.c_str(), broken.c_str());
        ++failures;
    });
    std::printf("%s: %ld buffer allocations, %ld handle allocations, %ld buffer locks\n", name.c_str(),
                points.bufferAllocations, points.handleAllocations, points.bufferLocks);
    runs += int(points.failingRuns);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: refused-memory-check MODULE [IMAGE.pam...]\n");
        return 2;
    }
    try {
        const Module module = Module::load(argv[1]);
        sweep(module, "260x230 RGBA16 pattern", patternImage());
        for (int i = 2; i < argc; ++i) sweep(module, argv[i], loadImage(argv[i]).image);
    } catch (const std::exception& e) {
        std::printf("FAIL %s\n", e.what());
        return 1;
    }
    std::printf("%d runs with refused memory, %d failures\n", runs, failures);
    return failures == 0 ? 0 : 1;
}
