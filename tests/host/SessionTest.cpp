// The session's protocol work, driven by scripted entry points: what a module is served, what
// comes back, and how failures end a run; a real module file (the fake filter) through it all; and a
// streamed session against the whole-image one: the same scripted module, the same requests, the
// same pixels out; rows written once each, in order; a request behind the stream refused. Last, the
// colour services the host offers: fixed points of the textbook formulas and round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <tuple>
#include <vector>

#include "TestSupport.h"
#include "noctiva/host/ColorServices.h"
#include "noctiva/host/Module.h"
#include "noctiva/host/Session.h"
#include "noctiva/host/Stream.h"

using namespace noctiva::host;
using hosttest::rect;
using hosttest::script;
using hosttest::scriptedEntry;

namespace {

// Collects the selectors a scripted module is called with, in call order, so a test can count how
// often the host sent each one, for instance that Finish came exactly once.
struct Calls {
    std::vector<pi::int16> selectors;
    int count(pi::int16 s) const { return int(std::count(selectors.begin(), selectors.end(), s)); }
};

// Requests `in` with all planes and no output in Start, hands the filled record to `onTile` in
// Continue, then stops.
RunResult serveOnce(Image& image, pi::Rect16 in, int inPad, const std::function<void(pi::FilterRecord*)>& onTile) {
    // The lambda holds references to `in`, `inPad` and `onTile`. That is sound only because
    // runFilter runs to completion below, while this function's frame is still alive.
    script() = [&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) {
        if (sel == pi::filterSelectorStart) {
            // Only input is asked for: the empty outRect means no output tile is served, so
            // `onTile` sees outData as null.
            r->inRect = in;
            r->outRect = rect(0, 0, 0, 0);
            r->inLoPlane = r->outLoPlane = 0;
            // Planes run from 0 to planes - 1, so every channel is served, alpha included when the
            // image has one.
            r->inHiPlane = r->outHiPlane = pi::int16(r->planes - 1);
            r->inputPadding = pi::int16(inPad);
            r->outputPadding = -3;
        } else if (sel == pi::filterSelectorContinue) {
            onTile(r);
            // After the single tile both rectangles are empty, which is how the scripts in this
            // file stop asking for tiles.
            r->inRect = rect(0, 0, 0, 0);
        }
    };
    return runFilter(scriptedEntry, image);
}

// Runs `s` as the module on a small image.
RunResult runScript(hosttest::Script s, const RunOptions& options = {}) {
    // The script is stored globally and then used by scriptedEntry, so it must be set before
    // runFilter is called. The image is fixed at 3 by 3 pixels, three 8-bit channels, for tests
    // that care only about the protocol.
    script() = std::move(s);
    Image image = hosttest::patternImage(3, 3, 3, 8);
    return runFilter(scriptedEntry, image, options);
}

// Finds sample (x, y, p) in the served input tile from the record's strides, with coordinates
// given in image space. For example, with inRect starting at column -3 and row -2, a 16-bit tile
// with 6 column bytes, and x = 0, y = 0, p = 1, the byte offset is 2 * rowBytes + 3 * 6 + 2.
std::uint16_t inputSample(const pi::FilterRecord* r, int x, int y, int p, int depth) {
    // Fields of the packed record are read by value: a reference to them may be misaligned.
    const pi::Rect16 area = r->inRect;
    const int rowBytes = r->inRowBytes, column = r->inColumnBytes;
    const unsigned char* at = static_cast<const unsigned char*>(r->inData) + (y - area.top) * rowBytes +
                              (x - area.left) * column + p * (depth / 8);
    // An 8-bit sample is one byte. A 16-bit sample goes through memcpy, because the tile gives no
    // promise of 2-byte alignment.
    if (depth == 8) return *at;
    std::uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
}

// One padding case: the sample depth and the inputPadding code to request. The codes 0..255 ask
// for a constant, -1 for edge replication and -2 for zero fill, going by the expectations below.
struct PaddingCase {
    int depth;
    int padding;
};

class Padding : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(Padding, AreaBeyondTheImageIsFilledAsAsked) {
    // `area` spans rows -2 to 6 and columns -3 to 7 of a 5 by 4 image. That is 8 rows and 10
    // columns, so the tile reaches past all four edges.
    const auto [depth, padding] = GetParam();
    Image image = hosttest::patternImage(5, 4, 3, depth);
    const Image original = image;
    const pi::Rect16 area = rect(-2, -3, 6, 7);  // two rows above, three columns left, beyond both ends
    bool checked = false;
    const RunResult result = serveOnce(image, area, padding, [&](pi::FilterRecord* r) {
        ASSERT_TRUE(r->inData != nullptr);
        EXPECT_TRUE(r->outData == nullptr);
        EXPECT_EQ(r->inPlaneBytes, depth / 8);
        // Planes are interleaved within a pixel, so one column is three samples wide: 3 bytes at 8
        // bits, 6 bytes at 16 bits.
        EXPECT_EQ(r->inColumnBytes, 3 * depth / 8);
        EXPECT_EQ(r->inRowBytes % 16, 0);
        // The 10 columns of pixels give a floor on the row length. The row must be strictly longer
        // than that floor, and it must also be a multiple of 16, as checked just above.
        EXPECT_GT(r->inRowBytes, 10 * r->inColumnBytes) << "rows carry padding past the pixels";
        // A 16-bit constant is the code scaled to the host's 0..32768, rounded: 255 -> 32768, 7 -> 900.
        const std::uint16_t constant = depth == 8 ? std::uint16_t(padding) : padding == 255 ? 32768 : 900;
        for (int y = -2; y < 6; ++y)
            for (int x = -3; x < 7; ++x)
                for (int p = 0; p < 3; ++p) {
                    const bool inside = x >= 0 && x < 5 && y >= 0 && y < 4;
                    std::uint16_t expected;
                    // Inside the image every padding mode serves the image itself. With
                    // replication (-1), an outside sample takes the nearest edge pixel, which is
                    // why the coordinates are clamped to 0..4 and 0..3.
                    if (inside || padding == -1)
                        expected = original.at(std::clamp(x, 0, 4), std::clamp(y, 0, 3), p);
                    else
                        expected = padding == -2 ? 0 : constant;
                    // ASSERT inside the lambda stops only the lambda, so the first wrong sample
                    // ends the scan. `checked` then stays false, and the test still fails on that
                    // below.
                    ASSERT_EQ(inputSample(r, x, y, p, depth), expected) << x << "," << y << " plane " << p;
                }
        checked = true;
    });
    EXPECT_TRUE(result.ok()) << result.message();
    EXPECT_TRUE(checked);
    // A request for input only must leave the image exactly as it was.
    EXPECT_EQ(image, original);
}

// 8-bit cases cover constant codes 255, 7 and 0 plus both special modes. 16-bit has no 0 case but
// does check that codes 255 and 7 are scaled to the host's 16-bit range.
INSTANTIATE_TEST_SUITE_P(Host, Padding,
                         ::testing::Values(PaddingCase{8, 255}, PaddingCase{8, 7}, PaddingCase{8, 0}, PaddingCase{8, -1},
                                           PaddingCase{8, -2}, PaddingCase{16, 255}, PaddingCase{16, 7},
                                           PaddingCase{16, -1}, PaddingCase{16, -2}));

// The output tile must start as a copy of the destination pixels. Only the requested planes of the
// requested rectangle are written back.
TEST(Session, OutputStartsAsTheDestinationAndOnlyRequestedPlanesGoBack) {
    Image image = hosttest::patternImage(6, 5, 4, 8);
    const Image original = image;
    script() = [&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) {
        if (sel == pi::filterSelectorStart) {
            r->inRect = rect(0, 0, 0, 0);
            // In (top, left, bottom, right) order this asks for rows 1..3 and columns 2..4, planes
            // 1 and 2 only.
            r->outRect = rect(1, 2, 4, 5);
            r->outLoPlane = 1;
            r->outHiPlane = 2;
            r->outputPadding = -3;
        } else if (sel == pi::filterSelectorContinue) {
            // Only two planes of 8 bits are served, so a pixel takes 2 bytes in the output tile,
            // not the image's 4.
            EXPECT_EQ(r->outColumnBytes, 2);
            for (int y = 1; y < 4; ++y)
                for (int x = 2; x < 5; ++x) {
                    // Tile coordinates are image coordinates minus the rectangle's origin: row y -
                    // 1, column x - 2.
                    auto* px = static_cast<unsigned char*>(r->outData) + (y - 1) * r->outRowBytes + (x - 2) * 2;
                    EXPECT_EQ(px[0], original.at(x, y, 1));
                    EXPECT_EQ(px[1], original.at(x, y, 2));
                    // Zeroing makes each written sample visible after the run. Planes 0 and 3, and
                    // every pixel outside the rectangle, must keep their original values.
                    px[0] = px[1] = 0;
                }
            r->outRect = rect(0, 0, 0, 0);
        }
    };
    ASSERT_TRUE(runFilter(scriptedEntry, image).ok());
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            for (int p = 0; p < 4; ++p) {
                // Exactly 3 * 3 * 2 = 18 samples may change. Every other sample of the 6 by 5 by 4
                // image must stay as it was.
                const bool written = y >= 1 && y < 4 && x >= 2 && x < 5 && (p == 1 || p == 2);
                EXPECT_EQ(image.at(x, y, p), written ? 0 : original.at(x, y, p)) << x << "," << y << "," << p;
            }
}

// A selection confines the result, even when the module asks for and writes the whole image.
TEST(Session, NothingOutsideTheSelectionChanges) {
    Image image = hosttest::patternImage(9, 7, 3, 16);
    const Image original = image;
    RunOptions options;
    // Selection{x, y, width, height} = {2, 1, 4, 3} becomes filterRect left 2, top 1, right 2 + 4
    // = 6, bottom 1 + 3 = 4. filterCase is 2 here, against 1 for a run without a selection.
    options.selection = Selection{2, 1, 4, 3};
    script() = [&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) {
        if (sel == pi::filterSelectorStart) {
            const pi::Rect16 f = r->filterRect;
            EXPECT_EQ(std::tuple(r->filterCase, f.left, f.top, f.right, f.bottom), std::tuple(2, 2, 1, 6, 4));
            r->outRect = rect(0, 0, 7, 9);  // greedy: asks for everything
            r->outHiPlane = 2;
        } else if (sel == pi::filterSelectorContinue) {
            // Each row of the tile is 9 pixels times 3 planes times 2 bytes, which is 54 bytes.
            // All of it is zeroed, margins and unselected pixels alike.
            for (int y = 0; y < 7; ++y) std::memset(static_cast<char*>(r->outData) + y * r->outRowBytes, 0, 9 * 6);
            r->outRect = rect(0, 0, 0, 0);
        }
    };
    ASSERT_TRUE(runFilter(scriptedEntry, image, options).ok());
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) {
            const bool selected = x >= 2 && x < 6 && y >= 1 && y < 4;
            // Only the 4 by 3 selected block may come out zero. Everything the module wrote
            // outside it must be discarded.
            for (int p = 0; p < 3; ++p) EXPECT_EQ(image.at(x, y, p), selected ? 0 : original.at(x, y, p));
        }
}

