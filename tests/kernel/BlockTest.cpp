// Pixel blocks: the cursor, geometry, storage lifecycle, copies, failure cleanup and conversions.
#include "BlockTestSupport.h"
#include "support/Thrown.h"

#include <atomic>
#include <random>
#include <tuple>
#include <vector>

#include "kernel/WorkerPool.h"
#include "kernel/ops/FastPath.h"

using namespace KERNEL;
using blocktest::BlockPtr;
using blocktest::sample;
using blocktest::Wrapped;

namespace {

// Fixture for the block tests; it adds no members of its own to blocktest::KernelTest, whose host
// object the tests use to count buffers, allocations and conversion calls.
class PixelBlockTest : public blocktest::KernelTest {};

// ---------------------------------------------------------------------------------------------------
// Cursor

struct CursorCase {
    // Image position passed to getPixel; it may lie outside the block.
    int32_t x, y;
    // Expected stored column and row of the cursor, and how many columns and rows remain from
    // there to the block's far edges, counting the current one.
    uint32_t column, row, columnsLeft, rowsLeft;
    // Expected distance from the requested position to the nearest stored pixel on each side; zero
    // when the position lies inside on that axis.
    uint32_t clampLeft, clampRight, clampTop, clampBottom;
};

// getPixel holds a position to the nearest stored pixel and reports how far outside it was on each
// side.
TEST_F(PixelBlockTest, CursorClampsOnAllFourSides) {
    // 4 x 3 stored pixels at image position (2, 5).
    Wrapped b(kModeRGB, 1, 3, 4, 3, 0, 2, 5);
    // The block covers x 2..5 and y 5..7. For (-1, 6): column 0, row 1, clampLeft 2 - (-1) = 3,
    // columnsLeft 4 - 0 = 4 and rowsLeft 3 - 1 = 2. For (0, 10): clampLeft 2 and clampBottom 10 -
    // 7 = 3.
    const CursorCase cases[] = {
        {2, 5, 0, 0, 4, 3, 0, 0, 0, 0},   // first pixel
        {5, 7, 3, 2, 1, 1, 0, 0, 0, 0},   // last pixel
        {-1, 6, 0, 1, 4, 2, 3, 0, 0, 0},  // left
        {6, 6, 3, 1, 1, 2, 0, 1, 0, 0},   // right, one past
        {9, 6, 3, 1, 1, 2, 0, 4, 0, 0},   // right, further
        {3, 3, 1, 0, 3, 3, 0, 0, 2, 0},   // above
        {3, 8, 1, 2, 3, 1, 0, 0, 0, 1},   // below, one past
        {0, 10, 0, 2, 4, 1, 2, 0, 0, 3},  // below left corner
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "x=" << t.x << " y=" << t.y);
        cPixel c;
        b->getPixel(c, t.x, t.y);
        // All eight fields are compared as one tuple, so a failure prints every value together.
        EXPECT_EQ(std::tie(c.column, c.row, c.columnsLeft, c.rowsLeft, c.clampLeft, c.clampRight, c.clampTop, c.clampBottom),
                  std::tie(t.column, t.row, t.columnsLeft, t.rowsLeft, t.clampLeft, t.clampRight, t.clampTop, t.clampBottom));
        // The row stride comes from rowBytes and each RGB pixel has three one-byte samples, so
        // channel 2 of the held pixel lies 2 bytes into it.
        EXPECT_EQ(c.channel[2], b->data + t.row * b->rowBytes + t.column * 3 + 2);
    }
}

// Moving from outside the block repeats the edge pixel until the block is reached, and the last
// column and row repeat beyond it.
TEST_F(PixelBlockTest, CursorRepeatsEdgePixelsWhenMoving) {
    // A 4 x 4 working-mode block at the origin, with 4 bytes per sample and 12 per pixel.
    Wrapped b(kModeRGB32, 4, 12, 4, 4);
    const struct {
        int32_t x, y, right, down;
        uint32_t column, row;
    } cases[] = {{-3, 0, 3, 0, 0, 0}, {-3, 0, 4, 0, 1, 0}, {4, 0, 2, 0, 3, 0},
                 {0, -2, 0, 2, 0, 0}, {0, -2, 0, 3, 0, 1}, {0, -2, 0, 5, 0, 3}, {0, -2, 0, 6, 0, 3}};
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "from " << t.x << "," << t.y << " right " << t.right << " down " << t.down);
        cPixel c;
        b->getPixel(c, t.x, t.y);
        for (int i = 0; i < t.right; ++i) c.right();
        for (int i = 0; i < t.down; ++i) c.down();
        EXPECT_EQ(std::tie(c.column, c.row), std::tie(t.column, t.row));
        // Offset 8 is channel 2 at 4 bytes per sample.
        EXPECT_EQ(c.channel[2], b->data + t.row * b->rowBytes + t.column * 12 + 8);
    }
}

