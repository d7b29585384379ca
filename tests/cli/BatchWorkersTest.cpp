// Batches shared out among worker processes, and images wider than the module's 16-bit
// rectangles, through the built command on real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "CommandSupport.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"

using namespace noctiva::host;
using clitest::moduleArgument;
using clitest::q;
using clitest::run;
using clitest::runOk;
namespace fs = std::filesystem;

namespace {

// The result lines without their timings, which differ from run to run, and with one name for
// the output folders.
std::string withoutTimes(const std::string& text) {
    const std::string timeless = std::regex_replace(text, std::regex(R"(, [0-9]+\.[0-9]+ s)"), ", T s");
    return std::regex_replace(timeless, std::regex(R"(/out[0-9]/)"), "/out/");
}

bool hasTemporary(const fs::path& folder) { return !clitest::temporariesIn(folder).empty(); }

}  // namespace

// Several files at once give what one by one gives: the same bytes in every output, the same
// lines in the same order (a failing file in the middle included), the same exit status.
TEST(BatchWorkers, SameOutputsAndReportAsOneByOne) {
    const fs::path folder = hosttest::scratchFolder("same");
    std::vector<std::string> names;
    for (int i = 0; i < 7; ++i) {
        const std::string name = "f" + std::to_string(i) + (i % 3 == 1 ? ".tif" : ".png");
        names.push_back(name);
        if (i == 3) {
            std::ofstream(folder / name) << "\x89PNG but not really";
            continue;
        }
        const Image image = hosttest::patternImage(300 + 37 * i, 260 + 11 * i, i % 2 ? 4 : 3, i % 3 == 1 ? 16 : 8, unsigned(i));
        saveImage(folder / name, image, i % 3 == 1 ? FileFormat::Tiff : FileFormat::Png);
    }
    std::string inputs;
    for (const std::string& n : names) inputs += q(folder / n) + " ";
    fs::create_directories(folder / "quiet");
    const clitest::Outcome quiet = run(inputs + "-o " + q(folder / "quiet") + " --jobs 2 -q" + moduleArgument());
    EXPECT_EQ(quiet.out, "") << "quiet: not even the summary";
    std::map<int, clitest::Outcome> outcomes;
    for (const int jobs : {1, 2, 3}) {
        const fs::path out = folder / ("out" + std::to_string(jobs));
        fs::create_directories(out);
        outcomes[jobs] = run(inputs + "-o " + q(out) + " --jobs " + std::to_string(jobs) + moduleArgument());
    }
    // One by one: the batch goes on past the broken file and fails at the end, in one error line.
    const clitest::Outcome& one = outcomes[1];
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(clitest::lines(one.err), 1u) << one.err;
    EXPECT_NE(one.err.find("f3.png: "), std::string::npos) << one.err;
    EXPECT_NE(one.out.find("6 of 7 files processed, 1 failed"), std::string::npos) << one.out;
    EXPECT_EQ(hosttest::filesIn(folder / "out1"), 6);
    EXPECT_EQ(loadImage(folder / "out1" / "f1.tif").image.channels, 4);
    for (const int jobs : {2, 3}) {
        SCOPED_TRACE("--jobs " + std::to_string(jobs));
        const clitest::Outcome& many = outcomes[jobs];
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(withoutTimes(many.out), withoutTimes(one.out));
        EXPECT_EQ(many.err, one.err);
        for (const std::string& n : names) {
            if (n == "f3.png") {
                EXPECT_FALSE(fs::exists(folder / ("out" + std::to_string(jobs)) / n));
                continue;
            }
            EXPECT_EQ(clitest::readFile(folder / ("out" + std::to_string(jobs)) / n), clitest::readFile(folder / "out1" / n)) << n;
        }
    }
}

// A worker that dies fails its own file only; the batch goes on with a fresh worker.
TEST(BatchWorkers, AWorkerThatDiesFailsOnlyItsFile) {
    const fs::path folder = hosttest::scratchFolder("crash");
    fs::create_directories(folder / "out");
    std::string inputs;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "f" + std::to_string(i) + ".png";
        saveImage(folder / name, hosttest::patternImage(i == 1 ? 77 : 40 + i, 30, 3, 8, unsigned(i)), FileFormat::Png);
        inputs += q(folder / name) + " ";
    }
    // A sanitizer build would turn the crash into its own report and an abort.
    const clitest::Outcome o = run(inputs + "-o " + q(folder / "out") + " --jobs 2 --par1 crashwidth=77" + clitest::fakeModule(),
                                   "ASAN_OPTIONS=\"$ASAN_OPTIONS:handle_segv=0\" ");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "noctiva: " + (folder / "f1.png").string() +
                         ": the worker process was ended by signal 11 (Segmentation fault)\n");
    EXPECT_NE(o.out.find("4 of 5 files processed, 1 failed"), std::string::npos) << o.out;
    EXPECT_EQ(hosttest::filesIn(folder / "out"), 4);
    EXPECT_FALSE(hasTemporary(folder / "out"));
}