TEST(Session, RecordDescribesTheImageAndTheHost) {
    Image image = hosttest::patternImage(7, 3, 4, 16);
    RunOptions options;
    options.resolutionDpi = 300;
    script() = [&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) {
        // The record is checked once, at Prepare, the first selector sent in a run.
        if (sel != pi::filterSelectorPrepare) return;
        // imageHRes is 16.16 fixed point, so 300 dpi reads as 300 << 16. Four 16-bit planes report
        // the 48-bit RGB mode with haveMask false, and filterCase is 1 because no selection was
        // given.
        EXPECT_EQ(std::tuple(r->imageMode, r->depth, r->planes, r->imageSize.h, r->imageSize.v, r->filterCase, r->imageHRes,
                             r->supportsPadding, r->haveMask),
                  std::tuple(pi::plugInModeRGB48, 16, 4, 7, 3, 1, 300 << 16, true, false));
        ASSERT_NE(r->platformData, nullptr);
        EXPECT_EQ(r->platformData->hwnd, 0);
        ASSERT_NE(r->descriptorParameters, nullptr);
        EXPECT_EQ(r->descriptorParameters->descriptor, nullptr) << "no parameters were given";
    };
    const RunResult result = runFilter(scriptedEntry, image, options);
    EXPECT_TRUE(result.ok()) << result.message();
    // When the module writes no descriptor, par1Out reads "none".
    EXPECT_EQ(result.par1Out, "none");
}

// A failure at Prepare ends the run without Finish. A failure at Start or Continue still gets
// Finish. In every case the first error code is the one reported.
TEST(Session, ResultCodesEndTheRunTheWayHostsDo) {
    struct Case {
        pi::int16 failing;
        bool finishExpected;
    };
    // Each case makes a different selector return memFullErr. The image is rebuilt for each case,
    // so a leftover change from one case cannot hide in the next.
    for (const Case c : {Case{pi::filterSelectorPrepare, false}, Case{pi::filterSelectorStart, true},
                         Case{pi::filterSelectorContinue, true}}) {
        Image image = hosttest::patternImage(3, 3, 3, 8);
        const Image original = image;
        Calls calls;
        script() = [&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16* result) {
            calls.selectors.push_back(sel);
            // The comma operator keeps both assignments under the single `if`: request the whole 3
            // by 3 image, planes 0..2.
            if (sel == pi::filterSelectorStart) r->outRect = rect(0, 0, 3, 3), r->outHiPlane = 2;
            if (sel == pi::filterSelectorContinue) {
                // The output tile points into the image: what a failing call wrote must not stay.
                if (r->outData) std::memset(r->outData, 0xAB, 3);
                r->outRect = rect(0, 0, 0, 0);
            }
            if (sel == c.failing) *result = pi::memFullErr;
            if (sel == pi::filterSelectorFinish) *result = pi::paramErr;  // a later error is not the one reported
        };
        const RunResult result = runFilter(scriptedEntry, image);
        EXPECT_EQ(result.result, pi::memFullErr) << c.failing;
        // Finish is expected once after a failing Start or Continue, and never after a failing
        // Prepare.
        EXPECT_EQ(calls.count(pi::filterSelectorFinish), c.finishExpected ? 1 : 0) << c.failing;
        // memFullErr is -108, and the message spells out both the number and its meaning.
        EXPECT_NE(result.message().find("-108 (out of memory)"), std::string::npos) << result.message();
        // Nothing the module wrote, including the 0xAB bytes from a failing Continue, may reach
        // the image.
        EXPECT_EQ(image, original) << c.failing;
    }
}

