// The PNG pixel data writer alone: row filters and banded libdeflate, by level and thread count,
// on a photo-like 8-bit RGB picture (a smooth field with noise) of 3000 x 2000.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "PngEncoder.h"

namespace {

constexpr int kWidth = 3000, kHeight = 2000;

// Built once, on the first call, and shared by every run: packed RGB rows of kWidth * 3 bytes with
// no padding, 18,000,000 bytes in all.
const std::vector<std::uint8_t>& picture() {
    static const std::vector<std::uint8_t> rows = [] {
        std::vector<std::uint8_t> p(std::size_t(kWidth) * kHeight * 3);
        // A fixed seed gives every level and thread count the same bytes, so their ratios compare.
        std::mt19937 random(3);
        std::normal_distribution<double> noise(0, 4);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c) {
                    // Each channel has its own horizontal period (300, 350 or 400 over 2π), so the
                    // three channels differ. At x = 0 the sine is 0 and the sample is 128 plus
                    // noise.
                    const double v = 128 + 90 * std::sin(x / (300.0 + 50 * c)) * std::cos(y / 410.0) + noise(random);
                    p[(std::size_t(y) * kWidth + x) * 3 + c] = std::uint8_t(std::clamp(v, 0.0, 255.0));
                }
        return p;
    }();
    return rows;
}

void PngData(benchmark::State& state) {
    const auto& rows = picture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Reset here so the ratio counts one encode, not the sum over all iterations.
        bytes = 0;
        noctiva::host::detail::PngDataWriter writer(std::size_t(kWidth) * 3, 3, int(state.range(0)),
                                                    unsigned(state.range(1)),
                                                    [&](const std::uint8_t*, std::size_t n) { bytes += n; });
        writer.addRows(rows.data(), kHeight);
        writer.finish();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(rows.size()));
    // Output bytes over input bytes from the last iteration, e.g. 6 MB out of 18 MB gives 0.33.
    state.counters["ratio"] = double(bytes) / double(rows.size());
}
// Five levels times two thread counts give ten cases; process CPU time also counts the worker
// threads.
BENCHMARK(PngData)->ArgsProduct({{1, 2, 3, 4, 9}, {1, 2}})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