TEST_F(PixelBlockTest, CursorWithSamplingTwoRoundsToNearestStoredPixel) {
    // 10 x 10 image pixels stored as 5 x 5.
    Wrapped b(kModeRGB, 1, 3, 10, 10, 0, 0, 0, 2);
    const struct {
        int32_t x;
        uint32_t column, clampRight;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, 2, 0}, {8, 4, 0}, {9, 4, 1}};
    for (const auto& t : cases) {
        cPixel c;
        b->getPixel(c, t.x, 0);
        EXPECT_EQ(c.column, t.column) << "x=" << t.x;
        EXPECT_EQ(c.clampRight, t.clampRight) << "x=" << t.x;
        EXPECT_EQ(c.channel[0], b->data + t.column * 3) << "x=" << t.x;
    }
}

// Blocks with no rows, with no columns, or built by the default constructor must all give a cursor
// with no channel address and zero counts.
TEST_F(PixelBlockTest, CursorOnBlockWithoutPixelsIsZeroed) {
    Wrapped noRows(kModeRGB, 1, 3, 4, 0);
    Wrapped noColumns(kModeRGB, 1, 3, 0, 4);
    cPixelBlock empty;
    for (cPixelBlock* b : {noRows.get(), noColumns.get(), &empty}) {
        cPixel c;
        // The column is preset to a nonzero value so the check shows that getPixel overwrites it.
        c.column = 99;
        b->getPixel(c, 5, 5);
        EXPECT_EQ(c.channel[0], nullptr);
        EXPECT_EQ(std::tie(c.column, c.columnsLeft, c.rowsLeft), std::make_tuple(0u, 0u, 0u));
    }
}

// ---------------------------------------------------------------------------------------------------
// Factories and geometry

TEST_F(PixelBlockTest, CreatePicksTheClassForTheModeAndFixesItsSampleSize) {
    // The bytes only need to exist, because this test never reads or writes pixels through them.
    uint8_t memory[64] = {};
    const struct {
        uint16_t mode;
        uint32_t expectedBytesPerSample;
        const std::type_info& type;
    } cases[] = {{kModeGray, 1, typeid(cGRAYSCALEPixelBlock)}, {kModeRGB, 1, typeid(cRGBPixelBlock)},
                 {kModeCMYK, 1, typeid(cCMYKPixelBlock)},     {kModeLab, 1, typeid(cLABPixelBlock)},
                 {kModeRGB32, 4, typeid(cRGB32PixelBlock)},   {kModeRGB16, 2, typeid(cPixelBlock)}};
    for (const auto& t : cases) {
        // Every mode is created with the same arguments. The table shows that the created block's
        // bytesPerSample follows the mode, and that kModeRGB16 gets the base cPixelBlock class.
        BlockPtr b(cPixelBlock::create(memory, 2, 2, 2, 6, 0, 1, t.mode, 12, 3, 4));
        EXPECT_EQ(typeid(*b), t.type) << "mode " << t.mode;
        EXPECT_EQ(b->bytesPerSample, t.expectedBytesPerSample) << "mode " << t.mode;
        // A view must have the same dynamic class and point at the same pixels.
        BlockPtr view(b->createView());
        EXPECT_EQ(typeid(*view), typeid(*b));
        EXPECT_EQ(view->data, b->data);
    }
}

struct SubBlockCase {
    int32_t parentX, parentY, sampling;
    int32_t x, y, width, height;
    int32_t expectedWidth, expectedHeight;
    // Offsets are counted in stored pixels and rows, so they differ from image offsets when the
    // parent is sampled.
    size_t expectedOffsetPixels, expectedOffsetRows;  // in stored pixels / rows
};

TEST_F(PixelBlockTest, SubBlockClipsToTheParent) {
    // The parent is 10 x 10 image pixels. A rectangle at (8, 8) keeps 10 - 8 = 2 columns and rows.
    // A rectangle wholly to the right keeps width 0, but its data still starts at column 10, the
    // parent's right edge. With sampling 2, image offset (4, 2) becomes stored offset (2, 1),
    // while the width and height stay in image pixels.
    const SubBlockCase cases[] = {
        {0, 0, 1, 8, 8, 5, 5, 2, 2, 8, 8},     // overhangs right and bottom
        {0, 0, 1, -3, 2, 5, 4, 2, 4, 0, 2},    // starts left of the block
        {0, 0, 1, 2, -1, 3, 20, 3, 10, 2, 0},  // taller than the block
        {0, 0, 1, 12, 0, 3, 3, 0, 3, 10, 0},   // entirely to the right
        {0, 0, 1, -9, 0, 3, 3, 0, 3, 0, 0},    // entirely to the left
        {5, 5, 1, 6, 7, 3, 3, 3, 3, 1, 2},     // parent not at the origin
        {0, 0, 2, 4, 2, 4, 4, 4, 4, 2, 1},     // sampled parent: offsets in stored pixels
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "at (" << t.x << ", " << t.y << ") size " << t.width << " x " << t.height);
        Wrapped parent(kModeRGB, 1, 3, 10, 10, 0, t.parentX, t.parentY, t.sampling);
        // subBlock takes image coordinates, so a parent at (5, 5) turns (6, 7) into the offset (1,
        // 2).
        BlockPtr sub(parent->subBlock(t.x, t.y, t.width, t.height));
        // The sub-block's rectangles start at 0 whatever its place in the parent. cRect lists
        // left, right, top and bottom.
        EXPECT_EQ(sub->outerRect, (cRect{0, int16_t(t.expectedWidth), 0, int16_t(t.expectedHeight)}));
        EXPECT_EQ(sub->innerRect, sub->outerRect);
        // The sub-block's data aliases the parent's storage at the clipped corner, using the
        // parent's row stride.
        EXPECT_EQ(sub->data, parent->data + t.expectedOffsetPixels * 3 + t.expectedOffsetRows * parent->rowBytes);
        EXPECT_EQ(sub->sampling, t.sampling);
    }
}