TEST(Session, AModuleThatNeverFinishesIsStopped) {
    Calls calls;
    RunOptions options;
    // The cap bounds how many Continue calls a run may take before the host gives up.
    options.maxContinueCalls = 25;
    const RunResult result = runScript([&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) {
        calls.selectors.push_back(sel);
        // The script never empties its mask request, so without the cap the run would not end. It
        // requests neither input nor output, so every Continue serves nothing.
        if (sel == pi::filterSelectorStart || sel == pi::filterSelectorContinue) r->maskRect = rect(0, 0, 1, 1);
    }, options);
    EXPECT_FALSE(result.ok());
    EXPECT_NE(result.hostError.find("never finished"), std::string::npos);
    // Exactly 25 Continue calls are made, and Finish is still called once after the host stops the
    // run.
    EXPECT_EQ(calls.count(pi::filterSelectorContinue), 25);
    EXPECT_EQ(calls.count(pi::filterSelectorFinish), 1);
}

// Refused at Start: no tile is served, and Finish is still called.
TEST(Session, RequestsTheHostCannotServeAreRefused) {
    struct Case {
        const char* what;
        std::function<void(pi::FilterRecord*)> request;
        const char* message;
    };
    // Each case spoils one part of an otherwise valid request for the whole 3 by 3 image with
    // planes 0..2. The third field is a piece of text the host error must contain.
    const Case cases[] = {
        {"sub-sampled", [](pi::FilterRecord* r) { r->inputRate = 2 << 16; }, "inputRate"},
        {"plane past alpha", [](pi::FilterRecord* r) { r->inHiPlane = 3; }, "planes"},
        {"reversed planes", [](pi::FilterRecord* r) { r->inLoPlane = 2, r->inHiPlane = 1; }, "planes"},
        {"bad padding", [](pi::FilterRecord* r) { r->inputPadding = 256; }, "padding"},
        {"huge area", [](pi::FilterRecord* r) { r->inRect = rect(-32768, -32768, 32767, 32767), r->inputPadding = 0; },
         "too large"},
        {"outside, error on bounds", [](pi::FilterRecord* r) { r->inRect = rect(0, 0, 3, 4), r->inputPadding = -3; },
         "leaves the image"},
    };
    // Every case must fail at Start with the right reason, serve no tile, and still call Finish
    // exactly once.
    for (const Case& c : cases) {
        Calls calls;
        const RunResult result = runScript([&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) {
            calls.selectors.push_back(sel);
            if (sel != pi::filterSelectorStart) return;
            r->inRect = rect(0, 0, 3, 3);
            r->inHiPlane = 2;
            c.request(r);
        });
        EXPECT_FALSE(result.ok()) << c.what;
        EXPECT_NE(result.hostError.find(c.message), std::string::npos) << c.what << ": " << result.hostError;
        EXPECT_EQ(calls.count(pi::filterSelectorContinue), 0) << c.what;
        EXPECT_EQ(calls.count(pi::filterSelectorFinish), 1) << c.what;
    }
    // Full resolution as modules publish it: 0, the raw 1, or 1.0.
    for (pi::Fixed rate : {0, 1, 1 << 16}) {
        const RunResult result = runScript([&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) {
            if (sel == pi::filterSelectorStart) r->inRect = rect(0, 0, 3, 3), r->inHiPlane = 2, r->inputRate = rate;
            if (sel == pi::filterSelectorContinue) r->inRect = rect(0, 0, 0, 0);
        });
        EXPECT_TRUE(result.ok()) << rate << ": " << result.message();
    }
}

TEST(Session, ReportStringBecomesTheMessage) {
    const RunResult result = runScript([&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16* code) {
        if (sel != pi::filterSelectorStart) return;
        const char text[] = "tile too small";
        (*r->errorString)[0] = sizeof text - 1;
        std::memcpy(&(*r->errorString)[1], text, sizeof text - 1);
        *code = pi::errReportString;
    });
    EXPECT_EQ(result.result, pi::errReportString);
    EXPECT_NE(result.message().find("tile too small"), std::string::npos) << result.message();
}

// The about call gets a bare record whose first field is a platform pointer, not a FilterRecord's
// state. The data slot is zero, and about returns the module's result.
TEST(Session, AboutGetsNoFilterRecordState) {
    pi::int16 seenSelector = -1;
    void* platform = nullptr;
    script() = [&](pi::int16 sel, pi::FilterRecord* r, intptr_t* data, pi::int16*) {
        seenSelector = sel;
        // Only the leading pointer is read, through memcpy, because nothing else of the about
        // record is laid out like the FilterRecord type used here.
        std::memcpy(&platform, r, sizeof platform);  // the about record starts with platformData
        EXPECT_EQ(*data, 0);
    };
    EXPECT_EQ(Session::about(scriptedEntry), 0);
    EXPECT_EQ(seenSelector, pi::filterSelectorAbout);
    EXPECT_NE(platform, nullptr);
}

// The memory suites, exercised from inside a run as a module would.
TEST(Session, HandlesKeepContentAcrossResizeAndRelocation) {
    RunOptions options;
    // With relocation on, a handle that is unlocked between calls is moved to new storage, and its
    // old storage is overwritten.
    options.relocateHandles = true;
    pi::Handle h = nullptr;
    char* before = nullptr;
    const RunResult result = runScript([&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) {
        pi::HandleProcs* hp = r->handleProcs;
        if (sel == pi::filterSelectorPrepare) {
            h = hp->newProc(8);
            ASSERT_NE(h, nullptr);
            // Eight bytes: the seven letters and their terminator, which lets EXPECT_STREQ compare
            // the handle later.
            std::memcpy(hp->lockProc(h, 1), "abcdefg", 8);
            // The address is recorded while the handle is locked. The unlock that follows allows
            // the host to move the handle before Start.
            before = *h;
            hp->unlockProc(h);
        } else if (sel == pi::filterSelectorStart) {
            char* now = hp->lockProc(h, 1);
            EXPECT_NE(now, before) << "an unlocked handle moves between calls";
            EXPECT_STREQ(now, "abcdefg");
            // Reading `before` after the move is deliberate: the host fills freed storage with
            // 0xDD, so a stale pointer shows that pattern.
            EXPECT_EQ(static_cast<unsigned char>(before[0]), 0xDD) << "the old storage is poisoned";
            // Growing to 4096 bytes must keep the first eight bytes. The handle stays locked from
            // here to Finish.
            EXPECT_EQ(hp->setSizeProc(h, 4096), 0);
            EXPECT_EQ(hp->getSizeProc(h), 4096);
            EXPECT_STREQ(*h, "abcdefg");
            before = *h;  // locked now: must stay
        } else if (sel == pi::filterSelectorFinish) {
            EXPECT_EQ(*h, before) << "a locked handle never moves";
            hp->unlockProc(h);
            // Disposing the handle in Finish leaves nothing behind, which the final leak check
            // relies on.
            hp->disposeProc(h);
        }
    }, options);
    EXPECT_TRUE(result.ok()) << result.message();
    EXPECT_GT(result.handleMoves, 0);
    EXPECT_FALSE(result.leaks.any()) << result.leaks.describe();
}

