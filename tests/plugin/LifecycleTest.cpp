// The module's lifecycle seen from the entry point, with a bare host of handles and buffers. The
// rectangles it requests, tile by tile, are pinned by the tiled runs through our host.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "hostapi/HostInterface.h"

namespace {

// Handles and buffers that count what is alive.
struct BareHost {
    // Static so that TearDown sees whatever the module left alive. Each key is a master pointer
    // cell.
    static inline std::map<pi::Handle, std::vector<char>> handles;
    static inline std::map<pi::BufferID, std::vector<char>> buffers;

    // The master cell points into the map's vector, which is never resized afterwards, so *h stays
    // valid until disposal.
    static pi::Handle newHandle(pi::int32 size) {
        auto* master = new char*;
        auto& storage = handles[master];
        storage.assign(size_t(size), '\0');
        *master = storage.data();
        return master;
    }
    // A null handle is ignored. Otherwise the bytes go with the map entry and delete frees the
    // master cell.
    static void disposeHandle(pi::Handle h) {
        if (h == nullptr) return;
        handles.erase(h);
        delete h;
    }
    static pi::int32 handleSize(pi::Handle h) { return pi::int32(handles.at(h).size()); }
    static pi::Ptr lockHandle(pi::Handle h, pi::Boolean) { return *h; }
    static void unlockHandle(pi::Handle) {}
    // Each ID is the address of a fresh one-byte allocation, so IDs are distinct while alive.
    // Allocation never fails.
    static pi::OSErr allocateBuffer(pi::int32 size, pi::BufferID* id) {
        auto key = reinterpret_cast<pi::BufferID>(new char);
        buffers[key].assign(size_t(size), '\0');
        *id = key;
        return pi::noErr;
    }
    static pi::Ptr lockBuffer(pi::BufferID id, pi::Boolean) { return buffers.at(id).data(); }
    static void unlockBuffer(pi::BufferID) {}
    static void freeBuffer(pi::BufferID id) {
        buffers.erase(id);
        delete reinterpret_cast<char*>(id);
    }
    static pi::OSErr advance() { return pi::noErr; }
};

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves every symbol at load, so an unresolved import fails here rather than
        // mid-test.
        library = dlopen(NOCTIVA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        entry = reinterpret_cast<PluginEntryProc>(dlsym(library, "ENTRYPOINT"));
        ASSERT_NE(entry, nullptr);
        // The nullptr slots are entries this bare host does not provide.
        handleProcs = {pi::kCurrentHandleProcsVersion, pi::kCurrentHandleProcsCount, &BareHost::newHandle,
                       &BareHost::disposeHandle, &BareHost::handleSize, nullptr, &BareHost::lockHandle,
                       &BareHost::unlockHandle, nullptr, nullptr};
        bufferProcs = {pi::kCurrentBufferProcsVersion, pi::kCurrentBufferProcsCount, &BareHost::allocateBuffer,
                       &BareHost::lockBuffer, &BareHost::unlockBuffer, &BareHost::freeBuffer, nullptr,
                       nullptr, nullptr, nullptr};
        record.handleProcs = &handleProcs;
        record.bufferProcs = &bufferProcs;
        record.advanceState = &BareHost::advance;
        record.imageMode = pi::plugInModeRGBColor;
        record.planes = 3;
        record.depth = 8;
        record.imageSize = {20, 30};
        record.filterRect = {0, 0, 20, 30};
        // 72 dpi in 16.16 fixed point.
        record.imageHRes = record.imageVRes = 72 << 16;
    }
    // Every test must leave no handle or buffer behind.
    void TearDown() override {
        EXPECT_TRUE(BareHost::handles.empty()) << "handles left: " << BareHost::handles.size();
        EXPECT_TRUE(BareHost::buffers.empty()) << "buffers left: " << BareHost::buffers.size();
        if (library) dlclose(library);
    }

    // result is reset first so that a value from an earlier call cannot pass for this one.
    pi::int16 call(pi::int16 selector) {
        result = pi::noErr;
        entry(selector, &record, &data, &result);
        return result;
    }

    void* library = nullptr;
    PluginEntryProc entry = nullptr;
    pi::HandleProcs handleProcs{};
    pi::BufferProcs bufferProcs{};
    pi::FilterRecord record{};
    intptr_t data = 0;
    pi::int16 result = 0;
};

// About is given an AboutRecord in place of a FilterRecord; the data and result cells must keep
// their values.
TEST_F(Lifecycle, AboutTouchesNeitherCellAndCreatesNothing) {
    data = 12345;
    pi::int16 untouched = 777;
    pi::AboutRecord about{};
    entry(pi::filterSelectorAbout, reinterpret_cast<pi::FilterRecord*>(&about), &data, &untouched);
    EXPECT_EQ(data, 12345);
    EXPECT_EQ(untouched, 777);
    EXPECT_TRUE(BareHost::handles.empty());
    data = 0;
}

// Prepare puts the object's handle in data and Start keeps it. Finish clears data, and TearDown
// confirms that the handle was disposed.
TEST_F(Lifecycle, TheObjectLivesInAHandleBetweenCalls) {
    ASSERT_EQ(call(pi::filterSelectorPrepare), pi::noErr);
    ASSERT_NE(data, 0);
    EXPECT_EQ(BareHost::handles.count(reinterpret_cast<pi::Handle>(data)), 1u);
    ASSERT_EQ(call(pi::filterSelectorStart), pi::noErr);
    EXPECT_EQ(BareHost::handles.count(reinterpret_cast<pi::Handle>(data)), 1u);
    EXPECT_EQ(record.inputPadding, 255);
    call(pi::filterSelectorFinish);
    EXPECT_EQ(data, 0);
}

// Without handle procs, Prepare must report memFullErr and store nothing in data.
TEST_F(Lifecycle, WithoutAHandleSuiteTheEntryReportsOutOfMemory) {
    record.handleProcs = nullptr;
    EXPECT_EQ(call(pi::filterSelectorPrepare), pi::memFullErr);
    EXPECT_EQ(data, 0);
}

}  // namespace