// ---------------------------------------------------------------------------------------------------
// Storage lifecycle

TEST_F(PixelBlockTest, StorageIsRowsTimesRowBytesPlusSlackAndReturnedUnlocked) {
    const struct {
        uint16_t mode;
        int32_t width, height;
        uint32_t expectedSize;
    } cases[] = {
        {kModeRGB, 5, 3, 46},        // T = 45 -> + 1
        {kModeRGB, 2, 1, 8},         // T = 6 -> + 2
        {kModeRGB, 1, 1, 6},         // T = 3 -> + 3
        {kModeRGB32, 3, 1, 36},      // T = 36 -> + 0
        {kModeGray, 0, 4, 0},        // no columns
    };
    for (const auto& t : cases) {
        // Sample and pixel sizes come from the mode tables, so each case describes a real layout
        // of its mode.
        Wrapped src(t.mode, uint32_t(modeBytesPerSample[t.mode]), uint32_t(modeBytesPerPixel[t.mode]), t.width,
                    t.height);
        // createEmpty sizes new storage from the source's geometry and mode and does not copy any
        // pixels.
        BlockPtr empty(src->createEmpty());
        ASSERT_NE(empty->memory, nullptr);
        EXPECT_EQ(empty->memory->Size(), t.expectedSize) << "mode " << t.mode << " " << t.width << "x" << t.height;
        // Unlocked means the block has no data address until lock() is called.
        EXPECT_EQ(empty->data, nullptr) << "createEmpty must return the block unlocked";
        EXPECT_FALSE(empty->memory->IsLocked());
        empty->lock();
        EXPECT_TRUE(empty->memory->IsLocked());
        // A zero-size store may lock without giving an address, so only nonzero sizes are checked.
        if (t.expectedSize != 0) {
            EXPECT_NE(empty->data, nullptr);
        }
        uint8_t* first = empty->data;
        empty->lock();  // a second lock keeps the address
        EXPECT_EQ(empty->data, first);
    }
}

TEST_F(PixelBlockTest, CloneAndConvertedToOwnACopyAndKeepGeometry) {
    Wrapped src(kModeRGB, 1, 3, 4, 3, 0, 10, 20);
    // The inner rectangle is narrower than the outer one (outer is x 10..14, y 20..23), so a copy
    // that kept it can be told apart from one that recomputed it.
    src->innerRect = {11, 13, 21, 22};
    // Neighbouring bytes differ, so a shifted or partial copy fails the memcmp.
    for (size_t i = 0; i < src.memory.size(); ++i) src.memory[i] = uint8_t(i * 7 + 1);

    // clone keeps the dynamic class and gets storage of its own, which comes back unlocked.
    BlockPtr copy(src->clone());
    EXPECT_NE(dynamic_cast<cRGBPixelBlock*>(copy.get()), nullptr);
    EXPECT_EQ(copy->data, nullptr);
    copy->lock();
    EXPECT_EQ(copy->outerRect, src->outerRect);
    EXPECT_EQ(copy->innerRect, src->innerRect);
    // The whole-buffer memcmp passes only if the clone kept the packed 12-byte row stride of 4 RGB
    // pixels.
    EXPECT_EQ(0, std::memcmp(copy->data, src.memory.data(), src.memory.size()));

    BlockPtr working(src->convertedTo(kModeRGB32));
    ASSERT_NE(dynamic_cast<cRGB32PixelBlock*>(working.get()), nullptr);
    // 4 pixels of 12 bytes give a rowBytes of 48.
    EXPECT_EQ(std::tie(working->mode, working->bytesPerSample, working->bytesPerPixel, working->rowBytes),
              std::make_tuple(uint16_t(kModeRGB32), 4u, 12u, 48u));
    EXPECT_EQ(working->innerRect, src->innerRect);
    working->lock();
    // A one-byte sample reaches the 32-bit working size by a left shift of 8, so 200 becomes
    // 51200.
    EXPECT_EQ(sample<int32_t>(*working, 3, 2, 1), int32_t(sample<uint8_t>(*src, 3, 2, 1)) << 8);

    // Copy constructors: same mode and converting.
    cRGBPixelBlock direct(src.get());
    direct.lock();
    EXPECT_EQ(0, std::memcmp(direct.data, src.memory.data(), src.memory.size()));
    cRGB32PixelBlock converting(kModeRGB32, src.get());
    converting.lock();
    EXPECT_EQ(sample<int32_t>(converting, 1, 1, 2), int32_t(sample<uint8_t>(*src, 1, 1, 2)) << 8);
}