// Each case gives a buffer size cap, which allocation to fail (a 1-based count, 0 for none) and
// which lock to fail. It lists the sizes to allocate, each allocation's expected result, and
// whether each lock should yield memory.
TEST(Session, BufferSwitchesProvokeFailures) {
    struct Case {
        const char* what;
        std::optional<std::size_t> cap;
        int failAllocation, failLock;
        std::vector<int> sizes;
        std::vector<pi::OSErr> expectedAllocations;
        std::vector<bool> expectedLocks;
    };
    // With cap 150, 100 fits, a second 100 would make 200 and fails, and 50 then fits, because the
    // failed request holds nothing. A failed lock still leaves an allocated buffer, which must be
    // freed. A zero-size buffer still allocates and locks.
    const Case cases[] = {
        {"cap 0", 0, 0, 0, {1}, {pi::memFullErr}, {false}},
        {"cap reached by the second", 150, 0, 0, {100, 100, 50}, {0, pi::memFullErr, 0}, {true, false, true}},
        {"second allocation fails", std::nullopt, 2, 0, {10, 10, 10}, {0, pi::memFullErr, 0}, {true, false, true}},
        {"second lock fails", std::nullopt, 0, 2, {10, 10, 10}, {0, 0, 0}, {true, false, true}},
        {"empty buffer", std::nullopt, 0, 0, {0}, {0}, {true}},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.bufferCap = c.cap;
        options.failBufferAllocation = c.failAllocation;
        options.failBufferLock = c.failLock;
        options.failOnLeak = true;
        const RunResult result = runScript([&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) {
            if (sel != pi::filterSelectorStart) return;
            pi::BufferProcs* bp = r->bufferProcs;
            std::vector<pi::BufferID> live;
            for (std::size_t i = 0; i < c.sizes.size(); ++i) {
                pi::BufferID id = nullptr;
                EXPECT_EQ(bp->allocateProc(c.sizes[i], &id), c.expectedAllocations[i]) << c.what << " #" << i;
                // Lock only what was allocated: a failed allocation leaves `id` null.
                char* p = id ? bp->lockProc(id, 1) : nullptr;
                EXPECT_EQ(p != nullptr, c.expectedLocks[i]) << c.what << " #" << i;
                if (p) bp->unlockProc(id);
                if (id) live.push_back(id);
            }
            // Freeing every buffer that was allocated, including those whose lock failed, keeps
            // the run ok under failOnLeak.
            for (pi::BufferID id : live) bp->freeProc(id);
        }, options);
        EXPECT_TRUE(result.ok()) << c.what << ": " << result.message();
    }
}

// Leaks are counted whether or not they fail the run. failOnLeak only decides whether they turn
// the run into an error.
TEST(Session, LeftoverHandlesAndBuffersAreLeaks) {
    for (const bool failOnLeak : {false, true}) {
        RunOptions options;
        options.failOnLeak = failOnLeak;
        const RunResult result = runScript([&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) {
            // The parameter block passes to the host: no leak.
            if (sel == pi::filterSelectorFinish) r->parameters = r->handleProcs->newProc(64);
            if (sel != pi::filterSelectorStart) return;
            r->handleProcs->newProc(40);
            pi::BufferID id = nullptr;
            r->bufferProcs->allocateProc(1000, &id);
            // A write descriptor that is opened and never closed counts as a leaked token.
            r->descriptorParameters->writeDescriptorProcs->openWriteDescriptorProc();
        }, options);
        const auto& l = result.leaks;
        // Exactly one of each is left: the 40-byte handle, the 1000-byte buffer and the open write
        // token.
        EXPECT_EQ(std::tuple(l.handles, l.handleBytes, l.buffers, l.bufferBytes, l.writeTokens), std::tuple(1, 40u, 1, 1000u, 1));
        EXPECT_EQ(result.ok(), !failOnLeak);
        if (failOnLeak) {
            EXPECT_NE(result.hostError.find("leaked 1 handle"), std::string::npos) << result.hostError;
        }
    }
}

TEST(Session, DescriptorsCarryPar1AndDRes) {
    // The module may record the text with or without its terminator.
    for (const std::size_t length : {19u, 18u}) {
        RunOptions options;
        options.par1 = "vek  Parameter0 5 ";
        options.dRes = 3;
        std::string readText;
        pi::int32 readDRes = 0;
        // The key list ends at 0. The host marks each key it returns in this list, which is
        // checked after the run.
        pi::uint32 keys[] = {pi::keyPar1, 0};
        const RunResult result = runScript([&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) {
            pi::PIDescriptorParameters* dp = r->descriptorParameters;
            if (sel == pi::filterSelectorPrepare) {
                pi::PIReadDescriptor t = dp->readDescriptorProcs->openReadDescriptorProc(dp->descriptor, keys);
                ASSERT_NE(t, nullptr);
                pi::uint32 key, type;
                pi::int32 flags;
                while (dp->readDescriptorProcs->getKeyProc(t, &key, &type, &flags)) {
                    if (key == pi::keyPar1) {
                        EXPECT_EQ(type, pi::typeText);
                        pi::int32 wrong = 0;
                        // Reading a text key as an integer must fail. The failure also sticks to
                        // the token and shows up at close.
                        EXPECT_NE(dp->readDescriptorProcs->getIntegerProc(t, &wrong), 0) << "a text is no integer";
                        pi::Handle h = nullptr;
                        ASSERT_EQ(dp->readDescriptorProcs->getTextProc(t, &h), 0);
                        // The handle holds exactly the text's length, so the string is built from
                        // its size and not from a terminator.
                        readText.assign(*h, std::size_t(r->handleProcs->getSizeProc(h)));
                        r->handleProcs->disposeProc(h);
                    } else if (key == pi::keyDRes) {
                        EXPECT_EQ(type, pi::typeInteger);
                        dp->readDescriptorProcs->getIntegerProc(t, &readDRes);
                    }
                }
                // The wrong-type read above makes closing report an error, even though every later
                // read succeeded.
                EXPECT_NE(dp->readDescriptorProcs->closeReadDescriptorProc(t), 0) << "the failed read is sticky";
            } else if (sel == pi::filterSelectorFinish) {
                pi::PIWriteDescriptor w = dp->writeDescriptorProcs->openWriteDescriptorProc();
                // The full 19 bytes of the source text include its terminator, so with `length` 18
                // the copy leaves it out.
                pi::Handle h = r->handleProcs->newProc(pi::int32(length));
                std::memcpy(*h, "vek  Parameter0 1 ", length);
                EXPECT_EQ(dp->writeDescriptorProcs->putTextProc(w, pi::keyPar1, h), 0);
                pi::Handle out = nullptr;
                EXPECT_EQ(dp->writeDescriptorProcs->closeWriteDescriptorProc(w, &out), 0);
                dp->descriptor = out;  // neither the text nor the old descriptor is disposed
            }
        }, options);
        EXPECT_TRUE(result.ok()) << result.message();
        // The dRes value given in the options comes back under its own key as an integer.
        EXPECT_EQ(readText, "vek  Parameter0 5 ") << "no terminator in the handle";
        EXPECT_EQ(readDRes, 3);
        EXPECT_EQ(keys[0], pi::typeNull) << "a returned key is crossed out";
        // The text written at Finish becomes par1Out without a terminator, for both lengths.
        EXPECT_EQ(result.par1Out, "vek  Parameter0 1 ");
        // Neither the written text handle nor the old descriptor was disposed, yet no leak is
        // reported: once passed back, the host owns them.
        EXPECT_FALSE(result.leaks.any()) << result.leaks.describe();
    }
}

