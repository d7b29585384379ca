// The real module through our host: the protocol's bookkeeping on images of every layout, and the
// command finding it beside itself. (The files and pixels a run leaves are `StreamedCommand`'s
// business.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>

#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Session.h"
#include "support/NoctivaModule.h"

using namespace noctiva::host;
namespace fs = std::filesystem;

namespace {

using testsupport::noctivaModule;

// One image layout to run: its size, channel count and bit depth; an empty selection means the
// whole image, and relocate turns on the host's handle relocation.
struct Case {
    const char* name;
    int width, height, channels, depth;
    std::optional<Selection> selection;
    bool relocate = false;
};

// Prints only the case name, so a failing parameterised run is reported by its layout.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class EndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(EndToEnd, RunSucceedsWithoutLeaksAndCopiedTilesGiveTheSamePixels) {
    const Case& c = GetParam();
    // A fixed seed of 42 gives the same pattern every time, so both runs below start from equal
    // inputs.
    const Image input = hosttest::patternImage(c.width, c.height, c.channels, c.depth, 42);
    Image image = input;
    RunOptions options;
    options.selection = c.selection;
    options.relocateHandles = c.relocate;
    options.failOnLeak = true;
    const RunResult result = runFilter(noctivaModule().entry(), image, options);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_FALSE(result.leaks.any()) << result.leaks.describe();
    // rfind at position 0 checks only the prefix: the settings text must begin with "vek ".
    EXPECT_EQ(result.par1Out.rfind("vek ", 0), 0u) << "the module records its settings: " << result.par1Out;
    ASSERT_FALSE(result.progress.empty());
    EXPECT_EQ(result.progress.back().first, result.progress.back().second) << "progress ends complete";
    // The area is the selection or the whole image, and a change is required only when both sides
    // are at least 16: the 1x1 image and the 1x71 edge selection skip it, while the 30x20
    // selection is checked.
    if (const Selection s = c.selection.value_or(Selection{0, 0, c.width, c.height}); s.width >= 16 && s.height >= 16) {
        EXPECT_NE(image, input) << "default settings smooth colour noise";
    }

    // Tiles served by pointing into the image or through copied buffers, and fresh buffers
    // untouched or filled with a pattern: the same pixels.
    Image copied = input;
    // The selection, relocation and leak settings of the first run carry over, so only the tile
    // serving differs.
    options.copyTiles = true;
    options.poisonBuffers = true;
    ASSERT_TRUE(runFilter(noctivaModule().entry(), copied, options).ok());
    // Compared with the first run's output, not the input: both ways of serving tiles must give
    // identical pixels.
    ASSERT_EQ(copied, image);
}

INSTANTIATE_TEST_SUITE_P(
    Host, EndToEnd,
    ::testing::Values(Case{"rgb8_1x1", 1, 1, 3, 8, {}}, Case{"rgba16_37x23", 37, 23, 4, 16, {}},
                      Case{"rgb8_301x257", 301, 257, 3, 8, {}}, Case{"rgba16_251x203_relocating", 251, 203, 4, 16, {}, true},
                      Case{"rgba8_64x48_selection", 64, 48, 4, 8, Selection{5, 6, 30, 20}},
                      Case{"rgb16_263x260_selection", 263, 260, 3, 16, Selection{13, 7, 240, 251}},
                      Case{"rgb8_99x71_edge_selection", 99, 71, 3, 8, Selection{98, 0, 1, 71}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndToEndCommand, DefaultModuleBesideTheCommand) {
    const fs::path folder = hosttest::scratchFolder("cli");
    saveImage(folder / "in.png", hosttest::patternImage(30, 20, 4, 16), FileFormat::Png);
    const std::string command = std::string("'") + NOCTIVA_COMMAND_PATH + "' '" + (folder / "in.png").string() +
                                "' -o '" + (folder / "out.tif").string() + "' --quiet --save-par1 '" +
                                (folder / "par1.txt").string() + "'";
    const int status = std::system(command.c_str());
    // std::system returns a wait status; WIFEXITED rules out a command killed by a signal before
    // the exit code is read.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    const LoadedImage out = loadImage(folder / "out.tif");
    // The 16-bit, four-channel input must come out at the same depth and channel count.
    EXPECT_EQ(std::pair(out.image.depth, out.image.channels), std::pair(16, 4));
    EXPECT_TRUE(fs::exists(folder / "par1.txt"));
}

}  // namespace