TEST_F(PixelBlockTest, ViewsSubBlocksAndDetachedDescriptorsDoNotFreeTheOwnersStorage) {
    Wrapped src(kModeRGB, 1, 3, 6, 6);
    for (size_t i = 0; i < src.memory.size(); ++i) src.memory[i] = uint8_t(i);
    BlockPtr owner(src->clone());
    owner->lock();
    // The Wrapped source keeps its bytes in src.memory, so the only live host buffer is the
    // clone's.
    const size_t buffers = host.liveBuffers();
    ASSERT_EQ(buffers, 1u);
    {
        // Views and sub-blocks alias the owner's storage. Destroying them at the end of this scope
        // must leave the buffer allocated, locked and unchanged.
        BlockPtr view(owner->createView());
        BlockPtr sub(owner->subBlock(2, 2, 3, 3));
        BlockPtr subOfSub(sub->subBlock(1, 1, 1, 1));
        // The offsets add up: (2, 2) plus (1, 1) is pixel (3, 3), at 3 bytes per pixel.
        EXPECT_EQ(subOfSub->data, owner->data + 3 * 3 + 3 * owner->rowBytes);
    }
    EXPECT_EQ(host.liveBuffers(), buffers);
    EXPECT_TRUE(owner->memory->IsLocked());
    EXPECT_EQ(0, std::memcmp(owner->data, src.memory.data(), src.memory.size()));
    {
        // A descriptor block borrows the owner's fields, then lets go of them.
        BlockPtr descriptor(cPixelBlock::createForMode(kModeRGB));
        descriptor->outerRect = owner->outerRect;
        descriptor->sampling = owner->sampling;
        // The descriptor shares the owner's memory handle. detach() drops it, so destroying the
        // descriptor does not free it.
        descriptor->memory = owner->memory;
        descriptor->detach();
        EXPECT_EQ(descriptor->memory, nullptr);
    }
    EXPECT_EQ(host.liveBuffers(), 1u);
    // Only dropping the owner frees the buffer.
    owner.reset();
    EXPECT_EQ(host.liveBuffers(), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Refused memory

TEST_F(PixelBlockTest, RefusedAllocationThrowsAndLeaksNothing) {
    Wrapped src(kModeRGB, 1, 3, 4, 4);
    const struct {
        const char* what;
        std::function<cPixelBlock*(cPixelBlock*)> make;
    } makers[] = {
        {"clone", [](cPixelBlock* s) { return s->clone(); }},
        {"convertedTo", [](cPixelBlock* s) { return s->convertedTo(kModeRGB32); }},
        {"createEmpty", [](cPixelBlock* s) { return s->createEmpty(kModeRGB16); }},
        {"converting constructor", [](cPixelBlock* s) -> cPixelBlock* { return new cRGB32PixelBlock(kModeRGB32, s); }},
        {"copy constructor", [](cPixelBlock* s) -> cPixelBlock* { return new cRGBPixelBlock(s); }},
    };
    for (const auto& m : makers) {
        SCOPED_TRACE(m.what);
        for (bool lockFails : {false, true}) {
            // In the first pass the next allocation, number allocations + 1, is set to fail. In
            // the second pass locks are refused. The expected messages tell the two failures
            // apart.
            host.failAllocationAt = lockFails ? 0 : host.allocations + 1;
            host.failLocks = lockFails;
            // thrown runs the lambda and gives back the caught cMEMException, or nothing if none
            // was thrown. Any block that does get built dies inside the lambda.
            const auto e = testsupport::thrown<cMEMException>([&] { BlockPtr b(m.make(src.get())); });
            // Locks are allowed again before ASSERT_TRUE, which would otherwise leave the test
            // with refusals still switched on.
            host.failLocks = false;
            ASSERT_TRUE(e) << "no exception";
            EXPECT_EQ(e->message(), lockFails ? "could not lock handle" : "could not allocate mem handle");
            // Whichever step fails, the handle of the partly built block must already be freed.
            EXPECT_EQ(host.liveBuffers(), 0u) << "the handle of a half-built block must be freed";
        }
    }
}

TEST_F(PixelBlockTest, StorageBeyondFourGigabytesIsRefusedNotTruncated) {
    // 32767 x 32767 working pixels need about 12 GiB; a 32-bit size would wrap to a small buffer.
    cPixelBlock huge(nullptr, cRect{0, 32767, 0, 32767}, cRect{0, 32767, 0, 32767}, 4, 12, 1, kModeRGB32, 0);
    const int before = host.allocations;
    EXPECT_THROW({ BlockPtr b(huge.createEmpty()); }, cMEMException);
    EXPECT_EQ(host.allocations, before);
}

// ---------------------------------------------------------------------------------------------------
// Copies

// Same mode, different row padding or pixel size (a host layout with an extra plane): the common
// bytes of every pixel are copied, padding and extra planes stay.
TEST_F(PixelBlockTest, CopyToCopiesTheCommonBytesAcrossLayouts) {
    const struct {
        uint32_t srcPixel, srcRow, dstPixel, dstRow;
    } cases[] = {{3, 11, 3, 13}, {3, 6, 4, 8}};
    for (const auto& t : cases) {
        Wrapped src(kModeRGB, 1, t.srcPixel, 2, 2, t.srcRow);
        // The destination is filled with 0xEE so bytes that are not copied stay recognisable.
        Wrapped dst(kModeRGB, 1, t.dstPixel, 2, 2, t.dstRow, 0, 0, 1, 0xEE);
        for (size_t i = 0; i < src.memory.size(); ++i) src.memory[i] = uint8_t(i + 1);
        src->copyTo(dst.get());
        for (size_t i = 0; i < dst.memory.size(); ++i) {
            // The destination byte index is split into row, pixel and byte within the pixel. With
            // dstRow 8 and dstPixel 4, i = 13 is row 1, column 1, byte 1, so it must equal source
            // byte 1 * 6 + 1 * 3 + 1 = 10.
            const size_t row = i / t.dstRow, column = i % t.dstRow / t.dstPixel, k = i % t.dstRow % t.dstPixel;
            // Bytes past the two pixels (row padding) or past the three samples (the extra plane)
            // must still hold the 0xEE fill.
            const bool copied = column < 2 && k < 3;
            EXPECT_EQ(dst.memory[i], copied ? src.memory[row * t.srcRow + column * t.srcPixel + k] : 0xEE) << i;
        }
    }
}

TEST_F(PixelBlockTest, CopyToWithMismatchedStoredSizeLeavesDestinationUntouched) {
    const struct {
        uint16_t destinationMode;
        uint32_t bps, bpp;
        int32_t width, height;
    } cases[] = {
        {kModeRGB, 1, 3, 4, 5},     // one row more
        {kModeRGB, 1, 3, 3, 4},     // one column less
        {kModeRGB32, 4, 12, 4, 3},  // different mode, one row less
    };
    // The source is 4 x 4, and each destination differs from it in stored width or height.
    Wrapped src(kModeRGB, 1, 3, 4, 4, 0, 0, 0, 1, 0x55);
    for (const auto& t : cases) {
        Wrapped dst(t.destinationMode, t.bps, t.bpp, t.width, t.height, 0, 0, 0, 1, 0xEE);
        // Any size mismatch, including one with another mode, must leave every destination byte at
        // the fill.
        src->copyTo(dst.get());
        for (uint8_t byte : dst.memory) ASSERT_EQ(byte, 0xEE) << "mode " << t.destinationMode;
    }
}

TEST_F(PixelBlockTest, CopyInnerFromCopiesOnlyTheSourcesInnerRectangle) {
    // Source 6 x 6 with border 1: inner rectangle 1..5.
    std::vector<uint8_t> memory(6 * 6 * 3);
    // Values run from 1 to 200, so no source byte equals the 0xEE fill (238).
    for (size_t i = 0; i < memory.size(); ++i) memory[i] = uint8_t(i % 200 + 1);
    // A 6 x 6 RGB block over the vector, with 18-byte rows and the border of 1 described above.
    BlockPtr src(cPixelBlock::create(memory.data(), 6, 6, 1, 3, 1, 1, kModeRGB, 18, 0, 0));

    for (uint16_t mode : {kModeRGB, kModeRGB32}) {
        SCOPED_TRACE(mode);
        const uint32_t bps = uint32_t(modeBytesPerSample[mode]);
        // The destination has the source's full size and is filled with 0xEE to show which pixels
        // were written.
        Wrapped dst(mode, bps, 3 * bps, 6, 6, 0, 0, 0, 1, 0xEE);
        dst->copyInnerFrom(src.get());
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c) {
                // Inner rows and columns are 1 through 4.
                const bool inner = r >= 1 && r < 5 && c >= 1 && c < 5;
                const uint8_t s = sample<uint8_t>(*src, c, r, 2);
                if (mode == kModeRGB) {
                    EXPECT_EQ(sample<uint8_t>(*dst, c, r, 2), inner ? s : 0xEE) << c << "," << r;
                } else {
                    // Untouched 32-bit samples read as four 0xEE bytes, while inner ones carry the
                    // shifted source byte.
                    EXPECT_EQ(sample<int32_t>(*dst, c, r, 2), inner ? int32_t(s) << 8 : int32_t(0xEEEEEEEE))
                        << c << "," << r;
                }
            }
    }
}

// ---------------------------------------------------------------------------------------------------
// Conversions between sample sizes and modes: clamping and shifts per size pair, the RGB/gray family
// paths, the host path, row layouts, and the refusal of modes the kernel does not convert.

class ConvertTest : public blocktest::KernelTest {};

// Picks the RGB mode whose sample size matches, so a test can vary the size alone. Any size other
// than 1 or 2 maps to kModeRGB32.
uint16_t rgbModeFor(uint32_t bytesPerSample) {
    return bytesPerSample == 1 ? kModeRGB : bytesPerSample == 2 ? kModeRGB16 : kModeRGB32;
}

// Reads one sample widened to int64_t, choosing the type from the block's sample size. Sizes other
// than 1 and 2 are read as int32_t.
int64_t read(const cPixelBlock& b, int32_t c, int32_t r, int32_t k) {
    switch (b.bytesPerSample) {
        case 1: return sample<uint8_t>(b, c, r, k);
        case 2: return sample<uint16_t>(b, c, r, k);
        default: return sample<int32_t>(b, c, r, k);
    }
}

// Writes one sample, truncating v to the block's sample type.
void write(cPixelBlock& b, int32_t c, int32_t r, int32_t k, int64_t v) {
    switch (b.bytesPerSample) {
        case 1: sample<uint8_t>(b, c, r, k) = uint8_t(v); break;
        case 2: sample<uint16_t>(b, c, r, k) = uint16_t(v); break;
        default: sample<int32_t>(b, c, r, k) = int32_t(v); break;
    }
}

struct SampleCase {
    uint32_t from, to;  // bytes per sample
    int64_t in, out;
};

TEST_F(ConvertTest, SamplesClampToTheSourceMaximumThenShift) {
    // The source maxima are 255, 32767 and 65535 for 1, 2 and 4 bytes. The value is clamped to
    // that maximum, then shifted by the size pair: 1 -> 2 left 7 (255 -> 32640), 1 -> 4 left 8, 2
    // -> 1 right 7 (128 -> 1), 2 -> 4 left 1 (32767 -> 65534), 4 -> 1 right 8, and 4 -> 2 right 1
    // (3 -> 1). Negative 32-bit inputs come out at the maximum, as -1, -70000 and -5 show.
    const SampleCase cases[] = {
        {1, 1, 0, 0},           {1, 1, 255, 255},         {1, 2, 255, 32640},     {1, 2, 1, 128},
        {1, 4, 255, 65280},     {1, 4, 1, 256},           {2, 1, 32767, 255},     {2, 1, 32768, 255},
        {2, 1, 127, 0},         {2, 1, 128, 1},           {2, 2, 32768, 32767},   {2, 2, 65535, 32767},
        {2, 2, 5, 5},           {2, 4, 0, 0},             {2, 4, 32767, 65534},   {2, 4, 32768, 65534},
        {4, 1, 65535, 255},     {4, 1, 65536, 255},       {4, 1, -1, 255},        {4, 1, 255, 0},
        {4, 2, 65535, 32767},   {4, 2, 65536, 32767},     {4, 2, -70000, 32767},  {4, 2, 3, 1},
        {4, 4, 70000, 65535},   {4, 4, -5, 65535},        {4, 4, 1234, 1234},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << t.from << " -> " << t.to << " bytes, in " << t.in);
        // A one-pixel RGB block at each size, so the conversion walk covers a single pixel.
        Wrapped src(rgbModeFor(t.from), t.from, 3 * t.from, 1, 1);
        Wrapped dst(rgbModeFor(t.to), t.to, 3 * t.to, 1, 1);
        for (int k = 0; k < 3; ++k) write(*src.block, 0, 0, k, t.in);
        if (t.from == t.to) src->mode = dst->mode;  // same size, different mode is not a case here
        src->convertTo(dst.get());
        for (int k = 0; k < 3; ++k) EXPECT_EQ(read(*dst.block, 0, 0, k), t.out) << "channel " << k;
    }
}

