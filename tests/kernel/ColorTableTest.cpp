// Colour tables: capacity search, sharing through the factory, the cache in front of a counting host
// conversion, the fill-limit wipe, uncacheable colours, and degraded tables when memory is refused.
#include <set>
#include <tuple>

#include "BlockTestSupport.h"
#include "kernel/ColorTable.h"

using namespace KERNEL;
using blocktest::BlockPtr;
using blocktest::sample;
using blocktest::Wrapped;

namespace {

// Trial division up to the square root. It checks that a capacity chosen under refused memory is
// prime, and that no larger prime would have fit.
bool isPrime(uint32_t n) {
    if (n < 2) return false;
    for (uint32_t d = 2; d * d <= n; ++d)
        if (n % d == 0) return false;
    return true;
}

// Stand-in for the host's colour services: a naive RGB -> CMYK on 8-bit components.
void fakeHostConvert(int16_t* c) {
    // Only the low 8 bits of each component count. Example: (3, 0, 0) becomes (252, 255, 255,
    // 126), where K is half of the smallest inverted component.
    const int r = c[0] & 0xFF, g = c[1] & 0xFF, b = c[2] & 0xFF;
    c[0] = int16_t(255 - r);
    c[1] = int16_t(255 - g);
    c[2] = int16_t(255 - b);
    c[3] = int16_t(std::min({255 - r, 255 - g, 255 - b}) / 2);
}

class ColorTableTest : public ::testing::Test {
protected:
    void SetUp() override { initModeTables(); }
    void TearDown() override {
        // The factory is released first so that the live-factory count can reach zero, and the
        // last factory frees the shared tables before the buffer check runs.
        factory.reset();
        EXPECT_EQ(cColorTableFactory::liveFactories(), 0);
        EXPECT_EQ(host.liveBuffers(), 0u) << "host buffers leaked";
    }
    // Plays the plug-in's conversion object: asks its table first, the "host" only on a miss.
    cColorTableFactory& makeFactory() {
        factory = std::make_unique<cColorTableFactory>();
        // Each host conversion fetches the shared table for the mode pair and records it in
        // lastTable for later checks. A host call is counted only when the table lookup misses.
        host.conversion.convert = [this](int32_t s, int32_t r, int16_t* c) {
            lastTable = factory->getTable(s, r, c);
            hostCalls += !lookupOrConvert(*lastTable, c);
        };
        return *factory;
    }
    // Puts an 8-bit colour into the components, as the converter does.
    static void setColor(int16_t* c, int r, int g, int b) {
        c[0] = int16_t(r), c[1] = int16_t(g), c[2] = int16_t(b), c[3] = 0;
    }
    // Asks the table for the colour in `c`; on a miss converts it and stores the result, as a converter does.
    static bool lookupOrConvert(cColorTable& table, int16_t* c) {
        // lookup and store take no arguments. They act on the component buffer the table was
        // created over, so c must be that buffer. On a hit, lookup writes the cached result into
        // c. On a miss, c is converted in place before store runs.
        if (table.lookup()) return true;
        fakeHostConvert(c);
        table.store();
        return false;
    }
    static bool lookupOrStore(cColorTable& table, int16_t* c, int r, int g, int b) {
        setColor(c, r, g, b);
        return lookupOrConvert(table, c);
    }

