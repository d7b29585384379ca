// The GEGL operation's preview: a 1920 x 1080 region of a 24 MP picture (6000 x 4000 RGB, 8 and 16
// bits) at default settings, blitted through GEGL on a fresh node each time (nothing cached), with
// the module on NOCTIVA_THREADS threads (2 unless set). Budget: 100 ms on two threads.
#include <benchmark/benchmark.h>
#include <gegl.h>

#include <cstdlib>
#include <vector>

#include "support/NoisyImage.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

struct Gegl {
    Gegl() {
        setenv("NOCTIVA_MODULE", NOCTIVA_MODULE_PATH, 0);
        setenv("NOCTIVA_THREADS", "2", 0);
        gegl_init(nullptr, nullptr);
        gegl_load_module_directory(NOCTIVA_GEGL_DIR);
    }
};

// The picture in a GEGL buffer at its depth.
GeglBuffer* picture(int depth) {
    static const Gegl kGegl;
    const noctiva::host::Image image =
        testsupport::noisyImage(kWidth, kHeight, depth, testsupport::texturedSceneOf(kWidth, kHeight), 5.0);
    const GeglRectangle whole{0, 0, kWidth, kHeight};
    GeglBuffer* buffer = gegl_buffer_new(&whole, babl_format(depth == 16 ? "R'G'B' u16" : "R'G'B' u8"));
    if (depth == 16) {
        std::vector<std::uint16_t> file(image.samples16.size());
        for (std::size_t i = 0; i < file.size(); ++i) file[i] = noctiva::host::fileFromHost16(image.samples16[i]);
        gegl_buffer_set(buffer, &whole, 0, nullptr, file.data(), GEGL_AUTO_ROWSTRIDE);
    } else {
        gegl_buffer_set(buffer, &whole, 0, nullptr, image.samples8.data(), GEGL_AUTO_ROWSTRIDE);
    }
    return buffer;
}

void GeglPreview1080p(benchmark::State& state) {
    const int depth = int(state.range(0));
    GeglBuffer* buffer = picture(depth);
    const GeglRectangle region{2011, 1433, 1920, 1080};  // off every grid
    std::vector<std::uint16_t> out(std::size_t(region.width) * region.height * 3);
    const Babl* format = babl_format(depth == 16 ? "R'G'B' u16" : "R'G'B' u8");
    for (auto _ : state) {
        state.PauseTiming();
        GeglNode* graph = gegl_node_new();
        GeglNode* source = gegl_node_new_child(graph, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
        // The module's own settings: automatic would measure the whole picture first.
        GeglNode* denoise = gegl_node_new_child(graph, "operation", "noctiva:denoise", "preset", 0, nullptr);
        gegl_node_link(source, denoise);
        state.ResumeTiming();
        gegl_node_blit(denoise, 1.0, &region, format, out.data(), GEGL_AUTO_ROWSTRIDE, GEGL_BLIT_DEFAULT);
        state.PauseTiming();
        g_object_unref(graph);
        state.ResumeTiming();
    }
    g_object_unref(buffer);
}
BENCHMARK(GeglPreview1080p)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
