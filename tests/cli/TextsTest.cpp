// What the command says: its messages for bad values and misspellings, its result lines and
// warnings, as the built command prints them.
#include <gtest/gtest.h>

#include <algorithm>

#include "CommandSupport.h"
#include "Texts.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"

using namespace noctiva::host;
using clitest::q;
namespace fs = std::filesystem;

namespace {

// A PNG of `count` texts of `bytes` each.
void writeTexts(const fs::path& path, std::size_t count, std::size_t bytes) {
    // The image is a small 4 x 3, 3-channel 8-bit pattern; only its text chunks matter to the
    // tests that read these files.
    LoadedImage source;
    source.image = hosttest::patternImage(4, 3, 3, 8);
    // Keys run Note0, Note1 and so on, so even 1001 texts get distinct keywords, each value a run
    // of `bytes` letters x.
    for (std::size_t i = 0; i < count; ++i) source.metadata.texts.emplace_back("Note" + std::to_string(i), std::string(bytes, 'x'));
    // Passing the LoadedImage as the last argument is what carries the texts into the written PNG.
    saveImage(path, source.image, FileFormat::Png, &source);
}

// One row of the message table: a description, the extra options, the input and output names
// inside the scratch folder, the exit status expected and the expected line.
struct TextRow {
    const char* what;
    std::string arguments;  // after the input and "-o OUT"; {in} and {out} name the files
    const char* input;
    const char* output;
    // 1 for every refused run, 0 where the command finishes and only warns or reports its result.
    int status;
    std::string line;       // the start of a line of stdout or stderr; of an error, the whole of stderr
};

// Every error is one line; warnings go before the result line, on standard error.
TEST(Texts, EachMessageIsTheLineItShouldBe) {
    // Every input the rows name is written here once and shared by both passes of each row.
    const fs::path folder = hosttest::scratchFolder("texts");
    saveImage(folder / "rgb.png", hosttest::patternImage(12, 10, 3, 8), FileFormat::Png);
    saveImage(folder / "rgb16.png", hosttest::patternImage(12, 10, 3, 16), FileFormat::Png);
    // Three host channels give plain grey and four give grey with alpha, matching the rows that
    // expect "8-bit grey" and "16-bit grey+alpha".
    const LoadedImage grey = clitest::greySource(12, 10, 3, 8), greyAlpha = clitest::greySource(12, 10, 4, 16);
    saveImage(folder / "grey.png", grey.image, FileFormat::Png, &grey);
    saveImage(folder / "greyalpha.png", greyAlpha.image, FileFormat::Png, &greyAlpha);
    // The main image plus the two entries of pages are each 10 x 10, so three images of 100 pixels
    // make the 300 that the limit row sets against --max-pixels 250.
    LoadedImage pages;
    pages.image = hosttest::patternImage(10, 10, 3, 8);
    pages.pages.resize(2);
    for (LoadedImage& page : pages.pages) page.image = pages.image;
    saveImage(folder / "pages.tif", pages.image, FileFormat::Tiff, &pages, {}, {pages.image, pages.image});
    // 32 MiB plus one byte, 33554433 bytes, one byte past the per-text cap the warning names.
    writeTexts(folder / "bigtext.png", 1, (std::size_t(32) << 20) + 1);
    // 1001 one-byte texts: one more than the 1000 the warning says are kept.
    writeTexts(folder / "manytexts.png", 1001, 1);

    // Values such as $(printf '2\n3') rely on the command text being run by a shell, which puts a
    // real newline or escape byte into the argument; the expected lines show them as \n and \x1b.
    const std::vector<TextRow> rows = {
        {"a number that is none", "--max-pixels abc", "rgb.png", "out.png", 1,
         "noctiva: --max-pixels: \"abc\" is not a whole number above 0"},
        {"a number out of range", "--quality 0", "rgb.png", "out.jpg", 1,
         "noctiva: --quality: \"0\" is not a whole number from 1 to 100"},
        {"an amount past 100", "--amount 101", "rgb.png", "out.png", 1,
         "noctiva: --amount: \"101\" is not a whole number from 0 to 100"},
        {"an amount below 0", "--amount -1", "rgb.png", "out.png", 1,
         "noctiva: --amount: \"-1\" is not a whole number from 0 to 100"},
        {"--auto with a preset", "--auto --preset wavelet", "rgb.png", "out.png", 1, "noctiva: --preset excludes --auto"},
        {"a fraction", "--dres 1.5", "rgb.png", "out.png", 1,
         "noctiva: --dres: \"1.5\" is not a whole number from -2147483648 to 2147483647"},
        {"a newline in a value", "--jobs \"$(printf '2\\n3')\"", "rgb.png", "out.png", 1,
         "noctiva: --jobs: \"2\\n3\" is not a whole number from 1 to 1024"},
        {"an escape in a rectangle", "--selection \"$(printf '1,2,\\0333')\"", "rgb.png", "out.png", 1,
         "noctiva: selection \"1,2,\\x1b3\" is not X,Y,W,H"},
        {"a newline in a file name", "", "no\nsuch.png", "out.png", 1,
         "noctiva: {folder}/no\\nsuch.png: cannot open: No such file or directory"},
        {"a misspelt option", "--qualty 90", "rgb.png", "out.jpg", 1,
         "noctiva: unknown option --qualty (did you mean --quality?)"},
        {"a misspelt preset", "--preset wavlet", "rgb.png", "out.png", 1,
         "noctiva: unknown preset \"wavlet\" (did you mean wavelet?)"},
        {"a misspelt --set name", "--set step2.mdoe=1", "rgb.png", "out.png", 1,
         "noctiva: --set: unknown parameter \"step2.mdoe\" (did you mean step2.mode?)"},
        {"a misspelt choice", "--compression fsat", "rgb.png", "out.png", 1,
         "noctiva: --compression: \"fsat\" is not one of fast, default, small (did you mean fast?)"},
        {"a misspelt format", "--format tfi", "rgb.png", "out", 1,
         "noctiva: --format \"tfi\" is not one of png, tif, tiff, jpg, jpeg, pam (did you mean tif?)"},
        {"--quality without a JPEG", "--quality 80", "rgb.png", "out.png", 0,
         "noctiva: warning: --quality is ignored: it sets JPEG output, and {folder}/out.png is PNG"},
        {"grey written", "", "grey.png", "out.png", 0, "{folder}/out.png: 12 x 10, 8-bit grey, 1 tile(s)"},
        {"grey and alpha written", "", "greyalpha.png", "out.tif", 0,
         "{folder}/out.tif: 12 x 10, 16-bit grey+alpha, 1 tile(s)"},
        {"16 bits into JPEG", "", "rgb16.png", "out.jpg", 0, "{folder}/out.jpg: 12 x 10, 8-bit RGB, 1 tile(s)"},
        {"pages over the limit", "--max-pixels 250", "pages.tif", "out.tif", 1,
         "noctiva: {folder}/pages.tif: pages 1 to 3 hold 300 pixels (page 3: 10 x 10), over the limit of 250 "
         "pixels (--max-pixels)"},
        {"a text over the cap", "", "bigtext.png", "out.png", 0,
         "noctiva: {folder}/bigtext.png: warning: 1 of its 1 text chunks left out (kept: the first 1000, each of "
         "at most 32 MB)"},
        {"texts past the cap", "", "manytexts.png", "out.png", 0,
         "noctiva: {folder}/manytexts.png: warning: 1 of its 1001 text chunks left out (kept: the first 1000, each "
         "of at most 32 MB)"},
    };
    // Replaces each {folder}, 8 characters long, with the scratch folder's path, so
    // "{folder}/out.png" becomes that path followed by "/out.png".
    const auto named = [&](std::string text) {
        for (std::size_t at; (at = text.find("{folder}")) != std::string::npos;) text.replace(at, 8, folder.string());
        return text;
    };
    const auto check = [&](const TextRow& row, const std::string& environment) {
        // Clears an out.png left by the previous row or pass.
        fs::remove(folder / "out.png");
        // The command text is the quoted input, -o and quoted output, then the row's arguments and
        // what fakeModule appends; environment goes in front of it.
        const clitest::Outcome o = clitest::run(q(folder / row.input) + " -o " + q(folder / row.output) + " " +
                                                    row.arguments + clitest::fakeModule(),
                                                environment);
        EXPECT_EQ(o.status, row.status) << environment << row.what << "\n" << o.err;
        const std::string expected = named(row.line);
        // A newline is put before the output and before the expected text, so the match must begin
        // at the start of a line, in stdout or stderr.
        EXPECT_TRUE(("\n" + o.out + o.err).find("\n" + expected) != std::string::npos)
            << environment << row.what << ": expected\n" << expected << "\ngot\n" << o.out << o.err;
        // For a refusal the expected line must be the whole of stderr, so no second message or
        // stray warning may come with it.
        if (row.status != 0) {
            EXPECT_EQ(o.err, expected + "\n") << row.what;  // that line alone
        }
    };
    // Streamed, and through the whole-image path.
    for (const TextRow& row : rows) {
        // The empty prefix runs the default streamed path; the second pass sets
        // NOCTIVA_WHOLE_IMAGE=1, and both must print the same lines.
        check(row, "");
        check(row, "NOCTIVA_WHOLE_IMAGE=1 ");
    }
}

// A text over the cap, even stored as it stands (libpng then only warns), is left out of what is
// read and so of the output; the texts around it stay.
TEST(Texts, ATextOverTheCapIsLeftOutAndTheOthersKept) {
    const fs::path folder = hosttest::scratchFolder("cap");
    LoadedImage source;
    source.image = hosttest::patternImage(4, 3, 3, 8);
    // Two ordinary texts that must come through unchanged on either side of the oversized one.
    source.metadata.texts = {{"Title", "kept"}, {"Author", "kept too"}};
    saveImage(folder / "small.png", source.image, FileFormat::Png, &source);
    std::string png = clitest::readFile(folder / "small.png");
    // The PNG signature is 8 bytes and the IHDR chunk 25 (4 length, 4 type, 13 data, 4 CRC), so
    // the new chunk lands right after IHDR, before the two texts.
    const std::size_t afterHeader = 8 + 25;  // the signature and IHDR
    // The data starts with the chunk type tEXt, then the keyword Huge, the NUL that ends a
    // keyword, and 33554433 letters, one byte over the cap.
    png.insert(afterHeader, clitest::pngChunk("tEXtHuge" + std::string(1, '\0') +
                                              std::string((std::size_t(32) << 20) + 1, 'x')));
    vek::testing::writeFile(folder / "in.png", png);
    const clitest::Outcome o = clitest::runOk(q(folder / "in.png") + " -o " + q(folder / "out.png") + clitest::fakeModule());
    // Three text chunks in all, Title, Author and the inserted Huge, of which only Huge is
    // dropped.
    EXPECT_NE(o.err.find("warning: 1 of its 3 text chunks left out"), std::string::npos) << o.err;
    EXPECT_EQ(loadImage(folder / "out.png").metadata.texts, source.metadata.texts);
    // Searching the output's raw bytes for the keyword shows the chunk was not copied.
    EXPECT_EQ(clitest::readFile(folder / "out.png").find("Huge"), std::string::npos) << "the long text was written";
}

// Suggestions are made only when one name is that close.
TEST(Texts, SuggestsOnlyOneCloseName) {
    using noctiva::cli::closestName;
    // step2.mode and step3.mode differ in one character, which sets up the tie below.
    const std::vector<std::string> names = {"--quality", "--quiet", "--jobs", "step2.mode", "step3.mode"};
    // One letter missing: a single edit from --quality and farther from every other name.
    EXPECT_EQ(closestName("--qualty", names), "--quality");
    // Only the case of one letter differs, one substitution from --quiet.
    EXPECT_EQ(closestName("--Quiet", names), "--quiet");
    EXPECT_EQ(closestName("--jbos", names), "--jobs");  // a swap is one edit
    // No name is within reach, so nothing is suggested.
    EXPECT_EQ(closestName("--output", names), std::nullopt);
    EXPECT_EQ(closestName("step5.mode", names), std::nullopt);  // step2 and step3 are as close
    // An empty name gets no suggestion.
    EXPECT_EQ(closestName("", names), std::nullopt);
}

}  // namespace