// The callback table and the advance pointer are copied during a run and called after it has
// ended. The calls must fail without crashing.
TEST(Session, CallbacksOutsideARunFailQuietly) {
    pi::HandleProcs handles{};
    pi::AdvanceStateProc advance = nullptr;
    runScript([&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) {
        if (sel == pi::filterSelectorPrepare) handles = *r->handleProcs, advance = r->advanceState;
    });
    // Outside a run, allocation returns null and advanceState returns a nonzero error.
    EXPECT_EQ(handles.newProc(10), nullptr);
    EXPECT_NE(advance(), 0);
}

// --- The fake module, loaded from its file ----------------------------------------------------

const Module& fakeModule() {
    // The module is loaded on first use and then shared by every test in this file. The
    // function-local static lives until the program exits.
    static const Module module(FAKE_MODULE_PATH);
    return module;
}

// The orders travel to the fake module as its par1 text. failOnLeak is forced on, so any leak in
// the module fails the test. The options arrive by value, so the caller's copy is left untouched.
RunResult runFake(Image& image, const std::string& orders, RunOptions options = {}) {
    options.par1 = orders;
    options.failOnLeak = true;
    return runFilter(fakeModule().entry(), image, options);
}

// Computes what the fake module should produce: planes 0..2 inverted inside the selection, or
// inside the whole image when there is none. Any further plane, such as alpha, and every pixel
// outside the selection are copied unchanged.
Image inverted(const Image& image, std::optional<Selection> selection = std::nullopt) {
    Image out = image;
    const Selection s = selection.value_or(Selection{0, 0, image.width, image.height});
    for (int y = s.y; y < s.y + s.height; ++y)
        for (int x = s.x; x < s.x + s.width; ++x)
            for (int p = 0; p < 3; ++p) out.set(x, y, p, std::uint16_t(image.maxValue() - image.at(x, y, p)));
    return out;
}

struct TilingCase {
    int width, height, channels, depth;
    std::string orders;
    std::optional<Selection> selection;
};

class FakeTiling : public ::testing::TestWithParam<TilingCase> {};

// Tiles, margins, padding and selections must not show in the result: every pixel is inverted
// exactly once and alpha is carried through.
TEST_P(FakeTiling, ResultIsIndependentOfTheTiling) {
    // The image is inverted once into `expected` before the run changes it in place.
    const TilingCase& c = GetParam();
    Image image = hosttest::patternImage(c.width, c.height, c.channels, c.depth);
    const Image expected = inverted(image, c.selection);
    RunOptions options;
    options.selection = c.selection;
    const RunResult result = runFake(image, c.orders, options);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(image, expected);
    EXPECT_FALSE(result.leaks.any());
    // Told to, it converts every tile's first pixel to HSB and back: each call counted, each round trip exact.
    int tiles = 0, colours = -1;
    // The module reports its counts in par1Out as "tiles=N colors=M". Both numbers must parse, or
    // the comparisons below would use the defaults.
    ASSERT_EQ(std::sscanf(result.par1Out.c_str(), "tiles=%d colors=%d", &tiles, &colours), 2) << result.par1Out;
    // With "color=1" in the orders, each tile makes one round trip, so the colour count must equal
    // the tile count. Without it, the count must be 0.
    EXPECT_EQ(colours, c.orders.find("color=1") != std::string::npos ? tiles : 0) << result.par1Out;
    // Each round trip is two service calls, one into HSB and one back.
    EXPECT_EQ(result.colorServiceCalls, 2 * colours);
}

// The cases cover a single pixel, sizes that are no multiple of the tile, alpha, both depths, and
// selections. One selection, Selection{30, 12, 1, 1} in a 31 by 13 image, is only the bottom-right
// pixel.
INSTANTIATE_TEST_SUITE_P(
    Host, FakeTiling,
    ::testing::Values(TilingCase{1, 1, 3, 8, "tile=0", {}}, TilingCase{23, 17, 3, 8, "tile=5 margin=2", {}},
                      TilingCase{23, 17, 4, 8, "tile=5 margin=2 inpad=0", {}},
                      TilingCase{23, 17, 4, 16, "tile=7 margin=3 outmargin=1", {}},
                      TilingCase{9, 8, 3, 16, "tile=8 margin=1 inpad=255 outpad=-2", {}},
                      TilingCase{31, 13, 3, 8, "tile=4 margin=2 outmargin=1", Selection{3, 2, 17, 9}},
                      TilingCase{31, 13, 4, 16, "tile=6 margin=5", Selection{30, 12, 1, 1}},
                      TilingCase{20, 11, 3, 8, "tile=3 advance=1", {}},
                      TilingCase{20, 11, 4, 16, "tile=3 margin=1 advance=1", Selection{1, 1, 18, 9}},
                      TilingCase{12, 12, 3, 8, "tile=5 margin=1 buffer=64", {}},
                      TilingCase{8, 8, 3, 8, "tile=4 color=1", {}}));

// --- Streamed sessions ---------------------------------------------------------------------------

