// Hot kernels on one padded tile: 300 x 300 working pixels, processing rectangle 200 x 200 plus the
// step border.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "kernel/PixelBlock.h"
#include "kernel/RandomBatch.h"
#include "kernel/WorkerPool.h"
#include "kernel/ops/FastPath.h"
#include "steps/Step1.h"
#include "steps/Step2.h"
#include "steps/Step3.h"
#include "steps/Step4.h"
#include "support/MallocHost.h"

using namespace KERNEL;

namespace {

struct Tile {
    std::vector<int32_t> mem;
    std::unique_ptr<cRGB32PixelBlock> block;
    explicit Tile(cRect inner, uint32_t seed) : mem(300 * 300 * 3) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int32_t> d(0, 65535);
        for (auto& v : mem) v = d(rng);
        const cRect outer{0, 300, 0, 300};
        block = std::make_unique<cRGB32PixelBlock>(reinterpret_cast<uint8_t*>(mem.data()), outer, inner, 4, 12, 1,
                                                   kModeRGB32, 300 * 12);
    }
};

const cRect kWhole{0, 300, 0, 300};
const cRect kTileCore{30, 270, 30, 270};  // 200 x 200 core widened by the border of 20

void BM_blurLarge6(benchmark::State& st) {
    testsupport::MallocHost host;
    Tile src(kWhole, 1), dst(kWhole, 2);
    for (auto _ : st) src.block->blurLarge(6.0f, dst.block.get());
    benchmark::DoNotOptimize(dst.mem.data());
}
void BM_median4(benchmark::State& st) {
    testsupport::MallocHost host;
    Tile src(kWhole, 1), dst(kWhole, 2);
    for (auto _ : st) src.block->medianFilter(4, 20, 0, 8, dst.block.get());
    benchmark::DoNotOptimize(dst.mem.data());
}
void BM_rankRange2(benchmark::State& st) {
    testsupport::MallocHost host;
    Tile src(kWhole, 1), dst(kWhole, 2);
    for (auto _ : st) src.block->rankRangeFilter(2, 10, 25, 4, 0, 8, dst.block.get());
    benchmark::DoNotOptimize(dst.mem.data());
}
void BM_step2Mode104(benchmark::State& st) {
    testsupport::MallocHost host;
    Tile src(kTileCore, 1), dst(kTileCore, 2);
    cStep2 step(nullptr, &host, nullptr, nullptr);
    step.mode = 104;
    for (auto _ : st) step.Process(src.block.get(), dst.block.get());
    benchmark::DoNotOptimize(dst.mem.data());
}

// Photograph-like Lab: L a ramp with noise, chroma a narrow spread around neutral (uniform data
// moves the quantiles far more than real images do).
struct ChromaTile : Tile {
    explicit ChromaTile(cRect inner, uint32_t seed) : Tile(inner, seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> d(32767.0, 1500.0), l(0.0, 1500.0);
        for (size_t i = 0; i < mem.size(); ++i)
            mem[i] = i % 3 != 0 ? int32_t(d(rng)) : int32_t(8000 + 90 * ((i / 3) % 300) + 60 * (i / 900) + l(rng));
    }
};