TEST_F(ConvertTest, GrayAndRGBFamiliesConvertWithoutTheHost) {
    // RGB -> gray takes channel 0; gray -> RGB writes the gray sample to all three channels.
    Wrapped rgb16(kModeRGB16, 2, 6, 2, 1);
    // 32768 is above the 16-bit maximum, so it clamps to 32767, which shifts right 7 to 255. 256
    // >> 7 gives 2. Channel 1 holds 100 to show it is ignored.
    write(*rgb16.block, 0, 0, 0, 32768);
    write(*rgb16.block, 0, 0, 1, 100);
    write(*rgb16.block, 1, 0, 0, 256);
    Wrapped gray(kModeGray, 1, 1, 2, 1);
    rgb16->convertTo(gray.get());
    EXPECT_EQ(gray.memory[0], 255);
    EXPECT_EQ(gray.memory[1], 2);

    Wrapped gray16(kModeGray16, 2, 2, 2, 1);
    write(*gray16.block, 0, 0, 0, 1000);
    // 1000 << 1 = 2000. 32768 clamps to 32767 and gives 65534.
    write(*gray16.block, 1, 0, 0, 32768);
    Wrapped working(kModeRGB32, 4, 12, 2, 1);
    gray16->convertTo(working.get());
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(read(*working.block, 0, 0, k), 2000);
        EXPECT_EQ(read(*working.block, 1, 0, k), 65534);
    }
    // Neither of these conversions calls the host.
    EXPECT_EQ(host.conversion.calls, 0);
}