// Rows of an image in memory; checks that each row is read once and written once, in order. Reading
// row `failAt` throws, as a broken file does. A `late` stream copies a row handed to writeRows only
// when awaitWritten asks for it, as a writer on a thread of its own does: a window that changes a
// lent row before then shows up as a wrong pixel.
class MemoryRowStream final : public RowStream {
public:
    // `written_` starts as a zeroed copy of the source, so any row the session never writes stays
    // zero and fails the comparison. Only one of the two sample vectors is in use, and assigning
    // over the other, empty one does nothing.
    explicit MemoryRowStream(const Image& source, int failAt = -1, bool late = false)
        : source_(source), written_(source), failAt_(failAt), late_(late) {
        written_.samples8.assign(written_.samples8.size(), 0);
        written_.samples16.assign(written_.samples16.size(), 0);
    }
    int width() const override { return source_.width; }
    int height() const override { return source_.height; }
    int channels() const override { return source_.channels; }
    int depth() const override { return source_.depth; }
    void readRows(std::uint8_t* rows, int count) override {
        // Reads must stay within the image. The failure injection comes after this check, so an
        // over-read is reported even when the stream is about to throw.
        EXPECT_LE(read_ + count, source_.height) << "read past the last row";
        // A read throws as soon as it would include row `failAt_`. For example, with `failAt_`
        // 300, reading 40 rows from row 280 throws, because 280 + 40 > 300, and nothing is copied.
        if (failAt_ >= 0 && read_ + count > failAt_) throw std::runtime_error("broken file at row " + std::to_string(failAt_));
        std::memcpy(rows, bytes(source_) + rowBytes() * std::size_t(read_), rowBytes() * std::size_t(count));
        read_ += count;
        // The peak number of rows read but not yet written is how much the session holds at once.
        // The window bound in the streamed test is checked against it.
        peakHeld_ = std::max(peakHeld_, read_ - writtenRows_);
    }
    void writeRows(const std::uint8_t* rows, int count) override {
        // A row may only be written after it was read, and row order is enforced because writes
        // append at `writtenRows_`.
        EXPECT_LE(writtenRows_ + count, read_) << "a row written before it was read";
        // Only the pointer is kept. The session must keep those bytes unchanged until awaitWritten
        // copies them.
        lent_.push_back({rows, writtenRows_, count});
        writtenRows_ += count;
        if (!late_) awaitWritten(writtenRows_);
    }
    void awaitWritten(int rows) noexcept override {
        // Blocks were lent in row order, so the copying stops at the first block that starts at
        // `rows` or later. A block is copied whole, even when it reaches past `rows`.
        for (; !lent_.empty() && lent_.front().first < rows; lent_.pop_front()) {
            const Lent& l = lent_.front();
            std::memcpy(bytes(written_) + rowBytes() * std::size_t(l.first), l.rows, rowBytes() * std::size_t(l.count));
        }
    }

    const Image& written() const { return written_; }
    int rowsWritten() const { return writtenRows_; }
    int peakHeld() const { return peakHeld_; }
    bool allCollected() const { return lent_.empty(); }

private:
    struct Lent {
        const std::uint8_t* rows;
        int first, count;
    };
    // Rows are packed with no padding: width times channels times bytes per sample. A 451-pixel
    // RGB 8-bit row is 1353 bytes.
    std::size_t rowBytes() const { return std::size_t(source_.width) * source_.channels * (source_.depth / 8); }
    static std::uint8_t* bytes(Image& i) {
        return i.depth == 16 ? reinterpret_cast<std::uint8_t*>(i.samples16.data()) : i.samples8.data();
    }
    // The const_cast only lets both overloads share one body. The const overload is used only to
    // read from `source_`.
    static const std::uint8_t* bytes(const Image& i) { return bytes(const_cast<Image&>(i)); }

    // The source is held by reference, so the image must outlive the stream.
    const Image& source_;
    Image written_;
    int failAt_;
    bool late_;
    std::deque<Lent> lent_;
    int read_ = 0, writtenRows_ = 0, peakHeld_ = 0;
};

// The module's own tiling: cores of `tile`, requested with `margin` towards the neighbours, the
// last core of a row or column taking what is left when that is at most tile + margin.
std::vector<pi::Rect16> tilesOf(const pi::Rect16& f, int tile, int margin) {
    // Cuts [from, to) into cores. For 0..451 with tile 200 and margin 50: 451 > 250 gives 0..200,
    // 251 > 250 gives 200..400, and 51 <= 250 gives 400..451.
    const auto cuts = [&](int from, int to) {
        std::vector<std::pair<int, int>> cores;
        for (int at = from; at < to;) {
            const int end = to - at <= tile + margin ? to : at + tile;
            cores.emplace_back(at, end);
            at = end;
        }
        return cores;
    };
    std::vector<pi::Rect16> tiles;
    for (const auto& [top, bottom] : cuts(f.top, f.bottom))
        for (const auto& [left, right] : cuts(f.left, f.right))
            tiles.push_back(rect(std::max<int>(f.top, top - margin), std::max<int>(f.left, left - margin),
                                 std::min<int>(f.bottom, bottom + margin), std::min<int>(f.right, right + margin)));
    return tiles;
}

// Requests `tiles` in turn (every plane, edge replication; the input `grow` rows taller each way,
// reaching past the image) and writes each output sample from the input sample, the one mirrored
// across the whole input rectangle and the request's number: margins count, and where requests
// overlap the later one's output must win on both paths. Records the selectors in `calls`.
void scriptTiles(std::vector<pi::Rect16> given, int grow, std::vector<pi::int16>* calls = nullptr) {
    // The script owns its tile list and a counter `next` that counts Continue calls. The lambda is
    // mutable so that counter can advance.
    script() = [tiles = std::move(given), grow, calls, next = std::size_t(0)](pi::int16 sel, pi::FilterRecord* r,
                                                                               intptr_t*, pi::int16*) mutable {
        if (calls) calls->push_back(sel);
        // Publishes the next tile's request, or empty rectangles once every tile has been served,
        // which ends the run.
        auto publish = [&] {
            if (next == tiles.size()) {
                r->inRect = r->outRect = rect(0, 0, 0, 0);
                return;
            }
            pi::Rect16 in = tiles[next];
            // Only the input grows, and only vertically. Rows past the image are filled by
            // replication (-1), while the output stays within the tile.
            in.top = pi::int16(in.top - grow);
            in.bottom = pi::int16(in.bottom + grow);
            r->inRect = in;
            r->outRect = tiles[next];
            r->inLoPlane = r->outLoPlane = 0;
            r->inHiPlane = r->outHiPlane = pi::int16(r->planes - 1);
            r->inputPadding = r->outputPadding = -1;
        };
        if (sel == pi::filterSelectorStart) publish();
        if (sel != pi::filterSelectorContinue) return;
        // The rectangles are copied by value before `publish` overwrites them for the next
        // request.
        const pi::Rect16 in = r->inRect, out = r->outRect;
        const int bytes = r->depth / 8, planes = r->planes;
        const auto inAt = [&](int x, int y, int p) {
            std::uint16_t v = 0;  // little-endian: an 8-bit sample fills the low byte
            std::memcpy(&v, static_cast<const std::uint8_t*>(r->inData) + (y - in.top) * r->inRowBytes +
                                ((x - in.left) * planes + p) * bytes, std::size_t(bytes));
            return v;
        };
        for (int y = out.top; y < out.bottom; ++y)
            for (int x = out.left; x < out.right; ++x)
                for (int p = 0; p < planes; ++p) {
                    // The point mirrored across the whole input rectangle. With input columns
                    // 0..199, column 0 maps to 199. It always falls inside the input, because the
                    // input contains the output tile.
                    const int mirrored = inAt(in.left + in.right - 1 - x, in.top + in.bottom - 1 - y, p);
                    // Adding next * 7 makes each request's output differ, so in an overlap the
                    // surviving value shows which request won. For 8-bit data, only the low byte
                    // is stored.
                    const auto v = std::uint16_t(inAt(x, y, p) / 2 + mirrored / 3 + next * 7);
                    std::memcpy(static_cast<std::uint8_t*>(r->outData) + (y - out.top) * r->outRowBytes +
                                    ((x - out.left) * planes + p) * bytes, &v, std::size_t(bytes));
                }
        ++next;
        publish();
    };
}