    testsupport::MallocHost host;
    std::unique_ptr<cColorTableFactory> factory;
    cColorTable* lastTable = nullptr;
    int hostCalls = 0;
};

TEST_F(ColorTableTest, PrimeCapacitySearch) {
    // Each pair is (n, expected capacity): the largest prime not above n, with both 0 and 1 giving
    // 1.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {10, 7}, {25, 23}, {49, 47}};
    for (auto [n, p] : cases) EXPECT_EQ(cStandardColorTable::primeCapacity(n), p) << n;
}

TEST_F(ColorTableTest, CapacityAndFillLimitFollowTheEntrySize) {
    // Each expected capacity times its entry size stays just under 2^20 bytes (149791 × 7 =
    // 1048537). Each fill limit is 80% of the capacity rounded down (149791 × 0.8 = 119832.8 →
    // 119832).
    const struct {
        int32_t from, to;
        int entrySize;
        uint32_t capacity;
        int32_t fillLimit;
    } cases[] = {
        {kModeRGB, kModeCMYK, 7, 149791, 119832},
        {kModeRGB, kModeRGB, 6, 174761, 139808},
        {kModeGray, kModeGray, 2, 524287, 419429},
        {kModeCMYK, kModeRGB16, 7, 149791, 119832},
    };
    int16_t components[4] = {};
    for (const auto& t : cases) {
        cStandardColorTable table(t.from, t.to, components);
        EXPECT_EQ(table.entrySize, t.entrySize);
        EXPECT_EQ(table.capacity, t.capacity);
        EXPECT_EQ(table.fillLimit, t.fillLimit);
        EXPECT_EQ(table.probeCount, 7);
        ASSERT_TRUE(table.usable());
        EXPECT_EQ(table.memory->Size(), uint32_t(t.entrySize) * t.capacity);
    }
}

TEST_F(ColorTableTest, LabOnEitherSideGetsADummyTable) {
    auto& f = makeFactory();
    int16_t components[4] = {};
    // A Lab mode on either side gives a dummy table that misses even right after a store. The
    // final check shows that a non-Lab pair gets a standard table.
    for (auto [from, to] : {std::pair{kModeLab, kModeRGB}, std::pair{kModeCMYK, kModeLab}}) {
        cColorTable* table = f.getTable(from, to, components);
        ASSERT_NE(dynamic_cast<cDummyColorTable*>(table), nullptr);
        setColor(components, 10, 20, 30);
        EXPECT_FALSE(table->lookup());
        table->store();
        EXPECT_FALSE(table->lookup());
    }
    EXPECT_NE(dynamic_cast<cStandardColorTable*>(f.getTable(kModeRGB, kModeCMYK, components)), nullptr);
}

TEST_F(ColorTableTest, TablesAreSharedAcrossFactoriesAndRecreatedEmpty) {
    int16_t components[4] = {};
    auto first = std::make_unique<cColorTableFactory>();
    auto second = std::make_unique<cColorTableFactory>();
    cColorTable* a = first->getTable(kModeRGB, kModeCMYK, components);
    // Tables are shared per (from, to) pair across factories, so the second factory gets the same
    // table even without a buffer. The reversed pair is a separate table, which makes two shared
    // tables.
    EXPECT_EQ(second->getTable(kModeRGB, kModeCMYK, nullptr), a) << "the buffer matters only at creation";
    EXPECT_NE(second->getTable(kModeCMYK, kModeRGB, components), a);
    EXPECT_EQ(cColorTableFactory::liveFactories(), 2);
    EXPECT_EQ(cColorTableFactory::sharedTableCount(), 2u);

    EXPECT_FALSE(lookupOrStore(*a, components, 40, 50, 60));
    EXPECT_TRUE(lookupOrStore(*a, components, 40, 50, 60));

    // Destroying one factory leaves the tables alive. Destroying the last one frees them, and a
    // later factory builds a new table that no longer knows the colour stored here.
    first.reset();
    EXPECT_EQ(second->getTable(kModeRGB, kModeCMYK, components), a) << "one factory still lives";
    second.reset();
    EXPECT_EQ(cColorTableFactory::sharedTableCount(), 0u);
    EXPECT_EQ(host.liveBuffers(), 0u) << "the last factory frees the tables";

    auto third = std::make_unique<cColorTableFactory>();
    auto* fresh = dynamic_cast<cStandardColorTable*>(third->getTable(kModeRGB, kModeCMYK, components));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->fillCount, 0);
    setColor(components, 40, 50, 60);
    EXPECT_FALSE(fresh->lookup()) << "a recreated table starts empty";
}