// How the median's cost grows with the radius (up to the clamp of 150).
void BM_medianRadius(benchmark::State& st) {
    testsupport::MallocHost host;
    ChromaTile src(kTileCore, 1), dst(kTileCore, 2);
    const int32_t r = int32_t(st.range(0));
    for (auto _ : st) src.block->medianFilter(r, 255, 1, 8, dst.block.get());
    benchmark::DoNotOptimize(dst.mem.data());
    st.SetItemsProcessed(st.iterations() * 240 * 240);
}
void BM_rankRangeRadius(benchmark::State& st) {
    testsupport::MallocHost host;
    ChromaTile src(kTileCore, 1), dst(kTileCore, 2);
    const int32_t r = int32_t(st.range(0)), n = 2 * r + 1;
    for (auto _ : st) src.block->rankRangeFilter(r, 75, n * n - 7, 7, 1, 8, dst.block.get());
    benchmark::DoNotOptimize(dst.mem.data());
    st.SetItemsProcessed(st.iterations() * 240 * 240);
}
// One step on the photograph-like tile; range(0) is the mode, setup(step, state) sets the rest.
template <class Step, class Setup>
void runStepBench(benchmark::State& st, Setup setup) {
    testsupport::MallocHost host;
    ChromaTile src(kTileCore, 1), dst(kTileCore, 2);
    Step step(nullptr, &host, nullptr, nullptr);
    step.mode = int32_t(st.range(0));
    setup(step);
    for (auto _ : st) step.Process(src.block.get(), dst.block.get());
    benchmark::DoNotOptimize(dst.mem.data());
    st.SetItemsProcessed(st.iterations() * 240 * 240);
}
void BM_step1Mode(benchmark::State& st) {
    runStepBench<cStep1>(st, [](cStep1&) {});
}
void BM_step2Mode(benchmark::State& st) {
    runStepBench<cStep2>(st, [&](cStep2& s) { s.preset9 = int32_t(st.range(1)); });
}

// Step 2's DCT modes on the tile: range(0) the mode, range(1) the threads of the pool (fast paths on).
void BM_step2Dct(benchmark::State& st) {
    KERNEL::cWorkerPool pool(int(st.range(1)));
    KERNEL::ops::cFastPathScope paths(true, &pool);
    runStepBench<cStep2>(st, [](cStep2& s) { s.impulseLevel = 80; });
}

// A grain pass on the tile: range(0) the step (3: step 3 mode 5, 4: step 4 mode 5), range(1) the
// threads, range(2) 0 for the reference walk (draws as it goes), 1 for the fast path.
void BM_grain(benchmark::State& st) {
    testsupport::MallocHost host;
    ChromaTile src(kTileCore, 1), dst(kTileCore, 2);
    KERNEL::cWorkerPool pool(int(st.range(1)));
    KERNEL::ops::cFastPathScope paths(st.range(2) != 0, &pool);
    cStep3 step3(nullptr, &host, nullptr, nullptr);
    cStep4 step4(nullptr, &host, nullptr, nullptr);
    step3.mode = step4.mode = 5;
    cStepComponent& step = st.range(0) == 3 ? static_cast<cStepComponent&>(step3) : step4;
    for (auto _ : st) step.Process(src.block.get(), dst.block.get());
    benchmark::DoNotOptimize(dst.mem.data());
    st.SetItemsProcessed(st.iterations() * 240 * 240);
}
// One rand() call: three of them a pixel, on one thread, were the floor under a grain pass.
void BM_rand(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(std::rand());
}
// A tile's draws (200 x 200 pixels, three each) as one run of the same generator.
void BM_drawRandBytes(benchmark::State& st) {
    std::vector<uint8_t> draws(3 * 200 * 200);
    for (auto _ : st) {
        drawRandBytes(draws.data(), draws.size());
        benchmark::DoNotOptimize(draws.data());
    }
    st.SetItemsProcessed(st.iterations() * int64_t(draws.size()));
}

}  // namespace

BENCHMARK(BM_grain)->ArgsProduct({{3, 4}, {1, 2}, {0, 1}})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rand);
BENCHMARK(BM_drawRandBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_step2Mode)->Args({4, 0})->Args({5, 0})->Args({9, 0})->Args({9, 1})->Args({103, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_step2Dct)->ArgsProduct({{110, 111}, {1, 2}})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_medianRadius)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6)->Arg(8)->Arg(9)->Arg(16)->Arg(50)->Arg(150)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rankRangeRadius)->Arg(1)->Arg(2)->Arg(4)->Arg(5)->Arg(6)->Arg(8)->Arg(16)->Arg(50)->Arg(150)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_step1Mode)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(105)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_blurLarge6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_median4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rankRange2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_step2Mode104)->Unit(benchmark::kMillisecond);