struct StreamCase {
    int width, height, channels, depth;
    std::optional<Selection> selection;
    int tile, margin, grow;
    // An empty list means the requests come from tilesOf.
    std::vector<pi::Rect16> requests = {};  // instead of the module's tiling; `tile` then only bounds the window
};

class StreamedAsWhole : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamedAsWhole, SamePixelsEveryRowWrittenOnceInOrder) {
    // The same source, scripts and options feed both paths, so any difference in pixels comes from
    // the streaming.
    const StreamCase c = GetParam();
    const Image source = hosttest::patternImage(c.width, c.height, c.channels, c.depth, 7);
    RunOptions options;
    options.selection = c.selection;
    const Selection s = c.selection.value_or(Selection{0, 0, c.width, c.height});
    const auto tiles =
        c.requests.empty() ? tilesOf(rect(s.y, s.x, s.y + s.height, s.x + s.width), c.tile, c.margin) : c.requests;

    Image whole = source;
    scriptTiles(tiles, c.grow);
    const RunResult expected = runFilter(scriptedEntry, whole, options);
    ASSERT_TRUE(expected.ok()) << expected.message();
    // Without a change, a streamed run that passed rows through untouched would also equal
    // `whole`.
    EXPECT_NE(whole, source) << "the script changed nothing: the comparison proves nothing";

    // One pass copies rows as they are written. The other lends them until awaitWritten, which
    // catches a window that reuses a row too early.
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "rows lent to a late writer" : "rows copied at once");
        MemoryRowStream stream(source, -1, late);
        scriptTiles(tiles, c.grow);
        RunResult streamed;
        {
            Session session(stream, options);
            streamed = session.run(scriptedEntry);
        }
        ASSERT_TRUE(streamed.ok()) << streamed.message();
        EXPECT_FALSE(streamed.streamMissed);
        // Both paths must serve the same number of tiles for the same requests.
        EXPECT_EQ(streamed.tilesServed, expected.tilesServed);
        EXPECT_EQ(stream.rowsWritten(), c.height);
        EXPECT_TRUE(stream.allCollected()) << "the window let go of rows the writer had not finished";
        EXPECT_TRUE(stream.written() == whole) << "streamed pixels differ from the whole-image run";
        // The window holds one row of tiles with its margins, not the image.
        EXPECT_LE(stream.peakHeld(), std::min(c.height, c.tile + 2 * c.margin + 2 * c.grow + c.margin + 64));
    }
}

// Each shape runs once whole and twice streamed, so every case costs three runs of the same
// script.
INSTANTIATE_TEST_SUITE_P(
    Shapes, StreamedAsWhole,
    ::testing::Values(
        // The module's own tiling over sizes that are no multiple of the tile.
        StreamCase{451, 263, 3, 8, std::nullopt, 200, 50, 0}, StreamCase{251, 701, 4, 16, std::nullopt, 200, 50, 0},
        // One row of tiles only; one tile only.
        StreamCase{620, 250, 3, 16, std::nullopt, 200, 50, 0}, StreamCase{7, 9, 3, 8, std::nullopt, 200, 50, 0},
        // A selection leaves rows above and below that no request reaches (and that pass the window unasked).
        StreamCase{300, 911, 4, 8, Selection{13, 301, 250, 333}, 200, 50, 0},
        StreamCase{300, 911, 3, 16, Selection{0, 700, 300, 211}, 200, 50, 0},
        StreamCase{50, 700, 3, 8, Selection{0, 230, 50, 300}, 40, 10, 0},
        // Small tiles; requests reaching past the image's top and bottom edges.
        StreamCase{97, 413, 3, 8, std::nullopt, 16, 5, 3}, StreamCase{64, 150, 4, 16, std::nullopt, 32, 1, 40},
        // One tile wide down a tall image: the window's rows move to the front of its store again
        // and again while earlier rows are still lent.
        StreamCase{83, 1500, 3, 8, std::nullopt, 200, 50, 0}, StreamCase{61, 977, 4, 16, std::nullopt, 64, 16, 0},
        // A first request of a few rows, then far taller ones: the store grows while rows are lent.
        StreamCase{40, 900, 3, 8, std::nullopt, 510, 0, 0, {rect(0, 0, 10, 40), rect(5, 0, 400, 40), rect(390, 0, 900, 40)}}));

// The first band covers rows 400..599. The second request returns to rows 0..99, which have
// already passed the window.
TEST(StreamedSession, RequestAboveTheWrittenRowsIsRefusedForTheWholeImagePath) {
    const Image source = hosttest::patternImage(50, 600, 3, 8);
    // The second tile goes back above rows the first band let go.
    scriptTiles({rect(400, 0, 600, 50), rect(0, 0, 100, 50)}, 0);
    MemoryRowStream stream(source);
    Session session(stream, {});
    const RunResult r = session.run(scriptedEntry);
    // The stream misses the request, so the run fails instead of serving wrong rows.
    EXPECT_TRUE(r.streamMissed);
    EXPECT_FALSE(r.ok());
    // A failed run stops before writing the remaining rows, so the output is left incomplete.
    EXPECT_LT(stream.rowsWritten(), 600) << "an unfinished run must not complete the output";
}

// A reading that fails part way: the error reaches the caller once the module finished.
TEST(StreamedSession, AFileErrorIsThrownAfterFinish) {
    // The recorded selectors show which call the module received last before the exception
    // escaped.
    std::vector<pi::int16> selectors;
    scriptTiles({rect(0, 0, 250, 40), rect(200, 0, 500, 40)}, 0, &selectors);
    const Image source = hosttest::patternImage(40, 500, 3, 8);
    // Reading throws once a read would include row 300. That happens during the second tile, which
    // needs rows up to 500.
    MemoryRowStream stream(source, 300);
    Session session(stream, {});
    // The exception still reaches the caller, but only after the session has ended the module
    // properly.
    EXPECT_THROW(session.run(scriptedEntry), std::runtime_error);
    ASSERT_FALSE(selectors.empty());
    // Finish must be the last call the module saw, whatever happened during reading.
    EXPECT_EQ(selectors.back(), pi::filterSelectorFinish);
}

// --- Colour services -----------------------------------------------------------------------------

struct Known {
    pi::int16 space;
    pi::int16 rgb[3];
    pi::int16 expected[4];
};