TEST_F(ColorTableTest, BlockConversionAsksTheHostOncePerDistinctColour) {
    makeFactory();
    // 24 x 10 pixels cycling through 37 colours; some have a red of 0 (the free-entry marker).
    const int width = 24, height = 10, distinct = 37;
    Wrapped rgb(kModeRGB, 1, 3, width, height);
    std::set<std::tuple<int, int, int>> cacheable;
    int zeroRedPixels = 0;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            const int i = (r * width + c) % distinct;
            // The colour index is i = (row × 24 + column) mod 37, and every fifth index gets red
            // 0. For example, i = 0 gives (0, 255, 0), which the table never caches.
            const int red = (i % 5 == 0) ? 0 : i * 6, green = 255 - i * 3, blue = i * 200 % 256;
            sample<uint8_t>(*rgb, c, r, 0) = uint8_t(red);
            sample<uint8_t>(*rgb, c, r, 1) = uint8_t(green);
            sample<uint8_t>(*rgb, c, r, 2) = uint8_t(blue);
            if (red == 0) ++zeroRedPixels;
            else cacheable.insert({red, green, blue});
        }

    Wrapped cmyk(kModeCMYK, 1, 4, width, height);
    rgb->convertTo(cmyk.get());
    // Each distinct cacheable colour costs one host call. Each red-0 pixel costs one every time,
    // because its colour is never stored.
    EXPECT_EQ(hostCalls, int(cacheable.size()) + zeroRedPixels);

    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // The expected values come from converting the source bytes directly. They fit the
            // CMYK bytes, since the fake conversion only yields 0 to 255.
            int16_t expected[4] = {sample<uint8_t>(*rgb, c, r, 0), sample<uint8_t>(*rgb, c, r, 1),
                                   sample<uint8_t>(*rgb, c, r, 2), 0};
            fakeHostConvert(expected);
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(sample<uint8_t>(*cmyk, c, r, k), expected[k]) << c << "," << r << " channel " << k;
        }

    // A second pass finds every cacheable colour in the table.
    const int before = hostCalls;
    rgb->convertTo(cmyk.get());
    // The second pass sends only the red-0 pixels to the host.
    EXPECT_EQ(hostCalls - before, zeroRedPixels);
}

TEST_F(ColorTableTest, ColoursStartingWithZeroAlwaysGoToTheHost) {
    int16_t components[4] = {};
    cStandardColorTable table(kModeRGB, kModeCMYK, components);
    // On an empty table the all-zero colour would match a free entry and answer an all-zero result.
    for (auto [r, g, b] : {std::tuple{0, 0, 0}, std::tuple{0, 7, 9}})
        for (int round = 0; round < 3; ++round) EXPECT_FALSE(lookupOrStore(table, components, r, g, b)) << round;
    // Colours whose first component is 0 are neither answered nor stored, however often they are
    // asked for, so the table stays empty.
    EXPECT_EQ(table.fillCount, 0);
    // A zero in a later key byte is an ordinary colour.
    EXPECT_FALSE(lookupOrStore(table, components, 3, 0, 0));
    EXPECT_TRUE(lookupOrStore(table, components, 3, 0, 0));
    // The hit wrote the cached result back into the components: 255 − 3 = 252, and K = min(252,
    // 255, 255) / 2 = 126.
    EXPECT_EQ(components[0], 252);
    EXPECT_EQ(components[3], 126);
}

