// Memory for many rows of pixels, allocated once and reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace noctiva::host {

// Bytes allocated once and never cleared: on huge pages where the system offers them, since
// touching fresh memory costs a page fault per 4 KiB otherwise (several microseconds each on a
// virtual machine, more than the copy that touches it).
class RowStore {
public:
    RowStore() = default;
    explicit RowStore(std::size_t bytes);
    std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const noexcept;
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_ = 0;
};

// Equal buffers cut from one store, taken and given back by any thread. The users bound how many
// are out at once: taking more than there are is a logic error.
class BufferSlots {
public:
    BufferSlots(std::size_t count, std::size_t bytes);
    std::size_t bytes() const { return bytes_; }
    std::uint8_t* take();
    void give(std::uint8_t* slot);

private:
    std::size_t bytes_;
    RowStore store_;
    std::mutex mutex_;
    std::vector<std::uint8_t*> free_;
};

}  // namespace noctiva::host
