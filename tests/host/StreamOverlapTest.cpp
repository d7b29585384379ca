// The streamed run's hand-offs: rows lent to a writer that reads them late must still be the
// filter's output when it does (the window reuses their slots only once told they are done), and
// the command's early start on the file never changes what it reports.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <vector>

#include "TestSupport.h"
#include "noctiva/host/Session.h"
#include "noctiva/host/Stream.h"

using namespace noctiva::host;
using hosttest::rect;
using hosttest::script;
using hosttest::scriptedEntry;

namespace {

std::uint8_t* bytesOf(Image& i) {
    return i.depth == 16 ? reinterpret_cast<std::uint8_t*>(i.samples16.data()) : i.samples8.data();
}

// Reads rows from an image in memory and writes them as late as it may: a row handed to
// writeRows is copied out only when awaitWritten asks for it, so a window that changes a lent
// row before then shows up as a wrong pixel.
class LateWriter final : public RowStream {
public:
    explicit LateWriter(const Image& source) : source_(source), written_(source) {
        std::memset(bytesOf(written_), 0, rowBytes() * std::size_t(source.height));
    }
    int width() const override { return source_.width; }
    int height() const override { return source_.height; }
    int channels() const override { return source_.channels; }
    int depth() const override { return source_.depth; }
    void readRows(std::uint8_t* rows, int count) override {
        std::memcpy(rows, bytesOf(const_cast<Image&>(source_)) + rowBytes() * std::size_t(read_),
                    rowBytes() * std::size_t(count));
        read_ += count;
    }
    void writeRows(const std::uint8_t* rows, int count) override {
        lent_.push_back({rows, handed_, count});
        handed_ += count;
    }
    void awaitWritten(int rows) noexcept override {
        while (!lent_.empty() && lent_.front().first < rows) {
            const Lent& l = lent_.front();
            std::memcpy(bytesOf(written_) + rowBytes() * std::size_t(l.first), l.rows, rowBytes() * std::size_t(l.count));
            lent_.pop_front();
        }
    }

    const Image& written() const { return written_; }
    int rowsHanded() const { return handed_; }
    bool allCollected() const { return lent_.empty(); }

private:
    struct Lent {
        const std::uint8_t* rows;
        int first, count;
    };
    std::size_t rowBytes() const { return std::size_t(source_.width) * source_.channels * (source_.depth / 8); }