TEST_F(ConvertTest, PackedAndPaddedLayoutsGiveTheSameSamples) {
    // The packed path runs over whole rows; host layouts carry an extra plane and row padding.
    std::mt19937 random(7);
    // The widths include 1 and values on either side of 8 and above 32.
    for (int width : {1, 2, 7, 8, 9, 33}) {
        SCOPED_TRACE(width);
        const int height = 3;
        Wrapped packed(kModeRGB, 1, 3, width, height);
        // The source pixels are 4 bytes (3 samples plus an unused byte), and each row has 5 bytes
        // of padding.
        Wrapped padded(kModeRGB, 1, 4, width, height, width * 4 + 5);
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                for (int k = 0; k < 3; ++k) {
                    const uint8_t v = uint8_t(random());
                    sample<uint8_t>(*packed, c, r, k) = v;
                    sample<uint8_t>(*padded, c, r, k) = v;
                }
        Wrapped fromPacked(kModeRGB32, 4, 12, width, height);
        // The destination has a fourth 32-bit plane and 8 bytes of row padding, both filled with
        // 0xEE to catch writes.
        Wrapped fromPadded(kModeRGB32, 4, 16, width, height, width * 16 + 8, 0, 0, 1, 0xEE);
        packed->convertTo(fromPacked.get());
        padded->convertTo(fromPadded.get());
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c) {
                for (int k = 0; k < 3; ++k) {
                    const int32_t expected = int32_t(sample<uint8_t>(*packed, c, r, k)) << 8;
                    ASSERT_EQ(sample<int32_t>(*fromPacked, c, r, k), expected) << c << "," << r;
                    ASSERT_EQ(sample<int32_t>(*fromPadded, c, r, k), expected) << c << "," << r;
                }
                ASSERT_EQ(uint32_t(sample<int32_t>(*fromPadded, c, r, 3)), 0xEEEEEEEEu) << "extra plane written";
            }
        for (int r = 0; r < height; ++r)
            for (int pad = width * 16; pad < width * 16 + 8; ++pad)
                ASSERT_EQ(fromPadded.memory[size_t(r) * (width * 16 + 8) + pad], 0xEE) << "row padding written";

        // And back: 16-bit via the working block round-trips exactly for values of 8 bits.
        Wrapped back(kModeRGB, 1, 3, width, height);
        // 32-bit samples of v << 8 shift back right 8 to v, so the round trip must reproduce the
        // packed bytes.
        fromPadded->convertTo(back.get());
        EXPECT_EQ(back.memory, packed.memory);
    }
}

