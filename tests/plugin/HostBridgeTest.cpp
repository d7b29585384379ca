// The kernel's host over a FilterRecord (its filter rectangle is pinned by the tiled runs through
// the module), and the memory handle's lock rules.
#include <gtest/gtest.h>

#include "kernel/ColorTable.h"
#include "kernel/Memory/MEM.h"
#include "plugin/PhotoshopPluginHost.h"
#include "plugin/PluginState.h"
#include "support/MallocHost.h"

namespace {

TEST(MemoryHandle, LockRules) {
    testsupport::MallocHost host;
    KERNEL::cMEM mem(64);
    EXPECT_FALSE(mem.IsLocked());
    void* first = mem.Lock();
    EXPECT_NE(first, nullptr);
    EXPECT_TRUE(mem.IsLocked());
    EXPECT_EQ(mem.Lock(), nullptr) << "a second lock is refused";
    EXPECT_TRUE(mem.IsLocked());
    mem.Unlock();
    EXPECT_FALSE(mem.IsLocked());
    EXPECT_EQ(host.liveBuffers(), 1u);

    // A refused lock still counts as locked; a buffer of no bytes has no address to lock and does
    // not throw. (Refused allocations and their messages are pinned with the pixel blocks.)
    KERNEL::cMEM refused(16), empty(0);
    host.failLocks = true;
    EXPECT_THROW(refused.Lock(), KERNEL::cMEMException);
    EXPECT_TRUE(refused.IsLocked());
    EXPECT_EQ(empty.Lock(), nullptr);
}

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        record.colorServices = &RecordTest::colorServices;
        plugin::gFilterRecord = &record;
        KERNEL::initModeTables();
    }
    void TearDown() override { plugin::gFilterRecord = nullptr; }

    static pi::OSErr colorServices(pi::ColorServicesInfo* info) {
        ++calls;
        lastSource = info->sourceSpace;
        lastResult = info->resultSpace;
        return pi::noErr;
    }
    static inline int calls = 0;
    static inline int lastSource = -9, lastResult = -9;
    pi::FilterRecord record{};
};

TEST_F(RecordTest, OneConversionObjectIsPreparedAgainForEachModePair) {
    testsupport::MallocHost memory;  // tables take their storage from the kernel's memory host
    KERNEL::cColorTableFactory factory;
    cPhotoshopPluginHost host;
    host.SetColorTableFactory(&factory);
    KERNEL::cColorConversion* first = host.GetColorConversion(3, 9);
    KERNEL::cColorConversion* second = host.GetColorConversion(3, 4);
    EXPECT_EQ(first, second);
    calls = 0;
    int16_t* c = second->GetComponents();
    c[0] = 10, c[1] = 20, c[2] = 30;
    second->Convert();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lastSource, 0) << "RGB";
    EXPECT_EQ(lastResult, 2) << "CMYK";
    c[0] = 10, c[1] = 20, c[2] = 30;
    second->Convert();
    EXPECT_EQ(calls, 1) << "the second request for the same colour is answered by the table";
}

}  // namespace
