// The job API's contract: what a job leaves on disk or in memory, and the report it gives back,
// for each way a job ends.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "TestSupport.h"
#include "noctiva/host/Job.h"
#include "noctiva/host/Module.h"

namespace fs = std::filesystem;
using namespace noctiva::host;

namespace {

struct JobRow {
    const char* what;
    std::function<void(Job&, const fs::path& folder)> setUp;
    JobStatus status;
    bool streamed;
    bool subjectIsOutput;  // a failure names the output, else the input
};

void PrintTo(const JobRow& row, std::ostream* out) { *out << row.what; }

class JobContract : public ::testing::TestWithParam<JobRow> {};

TEST_P(JobContract, ReportsAndLeavesWhatItSays) {
    const JobRow& row = GetParam();
    const fs::path folder = hosttest::scratchFolder("job");
    const Image picture = hosttest::patternImage(300, 170, 3, 8);
    saveImage(folder / "in.png", picture, FileFormat::Png);
    Job job;
    job.input = folder / "in.png";
    job.output = folder / "out.png";
    job.par1 = "tile=64 margin=4";
    row.setUp(job, folder);
    const Module module = loadFilterModule(FAKE_MODULE_PATH);
    std::vector<std::string> warned;
    job.onWarning = [&](const std::string& w) { warned.push_back(w); };

    const JobReport report = runJob(module, job, openEarly(job));

    EXPECT_EQ(report.status, row.status) << report.message();
    EXPECT_EQ(report.exitCode(), row.status == JobStatus::Done ? 0 : 1);
    EXPECT_EQ(warned, report.warnings);
    if (!report.ok()) {
        EXPECT_EQ(report.subject, (row.subjectIsOutput ? job.output : job.input).string());
        EXPECT_FALSE(report.reason.empty());
        EXPECT_FALSE(report.written);
        // Nothing written, no temporary left: the folder holds what the test put there.
        std::size_t expected = 1 + fs::is_directory(job.output) + fs::exists(folder / "in.pam");
        EXPECT_EQ(std::size_t(hosttest::filesIn(folder)), expected);
        return;
    }
    EXPECT_EQ(report.streamed, row.streamed);
    ASSERT_TRUE(report.written);
    EXPECT_EQ(report.written->output, job.output);
    EXPECT_EQ(report.written->width, 300);
    EXPECT_EQ(report.written->height, 170);
    EXPECT_EQ(report.tiles, 5 * 3);
    EXPECT_NE(report.par1Out.find("got=tile=64"), std::string::npos) << report.par1Out;
    EXPECT_EQ(describeDone(report).rfind(job.output.string() + ": 300 x 170, 8-bit RGB, 15 tile(s), ", 0), 0u);
    // The fake module inverts every colour sample.
    const LoadedImage written = loadImage(job.output);
    for (std::size_t i : {std::size_t(0), picture.sampleCount() / 2, picture.sampleCount() - 1})
        EXPECT_EQ(written.image.sample(i), 255 - picture.sample(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, JobContract,
    ::testing::Values(
        JobRow{"streamed", [](Job&, const fs::path&) {}, JobStatus::Done, true, false},
        // PAM output has no streaming writer: the whole image, with the same report.
        JobRow{"fallback", [](Job& j, const fs::path& f) { j.output = f / "out.pam"; }, JobStatus::Done, false, false},
        JobRow{"whole image asked", [](Job& j, const fs::path&) { j.wholeImage = true; }, JobStatus::Done, false, false},
        JobRow{"not an image",
               [](Job& j, const fs::path& f) {
                   std::ofstream(f / "in.pam") << "P7\nWIDTH 0\n";
                   j.input = f / "in.pam";
               },
               JobStatus::Refused, false, false},
        JobRow{"selection outside", [](Job& j, const fs::path&) { j.selection = Selection{290, 0, 20, 10}; },
               JobStatus::Refused, false, false},
        JobRow{"module fails", [](Job& j, const fs::path&) { j.par1 = "tile=64 fail=-108"; },
               JobStatus::ModuleFailed, false, false},
        JobRow{"module fails on the whole image", [](Job& j, const fs::path&) { j.par1 = "fail=-108", j.wholeImage = true; },
               JobStatus::ModuleFailed, false, false},
        JobRow{"output is a folder",
               [](Job& j, const fs::path& f) {
                   fs::create_directory(f / "out.png");
                   j.output = f / "out.png";
               },
               JobStatus::OutputFailed, false, true}),
    [](const ::testing::TestParamInfo<JobRow>& info) {
        std::string name;
        for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// An image in memory is filtered in place; a failed run, or an amount out of range, leaves it as
// it was.
TEST(JobInMemory, FiltersInPlaceOrLeavesTheImageAlone) {
    const Module module = loadFilterModule(FAKE_MODULE_PATH);
    const struct {
        const char* par1;
        int amount;
    } runs[] = {{"tile=50", 100}, {"tile=50 fail=-108", 100}, {"tile=50", -1}, {"tile=50", 101}};
    for (const auto [par1, amount] : runs) {
        LoadedImage image;
        image.image = hosttest::patternImage(120, 80, 4, 16);
        const Image before = image.image;
        Job job;
        job.input = "array";
        job.image = &image;
        job.par1 = par1;
        job.selection = Selection{10, 20, 30, 40};
        job.amount = amount;
        const JobReport report = runJob(module, job);
        const bool fails = std::string(par1).find("fail") != std::string::npos || amount != 100;
        EXPECT_EQ(report.ok(), !fails) << report.message();
        EXPECT_FALSE(report.streamed);
        const std::size_t inside = (std::size_t(25) * 120 + 15) * 4, outside = 0;
        EXPECT_EQ(image.image.sample(outside), before.sample(outside));
        EXPECT_EQ(image.image.sample(inside), fails ? before.sample(inside) : 32768 - before.sample(inside)) << par1;
        if (fails) {
            EXPECT_EQ(report.message().rfind("array: ", 0), 0u) << report.message();
        }
    }
}

// --amount: each sample inside the selection blended with the input, rounded to nearest (halves
// up), the same streamed and on the whole image; 0 gives the input's own samples back.
TEST(JobAmount, BlendsEverySampleInsideTheSelection) {
    const Module module = loadFilterModule(FAKE_MODULE_PATH);
    const fs::path folder = hosttest::scratchFolder("amount");
    for (const int depth : {8, 16}) {
        saveImage(folder / "in.png", hosttest::patternImage(300, 170, 3, depth), FileFormat::Png);
        const LoadedImage input = loadImage(folder / "in.png");
        const auto run = [&](int amount, bool whole) {
            Job job;
            job.input = folder / "in.png";
            job.output = folder / "out.png";
            job.par1 = "tile=64 margin=4";
            job.selection = Selection{10, 20, 130, 90};
            job.amount = amount;
            job.wholeImage = whole;
            const JobReport report = runJob(module, job);
            EXPECT_TRUE(report.ok()) << report.message();
            EXPECT_EQ(report.streamed, !whole);
            return loadImage(job.output);
        };
        const LoadedImage full = run(100, true);
        for (const int amount : {0, 1, 37, 50, 99, 100}) {
            for (const bool whole : {false, true}) {
                const LoadedImage out = run(amount, whole);
                if (amount == 0) {
                    EXPECT_EQ(out.original16, input.original16) << depth;
                }
                for (std::size_t i = 0; i < input.image.sampleCount(); ++i) {
                    const double weighted = double(input.image.sample(i)) * (100 - amount) + double(full.image.sample(i)) * amount;
                    ASSERT_EQ(out.image.sample(i), std::floor(weighted / 100 + 0.5))
                        << depth << "-bit, amount " << amount << (whole ? ", whole" : ", streamed") << ", sample " << i;
                }
            }
        }
    }
}

// Automatic settings: the streamed run from the rows its measurement kept, the one that decodes
// the file again and the whole-image run give the same pixels and the same choice (the picture's
// last rows lie below the measurement's last strip, so the kept rows run out before the file's).
// An uncompressed TIFF is read again rather than kept, whatever the limit; a JPEG large enough for
// two decompressors on the whole-image path.
TEST(JobAutomatic, KeptRowsReDecodedAndWholeImageAgree) {
    const Module module = loadFilterModule(FAKE_MODULE_PATH);
    const fs::path folder = hosttest::scratchFolder("automatic");
    LoadedImage uncompressed;
    uncompressed.format = FileFormat::Tiff;
    uncompressed.tiffCompression = 1;
    const struct {
        const char* name;
        FileFormat format;
        int depth, width, height;
    } inputs[] = {{"in.png", FileFormat::Png, 8, 300, 170}, {"in.png", FileFormat::Png, 16, 300, 170},
                  {"in.tif", FileFormat::Tiff, 8, 300, 170}, {"in.tif", FileFormat::Tiff, 16, 300, 170},
                  {"in.jpg", FileFormat::Jpeg, 8, 640, 420}};
    for (const auto& [name, format, depth, width, height] : inputs) {
        SCOPED_TRACE(name);
        const fs::path input = folder / name;
        const bool tiff = format == FileFormat::Tiff;
        saveImage(input, hosttest::patternImage(width, height, 3, depth), format, tiff ? &uncompressed : nullptr);
        if (tiff) {
            ASSERT_EQ(loadImage(input).tiffCompression, 1);
        }
        struct Way {
            const char* what;
            bool whole;
            std::uint64_t keep;
        } ways[] = {{"whole image", true, 0}, {"kept rows", false, std::uint64_t(1) << 30}, {"decoded again", false, 0}};
        std::vector<LoadedImage> outputs;
        std::vector<std::string> choices;
        for (const Way& way : ways) {
            Job job;
            job.input = input;
            job.output = folder / (std::string(way.what) + ".png");
            job.automatic = Job::Automatic{};
            job.wholeImage = way.whole;
            job.keepRowsUpTo = way.keep;
            const JobReport report = runJob(module, job);
            ASSERT_TRUE(report.ok()) << way.what << ": " << report.message();
            EXPECT_EQ(report.streamed, !way.whole) << way.what;
            outputs.push_back(loadImage(job.output));
            choices.push_back(report.autoOptions);
        }
        for (std::size_t i = 1; i < outputs.size(); ++i) {
            EXPECT_EQ(outputs[i].image.samples8, outputs[0].image.samples8) << depth << "-bit, " << ways[i].what;
            EXPECT_EQ(outputs[i].image.samples16, outputs[0].image.samples16) << depth << "-bit, " << ways[i].what;
            EXPECT_EQ(choices[i], choices[0]) << depth << "-bit, " << ways[i].what;
        }
    }
}

}  // namespace