TEST_F(ConvertTest, RowPassesRunAroundEachRowsConversionAndOnlyBetweenRGBBlocks) {
    // before(r) sees row r still unconverted and may change it; after(r) sees it converted. Each row
    // once, with or without a pool to share the rows.
    for (bool pool : {false, true}) {
        SCOPED_TRACE(pool ? "pool" : "one thread");
        KERNEL::cWorkerPool workers(2);
        // The scope passes the pool to the row conversion only in the pool pass.
        const KERNEL::ops::cFastPathScope paths(true, pool ? &workers : nullptr);
        const int width = 300, height = 97;
        Wrapped src(kModeRGB, 1, 3, width, height, 0, 0, 0, 1, 7);
        Wrapped dst(kModeRGB32, 4, 12, width, height);
        // The counters are atomic because, with a pool, the callbacks can run on several threads
        // at once.
        std::vector<std::atomic<int>> before(height), after(height);
        std::atomic<bool> order{true};
        const bool done = src->convertRgbRowsTo(
            dst.get(),
            [&](int32_t r) {
                ++before[size_t(r)];
                // before must never see a row that after has already handled.
                if (after[size_t(r)] != 0) order = false;
                // This overwrites the fill of 7 in column 1. after(r) then expects r << 8 in the
                // destination, which holds only if the change was converted, that is, if before
                // ran first.
                sample<uint8_t>(*src, 1, r, 0) = uint8_t(r);  // converted along with the rest
            },
            [&](int32_t r) {
                ++after[size_t(r)];
                if (sample<int32_t>(*dst, 1, r, 0) != int32_t(uint8_t(r)) << 8) order = false;
            });
        ASSERT_TRUE(done);
        EXPECT_TRUE(order.load());
        for (int r = 0; r < height; ++r) {
            ASSERT_EQ(before[size_t(r)].load(), 1) << r;
            ASSERT_EQ(after[size_t(r)].load(), 1) << r;
            // Column 0 keeps the fill, so 7 arrives as 7 << 8.
            ASSERT_EQ(sample<int32_t>(*dst, 0, r, 2), 7 << 8) << r;
        }
    }
    // Another pair of modes: nothing runs, nothing is written.
    Wrapped gray(kModeGray, 1, 1, 4, 2, 0, 0, 0, 1, 9);
    Wrapped working(kModeRGB32, 4, 12, 4, 2, 0, 0, 0, 1, 0xEE);
    int calls = 0;
    // Gray to the working mode is not an RGB pair, so the call returns false without running
    // before and writes nothing. The after pass is an empty function.
    EXPECT_FALSE(gray->convertRgbRowsTo(working.get(), [&](int32_t) { ++calls; }, {}));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(working.memory, std::vector<uint8_t>(working.memory.size(), 0xEE));
}

TEST_F(ConvertTest, SmallerDestinationBoundsTheWalk) {
    Wrapped src(kModeRGB, 1, 3, 4, 4, 0, 0, 0, 1, 9);
    // 108 bytes hold a 3 x 3 block of 12-byte pixels, followed by 64 guard bytes at 0xEE.
    std::vector<uint8_t> memory(3 * 3 * 12 + 64, 0xEE);
    BlockPtr dst(cPixelBlock::create(memory.data(), 3, 3, 4, 12, 0, 1, kModeRGB32, 36, 0, 0));
    // Only the 3 x 3 overlap is converted: pixel (2, 2) gets 9 << 8, and nothing lands past byte
    // 108.
    src->convertTo(dst.get());
    EXPECT_EQ(sample<int32_t>(*dst, 2, 2, 2), 9 << 8);
    for (size_t i = 3 * 3 * 12; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xEE) << "wrote past the block";
}

