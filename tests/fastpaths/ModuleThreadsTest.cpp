// The threads our host asks for through its property reach the module's worker pool (which the
// stage-times line reports); a host that does not answer it leaves the module's default, and the
// user's NOCTIVA_THREADS comes before either.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "lib/TestFiles.h"
#include "noctiva/host/Session.h"
#include "support/NoctivaModule.h"

using namespace noctiva::host;

namespace {

// A default run (the fused path, which always starts the pool) under NOCTIVA_DEBUG; the pool's
// threads from the stage-times line, -1 without one.
int poolThreads(int asked, const char* userThreads, const std::string& debug, const std::string& stageFile) {
    vek::testing::ScopedEnv threads("NOCTIVA_THREADS", userThreads);
    vek::testing::ScopedEnv switches("NOCTIVA_DEBUG", debug.c_str());
    Image image(260, 230, 3, 8);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int c = 0; c < 3; ++c) image.set(x, y, c, std::uint16_t((x * 7 + y * 13 + c * 50) % 256));
    RunOptions options;
    options.moduleThreads = asked;
    const RunResult r = runFilter(testsupport::noctivaModule().entry(), image, options);
    EXPECT_TRUE(r.ok()) << r.message();
    std::istringstream words(std::filesystem::exists(stageFile) ? vek::testing::readFile(stageFile) : "");
    int found = -1;
    for (std::string word; words >> word;)
        if (word == "threads") words >> found;
    return found;
}

TEST(ModuleThreads, TheHostsPropertySetsThePoolWithoutItTheDefault) {
    const unsigned hardware = std::thread::hardware_concurrency();
    const int byDefault = hardware == 0 ? 1 : int(std::min(hardware, 8u));
    const struct {
        int asked;
        const char* user;
        int expected;
    } cases[] = {{0, nullptr, byDefault}, {1, nullptr, 1}, {3, nullptr, 3}, {5, nullptr, 5}, {3, "2", 2}, {0, "4", 4}};
    for (const auto& c : cases) {
        vek::testing::TempDir dir;
        const std::string file = (dir / "stages.txt").string();
        EXPECT_EQ(poolThreads(c.asked, c.user, "log=off,stage-times=" + file, file), c.expected)
            << "asked " << c.asked << ", NOCTIVA_THREADS " << (c.user ? c.user : "unset");
    }
}

// The stage times are written from inside the host's process: only into a regular file, never
// through a link, and never waiting on a FIFO.
TEST(ModuleThreads, StageTimesGoOnlyIntoARegularFile) {
    vek::testing::TempDir dir;
    const std::filesystem::path target = dir / "target.txt", link = dir / "link.txt", fifo = dir / "fifo";
    vek::testing::writeFile(target, "keep\n");
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& p : {link, fifo}) poolThreads(2, nullptr, "stage-times=" + p.string(), "");
    EXPECT_EQ(vek::testing::readFile(target), "keep\n");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(poolThreads(2, nullptr, "stage-times=" + target.string(), target.string()), 2);
    EXPECT_EQ(vek::testing::readFile(target).rfind("keep\n", 0), 0u) << "appended, not replaced";
}

}  // namespace
