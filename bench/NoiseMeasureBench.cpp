// The noise measurement of a whole 24 MP picture (6000 x 4000 RGB, 8 and 16 bits): to set against
// a default run of the same size (noctiva_bench_run), which it must stay under a tenth of.
#include <benchmark/benchmark.h>

#include "noctiva/host/NoiseMeasure.h"
#include "support/NoisyImage.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

const noctiva::host::Image& picture(int depth) {
    static const noctiva::host::Image eight =
        testsupport::noisyImage(kWidth, kHeight, 8, testsupport::texturedSceneOf(kWidth, kHeight), 5.0);
    static const noctiva::host::Image sixteen =
        testsupport::noisyImage(kWidth, kHeight, 16, testsupport::texturedSceneOf(kWidth, kHeight), 5.0);
    return depth == 16 ? sixteen : eight;
}

void MeasureNoise24MP(benchmark::State& state) {
    const auto& image = picture(int(state.range(0)));
    double luma = 0;
    for (auto _ : state) luma = noctiva::host::measureNoise(image).luma;
    state.counters["luma"] = luma;
}
BENCHMARK(MeasureNoise24MP)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
