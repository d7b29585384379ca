// The operation noctiva:denoise through GEGL itself: regions of real files blitted through
// gegl:load -> noctiva:denoise, against the module's whole-image run through our host; and the
// `gegl` command against the `noctiva` command.
#include <gegl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/TestFiles.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Job.h"
#include "noctiva/host/Module.h"
#include "Settings.h"
#include "settings/Presets.h"

namespace fs = std::filesystem;
namespace host = noctiva::host;

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using NodePtr = std::unique_ptr<GeglNode, GObjectUnref>;

// The sample at 8 bits as it is, and at 16 bits with alpha: every 16-bit value its own (low bits
// from the position), so a sample that went through the host's scale without need would show.
struct Files {
    vek::testing::TempDir dir;
    fs::path rgb8 = NOCTIVA_SAMPLE_IMAGE;
    fs::path rgba16 = dir / "sample-rgba16.png";

    Files() {
        const host::Image photo = host::loadImage(rgb8).image;
        host::LoadedImage file;
        file.image = host::Image(photo.width, photo.height, 4, 16);
        file.original16.resize(file.image.sampleCount());
        for (int y = 0; y < photo.height; ++y)
            for (int x = 0; x < photo.width; ++x)
                for (int c = 0; c < 4; ++c) {
                    const std::size_t i = file.image.index(x, y, c);
                    file.original16[i] = c == 3 ? std::uint16_t(x * 37 + y * 11)
                                                : std::uint16_t(photo.at(x, y, c) * 256 + (x * 7 + y * 3 + c) % 256);
                    file.image.samples16[i] = host::hostFromFile16(file.original16[i]);
                }
        host::saveImage(rgba16, file.image, host::FileFormat::Png, &file);
    }
};

const Files& files() {
    static const Files kFiles;
    return kFiles;
}

const host::Module& module() {
    static const host::Module kModule = host::loadFilterModule(NOCTIVA_MODULE_PATH);
    return kModule;
}

// The file's samples after a whole-image run, as the command writes them.
std::vector<std::uint16_t> wholeRun(const fs::path& file, const std::string& par1, int amount, bool automatic) {
    host::LoadedImage image = host::loadImage(file);
    host::Job job;
    job.input = file;
    job.image = &image;
    if (automatic)
        job.automatic = host::Job::Automatic{};
    else
        job.par1 = par1;
    job.amount = amount;
    const host::JobReport report = host::runJob(module(), job);
    EXPECT_TRUE(report.ok()) << report.message();
    return image.image.depth == 16 ? host::fileSamples16(image.image, image.original16) : image.image.widened();
}

class GeglEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("NOCTIVA_MODULE", NOCTIVA_MODULE_PATH, 1);
        gegl_init(nullptr, nullptr);
        gegl_load_module_directory(NOCTIVA_GEGL_DIR);
    }
    void TearDown() override { gegl_exit(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GeglEnvironment);

struct Case {
    const char* name;
    int depth;
    const char* preset;               // nullptr: no property set, what the operation does of itself
    const char* parameter = nullptr;  // one more setting, by its --set name
    int value = 0;
    const char* through = nullptr;    // a format the input is converted to first
    bool cached = false;              // every region from one node, through GEGL's cache
    int amount = host::kMaxAmount;
    bool automatic = false;           // the whole picture measured, whatever the region

    std::string settingsText() const {
        noctiva::settings::ParameterValues values = noctiva::settings::defaultParameterValues();
        noctiva::settings::readSettingsText(noctiva::settings::presetSettingsText(*noctiva::settings::findPreset(preset ? preset : "default")), values);
        if (parameter) values[std::size_t(findShadowParameter(parameter)->number)] = value;
        return noctiva::settings::writeSettingsText(values);
    }
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

struct Region {
    int x, y, width, height;
};

class Regions : public ::testing::TestWithParam<Case> {};

// Sizes and offsets on and off the 200-pixel grid and the 120-pixel origins, at the image's edges
// and corners, one pixel, a selection's bounds and the whole image.
TEST_P(Regions, EachRegionIsTheWholeRunsPixels) {
    const Case& c = GetParam();
    const fs::path& file = c.depth == 8 ? files().rgb8 : files().rgba16;
    const std::vector<std::uint16_t> expected = wholeRun(file, c.settingsText(), c.amount, c.automatic);
    const host::LoadedImage original = host::loadImage(file);
    const int width = original.image.width, height = original.image.height, channels = original.image.channels;
    const Babl* format = babl_format(c.depth == 8 ? "R'G'B' u8" : "R'G'B'A u16");
    const std::size_t presetNumber =
        c.preset ? std::size_t(noctiva::settings::findPreset(c.preset) - noctiva::settings::presets().data()) : 0;

    struct Graph {
        NodePtr graph{gegl_node_new()};
        GeglNode* denoise = nullptr;
    };
    const auto makeGraph = [&] {
        Graph g;
        GeglNode* load = gegl_node_new_child(g.graph.get(), "operation", "gegl:load", "path", file.c_str(), nullptr);
        g.denoise = gegl_node_new_child(g.graph.get(), "operation", "noctiva:denoise", nullptr);
        if (c.preset) gegl_node_set(g.denoise, "preset", gint(presetNumber), "auto", gboolean(c.automatic), nullptr);
        if (c.amount != host::kMaxAmount) gegl_node_set(g.denoise, "amount", c.amount, nullptr);
        if (c.parameter) gegl_node_set(g.denoise, noctiva::gegl::propertyName(c.parameter).c_str(), c.value, nullptr);
        if (c.through) {
            GeglNode* convert = gegl_node_new_child(g.graph.get(), "operation", "gegl:convert-format", "format",
                                                    babl_format(c.through), nullptr);
            gegl_node_link_many(load, convert, g.denoise, nullptr);
        } else {
            gegl_node_link(load, g.denoise);
        }
        return g;
    };
    const Graph shared = c.cached ? makeGraph() : Graph{};
    const GeglBlitFlags flags = c.cached ? GEGL_BLIT_CACHE : GEGL_BLIT_DEFAULT;

    for (const Region& r : {Region{0, 0, 200, 200}, Region{199, 201, 3, 2}, Region{333, 217, 401, 289},
                            Region{1, 1, 1, 1}, Region{width - 57, height - 43, 57, 43}, Region{1450, 0, 150, 1067},
                            Region{0, 840, 1600, 227}, Region{960, 600, 251, 251}, Region{0, 0, width, height}}) {
        SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.width << "x" << r.height);
        const Graph own = c.cached ? Graph{} : makeGraph();
        GeglNode* denoise = c.cached ? shared.denoise : own.denoise;
        ASSERT_NE(denoise, nullptr);
        const GeglRectangle box = gegl_node_get_bounding_box(denoise);
        ASSERT_EQ(box.width, width);
        ASSERT_EQ(box.height, height);

        const GeglRectangle rect{r.x, r.y, r.width, r.height};
        std::vector<std::uint16_t> got(std::size_t(r.width) * std::size_t(r.height) * std::size_t(channels));
        if (c.depth == 8) {
            std::vector<std::uint8_t> bytes(got.size());
            gegl_node_blit(denoise, 1.0, &rect, format, bytes.data(), GEGL_AUTO_ROWSTRIDE, flags);
            got.assign(bytes.begin(), bytes.end());
        } else {
            gegl_node_blit(denoise, 1.0, &rect, format, got.data(), GEGL_AUTO_ROWSTRIDE, flags);
        }
        std::size_t differing = 0, alphaChanged = 0;
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x)
                for (int ch = 0; ch < channels; ++ch) {
                    const std::size_t i = original.image.index(r.x + x, r.y + y, ch);
                    const std::uint16_t value = got[(std::size_t(y) * r.width + x) * channels + ch];
                    differing += value != expected[i];
                    if (ch == 3) alphaChanged += value != original.original16[i];
                }
        EXPECT_EQ(differing, 0u);
        EXPECT_EQ(alphaChanged, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Gegl, Regions,
                         ::testing::Values(Case{"rgb8_default", 8, "default"}, Case{"rgba16_default", 16, "default"},
                                           Case{"rgb8_chroma_strong", 8, "chroma-strong"},
                                           Case{"rgba16_wavelet", 16, "wavelet"},
                                           // 20 x 20 cells anchored on the image
                                           Case{"rgb8_cells", 8, "default", "step2.mode", 9},
                                           // float goes through 16 bits, which hold a 16-bit file exactly
                                           Case{"rgba16_float", 16, "default", nullptr, 0, "R'G'B'A float"},
                                           // regions overlapping what the cache holds of earlier ones
                                           Case{"rgb8_cached", 8, "default", nullptr, 0, nullptr, true},
                                           // the fade rounds each sample as the command's --amount does
                                           Case{"rgba16_amount", 16, "default", nullptr, 0, nullptr, false, 37},
                                           Case{"rgb8_auto", 8, "default", nullptr, 0, nullptr, true, 100, true},
                                           // nothing set: automatic, as the command without settings
                                           Case{"rgba16_nothing_set", 16, nullptr, nullptr, 0, nullptr, false, 100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The `gegl` command's output equals the `noctiva` command's on the same file.
TEST(GeglCommand, EqualsTheNoctivaCommand) {
#ifndef NOCTIVA_GEGL_COMMAND
    GTEST_SKIP() << "the gegl command was not found at configure time (Debian's package gegl)";
#else
    vek::testing::TempDir out;
    for (const fs::path& file : {files().rgb8, files().rgba16}) {
        SCOPED_TRACE(file.string());
        const fs::path viaGegl = out / "gegl.png", viaCommand = out / "noctiva.png";
        const std::string env = "GEGL_PATH='" NOCTIVA_GEGL_DIR ":" NOCTIVA_GEGL_PLUGINS "' NOCTIVA_MODULE='" NOCTIVA_MODULE_PATH "' ";
        ASSERT_EQ(std::system((env + "'" NOCTIVA_GEGL_COMMAND "' '" + file.string() + "' -o '" + viaGegl.string() +
                               "' -- noctiva:denoise preset=chroma-strong")
                                  .c_str()),
                  0);
        ASSERT_EQ(std::system(("'" NOCTIVA_COMMAND "' --quiet '" + file.string() + "' -o '" + viaCommand.string() +
                               "' --preset chroma-strong")
                                  .c_str()),
                  0);
        const host::LoadedImage a = host::loadImage(viaGegl), b = host::loadImage(viaCommand);
        ASSERT_EQ(a.image.width, b.image.width);
        ASSERT_EQ(a.image.channels, b.image.channels);
        // gegl writes 16-bit PNGs; an 8-bit value v is 257 v there.
        const std::vector<std::uint16_t> expected =
            b.image.depth == 16 ? b.original16 : std::vector<std::uint16_t>(b.image.samples8.begin(), b.image.samples8.end());
        const std::vector<std::uint16_t> got = a.image.depth == 16 ? a.original16 : a.image.widened();
        ASSERT_EQ(got.size(), expected.size());
        const unsigned scale = a.image.depth == 16 && b.image.depth == 8 ? 257u : 1u;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < got.size(); ++i) differing += got[i] != expected[i] * scale;
        EXPECT_EQ(differing, 0u);
    }
#endif
}

}  // namespace