class BatchInterrupted : public ::testing::TestWithParam<bool> {};

// Ctrl-C reaches the whole process group; a signal to the command alone ends its workers too.
// Either way no temporary file stays behind, and what is in place is whole.
TEST_P(BatchInterrupted, NoTemporaryFileStaysBehind) {
    const bool wholeGroup = GetParam();
    const fs::path folder = hosttest::scratchFolder(wholeGroup ? "group" : "parent");
    fs::create_directories(folder / "out");
    std::vector<std::string> arguments;
    for (int i = 0; i < 4; ++i) {
        // Random 16-bit samples compress slowly: the writes take long enough to be caught.
        const fs::path file = folder / ("big" + std::to_string(i) + ".png");
        saveImage(file, hosttest::patternImage(1000, 800, 3, 16, unsigned(i)), FileFormat::Png);
        arguments.push_back(file.string());
    }
    for (const char* a : {"-o", "", "--jobs", "2", "-q", "--module", FAKE_MODULE_PATH}) arguments.emplace_back(a);
    arguments[5] = (folder / "out").string() + "/";
    const pid_t child = clitest::spawn(arguments, true);
    ASSERT_GT(child, 0);
    // Signal as soon as the first temporary appears.
    const auto give = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool caught = false;
    while (!caught && std::chrono::steady_clock::now() < give) {
        caught = hasTemporary(folder / "out");
        if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(caught) << "no write to interrupt";
    ::kill(wholeGroup ? -child : child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    // The workers end on their own signal; give them a moment.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::kill(-child, 0) == 0 && std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(-child, 0), 0) << "a worker outlived the command";
    EXPECT_FALSE(hasTemporary(folder / "out"));
    for (const auto& e : fs::directory_iterator(folder / "out")) EXPECT_NO_THROW(loadImage(e.path())) << e.path();
}

INSTANTIATE_TEST_SUITE_P(Signal, BatchInterrupted, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ToTheGroup" : "ToTheCommandOnly"; });

// 33000 pixels wide: filtered in windows. The module cuts tiles the same way in an image that
// starts on its grid, so the left and right parts run on their own give the same pixels, up to
// the last tile each of them cuts differently.
TEST(WideImage, BeyondTheModulesRectanglesRunsEndToEnd) {
    REQUIRE_REAL_MODULE();
    const fs::path folder = hosttest::scratchFolder("wide");
    const Image wide = hosttest::patternImage(33000, 64, 3, 8, 4);
    saveImage(folder / "wide.png", wide, FileFormat::Png);
    const clitest::Outcome o = runOk(q(folder / "wide.png") + " -o " + q(folder / "out.png") + moduleArgument());
    EXPECT_NE(o.out.find("33000 x 64, 8-bit RGB"), std::string::npos) << o.out;
    const Image result = loadImage(folder / "out.png").image;
    ASSERT_EQ(result.width, 33000);

    struct Part {
        int begin, end, firstSame, endSame;
    };
    // 16800 is a multiple of the tile size and of every grid the module keeps on image coordinates.
    for (const Part part : {Part{0, 16000, 0, 15800}, Part{16800, 33000, 17000, 33000}}) {
        Image piece(part.end - part.begin, wide.height, 3, 8);
        for (int y = 0; y < wide.height; ++y)
            for (int x = part.begin; x < part.end; ++x)
                for (int c = 0; c < 3; ++c) piece.set(x - part.begin, y, c, wide.at(x, y, c));
        saveImage(folder / "piece.png", piece, FileFormat::Png);
        runOk(q(folder / "piece.png") + " -o " + q(folder / "piece-out.png") + moduleArgument());
        const Image filtered = loadImage(folder / "piece-out.png").image;
        std::size_t differ = 0, changed = 0;
        for (int y = 0; y < wide.height; ++y)
            for (int x = part.firstSame; x < part.endSame; ++x)
                for (int c = 0; c < 3; ++c) {
                    differ += filtered.at(x - part.begin, y, c) != result.at(x, y, c);
                    changed += result.at(x, y, c) != wide.at(x, y, c);
                }
        EXPECT_EQ(differ, 0u) << "columns " << part.firstSame << " to " << part.endSame;
        EXPECT_GT(changed, std::size_t(wide.height) * std::size_t(part.endSame - part.firstSame)) << "filtered";
    }
}