TEST_F(ConvertTest, OtherModePairsGoThroughTheHostOnePixelAtATime) {
    // Replaces the host's per-pixel conversion. It receives the components as int16_t and rewrites
    // them in place.
    host.conversion.convert = [](int32_t, int32_t, int16_t* c) {
        // Stand-in for the host: a naive RGB -> CMYK.
        const int16_t r = c[0], g = c[1], b = c[2];
        c[0] = int16_t(255 - r);
        c[1] = int16_t(255 - g);
        c[2] = int16_t(255 - b);
        c[3] = int16_t(c[3] == 0 ? 17 : 99);  // the fourth input component arrives cleared
    };
    // 16-bit RGB in, 8-bit CMYK out; 32768 is clamped to 255 before it reaches the host.
    Wrapped src(kModeRGB16, 2, 6, 3, 1);
    // Three pixels, with 32768 in the second pixel's first channel.
    const int64_t in[3][3] = {{0, 128, 256}, {32768, 32767, 16384}, {1000, 2000, 3000}};
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) write(*src.block, c, 0, k, in[c][k]);
    Wrapped cmyk(kModeCMYK, 1, 4, 3, 1);
    src->convertTo(cmyk.get());
    // There is one host call per pixel, and the host records the source and result modes.
    EXPECT_EQ(host.conversion.calls, 3);
    EXPECT_EQ(host.conversion.sourceMode, kModeRGB16);
    EXPECT_EQ(host.conversion.resultMode, kModeCMYK);
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(read(*cmyk.block, c, 0, k), 255 - std::min<int64_t>(in[c][k], 32767) / 128) << c << "," << k;
        EXPECT_EQ(read(*cmyk.block, c, 0, 3), 17);
    }

    // 8-bit CMYK into 16-bit Lab: the low byte of each component, shifted left by 7.
    host.conversion.convert = [](int32_t, int32_t, int16_t* c) {
        // 0x1FF keeps only its low byte, 255, which becomes 255 << 7 = 32640.
        c[0] = int16_t(0x1FF);  // only the low byte counts
        c[1] = 1;
        c[2] = 200;
    };
    Wrapped lab16(kModeLab16, 2, 6, 3, 1);
    cmyk->convertTo(lab16.get());
    // Three more calls make six in all.
    EXPECT_EQ(host.conversion.calls, 6);
    EXPECT_EQ(read(*lab16.block, 1, 0, 0), 255 << 7);
    EXPECT_EQ(read(*lab16.block, 1, 0, 1), 1 << 7);
    EXPECT_EQ(read(*lab16.block, 1, 0, 2), 200 << 7);
}

TEST_F(ConvertTest, ModesWithoutSampleSizeAndUnlockedBlocksAreLeftUntouched) {
    // Modes 2, 5-8 and 14-16 have no bytes per sample; nor has an unknown mode number.
    const uint16_t unconvertible[] = {2, 5, 6, 7, 8, 14, 15, 16, 40};
    Wrapped rgb(kModeRGB, 1, 3, 2, 2, 0, 0, 0, 1, 0x33);
    for (uint16_t m : unconvertible) {
        SCOPED_TRACE(m);
        // This has the same 2 x 2 shape as rgb, so only the mode differs, and it is filled with
        // 0xEE.
        Wrapped other(m, 1, 3, 2, 2, 0, 0, 0, 1, 0xEE);
        rgb->convertTo(other.get());
        for (uint8_t byte : other.memory) ASSERT_EQ(byte, 0xEE);
        other->convertTo(rgb.get());
        for (uint8_t byte : rgb.memory) ASSERT_EQ(byte, 0x33);
        rgb->copyTo(other.get());  // copyTo delegates to convertTo for different modes
        for (uint8_t byte : other.memory) ASSERT_EQ(byte, 0xEE);

        // convertedTo still hands back a block of the requested mode, blank rather than unwritten.
        BlockPtr converted(rgb->convertedTo(m));
        EXPECT_EQ(converted->mode, m);
        converted->lock();
        // storedRows() times rowBytes covers every byte of the result, and all of them must be
        // zero.
        const size_t bytes = size_t(converted->storedRows()) * converted->rowBytes;
        for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(converted->data[i], 0);
    }
    // Sample sizes other than 1, 2 and 4 are refused too.
    Wrapped odd(kModeRGB16, 3, 9, 2, 2, 0, 0, 0, 1, 0xEE);
    rgb->convertTo(odd.get());
    for (uint8_t byte : odd.memory) ASSERT_EQ(byte, 0xEE);
    EXPECT_EQ(host.conversion.calls, 0);

    // Unlocked blocks are neither read nor written.
    BlockPtr empty(rgb->createEmpty(kModeRGB32));
    ASSERT_EQ(empty->data, nullptr);
    rgb->convertTo(empty.get());  // must not write through a null address
    empty->convertTo(rgb.get());
    rgb->copyTo(empty.get());
    for (uint8_t byte : rgb.memory) EXPECT_EQ(byte, 0x33);
}

}  // namespace