TEST_F(ColorTableTest, TablePastItsFillLimitIsWipedByTheFirstColourWithoutASlot) {
    int16_t components[4] = {};
    cStandardColorTable table(kModeRGB, kModeCMYK, components);
    ASSERT_EQ(table.fillLimit, 119832);

    int32_t storedBeforeWipe = -1;
    int stores = 0;
    // Distinct colours in a fixed order, red never 0.
    for (uint32_t i = 0; i < 255u * 65536u && storedBeforeWipe < 0; ++i) {
        // Each store must do one of three things. It raises the count by one, or leaves it
        // unchanged because no probed slot was free (allowed only up to the fill limit), or wipes
        // the table to zero. The loop stops at the first wipe.
        const int32_t before = table.fillCount;
        // Red runs from 1 to 255, while green and blue come from i / 255. No colour repeats, so
        // every lookup must miss.
        ASSERT_FALSE(lookupOrStore(table, components, 1 + int(i % 255), int(i / 255) % 256, int(i / 255 / 256)))
            << "colour " << i << " was never stored";
        ++stores;
        if (table.fillCount == before + 1) continue;
        if (table.fillCount == 0) {
            storedBeforeWipe = before;
        } else {
            ASSERT_EQ(table.fillCount, before) << "store changed the count by neither 0, 1 nor a wipe";
            ASSERT_LE(before, table.fillLimit) << "a full probe sequence past the limit must wipe";
        }
    }
    // The wipe may only come once the count has passed the fill limit, and before the colour
    // sequence runs out.
    ASSERT_GT(storedBeforeWipe, table.fillLimit) << "wiped before the fill limit";
    EXPECT_LT(stores, 255 * 65536);
    // The first colour stored is gone.
    setColor(components, 1, 0, 0);
    EXPECT_FALSE(table.lookup());
    // After the wipe every entry byte is zero, so the first colour stored, (1, 0, 0), is no longer
    // found.
    for (uint32_t e = 0; e < table.capacity * uint32_t(table.entrySize); ++e) ASSERT_EQ(table.entries[e], 0);
}

TEST_F(ColorTableTest, RefusedMemoryGivesASmallerPrimeTable) {
    // With allocations over 100000 bytes refused, the 149791-entry table cannot be allocated. The
    // capacity must then be the largest prime whose 7-byte entries fit in 100000 bytes. The loop
    // below confirms this by finding no prime between the capacity and 100000 / 7.
    host.failAllocationsAbove = 100000;
    int16_t components[4] = {};
    cStandardColorTable table(kModeRGB, kModeCMYK, components);
    ASSERT_TRUE(table.usable());
    EXPECT_TRUE(isPrime(table.capacity));
    EXPECT_LE(table.capacity * 7, 100000u);
    for (uint32_t n = table.capacity + 1; n * 7 <= 100000u; ++n) EXPECT_FALSE(isPrime(n)) << n << " would have fit";
    // The fill limit is still the one computed for the first capacity, so it is larger than the
    // reduced table.
    EXPECT_EQ(table.fillLimit, 119832) << "the fill limit stays that of the first capacity";
    EXPECT_FALSE(lookupOrStore(table, components, 9, 8, 7));
    EXPECT_TRUE(lookupOrStore(table, components, 9, 8, 7));
}

TEST_F(ColorTableTest, TableWithoutAnyMemoryBehavesAsADummy) {
    host.failAllocationsAbove = 1;  // refuses even capacity 1
    makeFactory();
    // The source is 4 × 1 pixels, all 0x40, because the last Wrapped argument is the fill byte.
    // With no table memory, all 8 conversions over two passes reach the host, and cyan comes out
    // as 255 − 64 = 191.
    Wrapped rgb(kModeRGB, 1, 3, 4, 1, 0, 0, 0, 1, 0x40);
    Wrapped cmyk(kModeCMYK, 1, 4, 4, 1);
    rgb->convertTo(cmyk.get());
    rgb->convertTo(cmyk.get());
    EXPECT_EQ(hostCalls, 8) << "every pixel goes to the host";
    auto* table = dynamic_cast<cStandardColorTable*>(lastTable);
    ASSERT_NE(table, nullptr);
    EXPECT_FALSE(table->usable());
    EXPECT_EQ(sample<uint8_t>(*cmyk, 3, 0, 0), 255 - 0x40);
}

TEST_F(ColorTableTest, FailedTableConstructionLeavesNoSlotBehind) {
    auto& f = makeFactory();
    int16_t components[4] = {};
    host.failLocks = true;
    // A lock failure while the table is built throws cMEMException out of getTable. Afterwards no
    // shared slot and no host buffer remain, and once locks work again the same pair gets a table.
    EXPECT_THROW(f.getTable(kModeRGB, kModeCMYK, components), cMEMException);
    EXPECT_EQ(cColorTableFactory::sharedTableCount(), 0u);
    EXPECT_EQ(host.liveBuffers(), 0u);
    host.failLocks = false;
    EXPECT_NE(f.getTable(kModeRGB, kModeCMYK, components), nullptr);
}

}  // namespace