TEST(ColorServices, KnownColours) {
    // Hue is in degrees and the other HSB and HSL components run 0..255. Gray of pure red is 0.299
    // * 255 = 76.2, rounded to 76. Lab scales L* to 0..255 and offsets a* and b* by 128: 53.2 *
    // 2.55 ≈ 136, 80.1 + 128 ≈ 208, 67.2 + 128 ≈ 195.
    const Known cases[] = {
        {pi::plugIncolorServicesHSBSpace, {255, 0, 0}, {0, 255, 255, 0}},
        {pi::plugIncolorServicesHSBSpace, {0, 0, 255}, {240, 255, 255, 0}},
        {pi::plugIncolorServicesHSBSpace, {128, 128, 128}, {0, 0, 128, 0}},
        {pi::plugIncolorServicesHSLSpace, {0, 255, 0}, {120, 255, 128, 0}},
        {pi::plugIncolorServicesHSLSpace, {255, 255, 255}, {0, 0, 255, 0}},
        {pi::plugIncolorServicesCMYKSpace, {255, 255, 255}, {0, 0, 0, 0}},
        {pi::plugIncolorServicesCMYKSpace, {0, 0, 0}, {0, 0, 0, 255}},
        {pi::plugIncolorServicesCMYKSpace, {255, 0, 0}, {0, 255, 255, 0}},
        {pi::plugIncolorServicesGraySpace, {255, 255, 255}, {255, 0, 0, 0}},
        {pi::plugIncolorServicesGraySpace, {255, 0, 0}, {76, 0, 0, 0}},
        {pi::plugIncolorServicesLabSpace, {255, 255, 255}, {255, 128, 128, 0}},
        {pi::plugIncolorServicesLabSpace, {0, 0, 0}, {0, 128, 128, 0}},
        {pi::plugIncolorServicesLabSpace, {255, 0, 0}, {136, 208, 195, 0}},  // L* 53.2, a* 80.1, b* 67.2
    };
    for (const Known& c : cases) {
        // Conversion is done in place on four components, with the fourth input zero.
        pi::int16 v[4] = {c.rgb[0], c.rgb[1], c.rgb[2], 0};
        ASSERT_EQ(convertColor(pi::plugIncolorServicesRGBSpace, c.space, v), pi::noErr);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(v[i], c.expected[i]) << "space " << c.space << " colour " << c.rgb[0] << "," << c.rgb[1] << ","
                                           << c.rgb[2] << " component " << i;
    }
}

// Worst differences after RGB -> space -> RGB over a grid of colours. A hue step of one degree moves a
// component of a saturated colour by up to 255 / 120, so the hue spaces get 3. 8-bit Lab is coarse
// near black in sRGB, so its RGB round trip is loose there; the Lab values themselves must come back
// within 2 from a trip through RGB.
TEST(ColorServices, RoundTripsThroughEverySpaceStayClose) {
    // ASSERT inside this lambda returns only from the lambda. A failed conversion is reported, but
    // the loop goes on.
    const auto convert = [](pi::int16 from, pi::int16 to, pi::int16 (&v)[4]) { ASSERT_EQ(convertColor(from, to, v), pi::noErr); };
    const pi::int16 rgb = pi::plugIncolorServicesRGBSpace, lab = pi::plugIncolorServicesLabSpace;
    const std::pair<pi::int16, int> spaces[] = {{rgb, 0}, {pi::plugIncolorServicesHSBSpace, 3},
                                                {pi::plugIncolorServicesHSLSpace, 3}, {pi::plugIncolorServicesCMYKSpace, 1}};
    // The steps 15, 17 and 51 each land on 255, so the grid holds 18 * 16 * 6 = 1728 colours,
    // corners included.
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 51) {
                const std::string colour = std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b);
                for (const auto& [space, tolerance] : spaces) {
                    pi::int16 v[4] = {pi::int16(r), pi::int16(g), pi::int16(b), 0};
                    convert(rgb, space, v);
                    convert(space, rgb, v);
                    EXPECT_LE(std::max({std::abs(v[0] - r), std::abs(v[1] - g), std::abs(v[2] - b)}), tolerance)
                        << space << ": " << colour;
                }
                // Lab is checked from its own side: Lab to RGB to Lab must return within 2 of the
                // first Lab values.
                pi::int16 first[4] = {pi::int16(r), pi::int16(g), pi::int16(b), 0};
                convert(rgb, lab, first);
                pi::int16 again[4] = {first[0], first[1], first[2], 0};
                convert(lab, rgb, again);
                convert(rgb, lab, again);
                EXPECT_LE(std::max({std::abs(again[0] - first[0]), std::abs(again[1] - first[1]), std::abs(again[2] - first[2])}), 2)
                    << "Lab of " << colour;
            }
}

TEST(ColorServices, GrayGoesToNeutralAndBack) {
    // All 256 levels: gray becomes an equal RGB triple, and that triple maps back to the same
    // level exactly.
    for (int g = 0; g < 256; ++g) {
        pi::int16 v[4] = {pi::int16(g), 0, 0, 0};
        ASSERT_EQ(convertColor(pi::plugIncolorServicesGraySpace, pi::plugIncolorServicesRGBSpace, v), pi::noErr);
        EXPECT_TRUE(v[0] == g && v[1] == g && v[2] == g) << g;
        ASSERT_EQ(convertColor(pi::plugIncolorServicesRGBSpace, pi::plugIncolorServicesGraySpace, v), pi::noErr);
        EXPECT_EQ(v[0], g);
    }
}

TEST(ColorServices, OutOfRangeInputIsClampedAndUnknownSpacesRefused) {
    // Components outside 0..255 are clamped before converting. The resulting hue must still fall
    // within 0..359.
    pi::int16 v[4] = {300, -5, 1000, 0};
    ASSERT_EQ(convertColor(pi::plugIncolorServicesRGBSpace, pi::plugIncolorServicesHSBSpace, v), pi::noErr);
    EXPECT_GE(v[0], 0);
    EXPECT_LT(v[0], 360);
    pi::int16 hue[4] = {-30, 255, 255, 0};  // -30 degrees is 330
    ASSERT_EQ(convertColor(pi::plugIncolorServicesHSBSpace, pi::plugIncolorServicesRGBSpace, hue), pi::noErr);
    // 330 degrees is red with some blue: R is at maximum and B = 255 * (360 - 330) / 60 = 127.5,
    // which rounds to 128.
    EXPECT_EQ(std::tuple(hue[0], hue[1], hue[2]), std::tuple(255, 0, 128));
    pi::int16 w[4] = {1, 2, 3, 4};
    // XYZ as a target and the chosen space as a source are both refused with paramErr.
    EXPECT_EQ(convertColor(pi::plugIncolorServicesRGBSpace, pi::plugIncolorServicesXYZSpace, w), pi::paramErr);
    EXPECT_EQ(convertColor(pi::plugIncolorServicesChosenSpace, pi::plugIncolorServicesRGBSpace, w), pi::paramErr);
    EXPECT_EQ(w[0], 1) << "a refused conversion leaves the components alone";
}

}  // namespace