    const Image& source_;
    Image written_;
    std::deque<Lent> lent_;
    int read_ = 0, handed_ = 0;
};

// A module that asks for `requests` in turn (in = out rectangle, every plane, edge replication)
// and writes each output pixel from the input pixel and the one mirrored across its request, so
// a request's margins count, and a later request's output wins where they overlap.
void scriptRequests(std::vector<pi::Rect16> requests) {
    script() = [requests = std::move(requests), next = std::size_t(0)](pi::int16 sel, pi::FilterRecord* r, intptr_t*,
                                                                      pi::int16*) mutable {
        const auto publish = [&] {
            r->inRect = r->outRect = next < requests.size() ? requests[next] : rect(0, 0, 0, 0);
            r->inLoPlane = r->outLoPlane = 0;
            r->inHiPlane = r->outHiPlane = pi::int16(r->planes - 1);
            r->inputPadding = r->outputPadding = -1;
        };
        if (sel == pi::filterSelectorStart) publish();
        if (sel != pi::filterSelectorContinue) return;
        const pi::Rect16 a = r->inRect;
        const int pixel = r->planes * (r->depth / 8);
        for (int y = a.top; y < a.bottom; ++y) {
            const auto* in = static_cast<const std::uint8_t*>(r->inData) + (y - a.top) * r->inRowBytes;
            const auto* mirror = static_cast<const std::uint8_t*>(r->inData) + (a.bottom - 1 - y) * r->inRowBytes;
            auto* out = static_cast<std::uint8_t*>(r->outData) + (y - a.top) * r->outRowBytes;
            for (int i = 0; i < (a.right - a.left) * pixel; ++i)
                out[i] = std::uint8_t(in[i] / 2 + mirror[(a.right - a.left) * pixel - 1 - i] / 3 + next);
        }
        ++next;
        publish();
    };
}

// Rows of tiles as the real module cuts them (cores of `tile`, `margin` towards the neighbours),
// whole rows wide, over rows [top, bottom).
std::vector<pi::Rect16> bandsOf(int top, int bottom, int width, int tile, int margin) {
    std::vector<pi::Rect16> bands;
    for (int core = top; core < bottom;) {
        const int end = bottom - core <= tile + margin ? bottom : core + tile;
        bands.push_back(rect(std::max(top, core - margin), 0, std::min(bottom, end + margin), width));
        core = end;
    }
    return bands;
}

struct LendCase {
    const char* name;
    int width, height, channels, depth;
    std::vector<pi::Rect16> requests;
    std::optional<Selection> selection;
};

class LentRows : public ::testing::TestWithParam<LendCase> {};

TEST_P(LentRows, ReachTheWriterAsTheFilterLeftThem) {
    const LendCase& c = GetParam();
    const Image source = hosttest::patternImage(c.width, c.height, c.channels, c.depth, 11);
    RunOptions options;
    options.selection = c.selection;

    Image whole = source;
    scriptRequests(c.requests);
    ASSERT_TRUE(runFilter(scriptedEntry, whole, options).ok());
    ASSERT_NE(whole, source) << "the script changed nothing: the comparison proves nothing";

    LateWriter writer(source);
    scriptRequests(c.requests);
    {
        Session session(writer, options);
        const RunResult r = session.run(scriptedEntry);
        ASSERT_TRUE(r.ok()) << r.message();
        ASSERT_FALSE(r.streamMissed);
    }
    EXPECT_TRUE(writer.allCollected()) << "the window let go of rows the writer had not finished";
    EXPECT_EQ(writer.rowsHanded(), c.height);
    EXPECT_TRUE(writer.written() == whole) << "a lent row changed before the writer was done with it";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, LentRows,
    ::testing::Values(
        // The module's tiling down a tall image: the window's rows move to the front of its store
        // again and again while earlier rows are still lent.
        LendCase{"ModuleTiling", 83, 1500, 3, 8, bandsOf(0, 1500, 83, 200, 50), std::nullopt},
        LendCase{"SmallTiles16Bit", 61, 977, 4, 16, bandsOf(0, 977, 61, 64, 16), std::nullopt},
        // A first request of a few rows, then far taller ones: the store grows while rows are lent.
        LendCase{"GrowingRequests", 40, 900, 3, 8,
                 {rect(0, 0, 10, 40), rect(5, 0, 400, 40), rect(390, 0, 900, 40)}, std::nullopt},
        // Rows above and below a selection pass through the window unasked.
        LendCase{"Selection", 50, 700, 3, 8, bandsOf(230, 530, 50, 40, 10), Selection{0, 230, 50, 300}}),
    [](const auto& info) { return std::string(info.param.name); });

// The command opens the file before it loads the module; the module's failure still comes first
// and alone, and a file that fails only once decoding has begun is still reported.
class EarlyStart : public ::testing::Test {
protected:
    struct Outcome {
        int status;
        std::string err;
    };
    // A file of the test's folder as a shell word.
    static std::string file(const char* name) {
        std::string word = "'";  // built up in place: GCC 12 warns wrongly about "'" + string&&
        word += (folder_ / name).string();
        word += "'";
        return word;
    }
    static Outcome command(const std::string& arguments) {
        const std::filesystem::path err = folder_.string() + ".stderr";  // beside the folder, whose files are counted
        std::string line = "'";  // built up in place: GCC 12 warns wrongly about "'" + string&&
        line += NOCTIVA_COMMAND_PATH;
        line += "' " + arguments + " 2>'" + err.string() + "'";
        const int status = std::system(line.c_str());
        std::ifstream file(err);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())};
    }
    void SetUp() override {
        folder_ = hosttest::scratchFolder("files");
        // A JPEG cut off in its pixels: its header reads, its rows do not.
        const Image image = hosttest::patternImage(300, 400, 3, 8);
        saveImage(folder_ / "whole.jpg", image, FileFormat::Jpeg);
        std::filesystem::copy_file(folder_ / "whole.jpg", folder_ / "cut.jpg");
        std::filesystem::resize_file(folder_ / "cut.jpg", std::filesystem::file_size(folder_ / "whole.jpg") / 2);
        std::ofstream(folder_ / "junk.jpg") << "\xFF\xD8\xFF but no picture";  // refused as it is opened
    }
    static inline std::filesystem::path folder_;
};

TEST_F(EarlyStart, TheModulesFailureComesFirst) {
    for (const char* input : {"whole.jpg", "cut.jpg", "junk.jpg"}) {
        const Outcome o = command(file(input) + " -o " + file("out.jpg") + " --module /nonexistent.so");
        EXPECT_EQ(o.status, 1) << input;
        EXPECT_EQ(o.err, "noctiva: /nonexistent.so: cannot load module: no such file\n") << input;
        EXPECT_FALSE(std::filesystem::exists(folder_ / "out.jpg"));
    }
}

TEST_F(EarlyStart, ABrokenFileIsReportedOnceTheModuleIsLoaded) {
    const Outcome o = command("-q " + file("cut.jpg") + " -o " + file("out.jpg") + " --module '" FAKE_MODULE_PATH "'");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("noctiva: " + (folder_ / "cut.jpg").string() + ": ", 0), 0u) << o.err;
    EXPECT_EQ(hosttest::filesIn(folder_), 3) << "no output, no leftovers";
}

}  // namespace
