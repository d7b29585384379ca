// Construction, storage, views and same-mode copies of pixel blocks. Mode conversion lives in
// PixelBlockConvert.cpp, the component-graph side in PixelBlockNode.cpp, numeric operations in ops/.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "kernel/Memory/MEM.h"
#include "kernel/PixelBlock.h"
#include "kernel/PixelBlockDetail.h"
#include "kernel/ops/FastPath.h"

namespace KERNEL {

namespace {

// The concrete class a block is built as. Base stands for a plain cPixelBlock and is used for any
// mode not listed.
enum class Kind { Base, Gray, RGB, CMYK, Lab, RGB32 };

// Maps a mode constant to its class. An unknown mode gives Base, so make then builds a plain
// cPixelBlock.
Kind kindForMode(uint32_t mode) {
    switch (mode) {
        case kModeGray: return Kind::Gray;
        case kModeRGB: return Kind::RGB;
        case kModeCMYK: return Kind::CMYK;
        case kModeLab: return Kind::Lab;
        case kModeRGB32: return Kind::RGB32;
        default: return Kind::Base;
    }
}

// Goes by the object's dynamic class, not by its mode field. A sub-block therefore keeps the class
// of the block it was cut from.
Kind kindOf(const cPixelBlock* b) {
    if (dynamic_cast<const cRGB32PixelBlock*>(b)) return Kind::RGB32;
    if (dynamic_cast<const cRGBPixelBlock*>(b)) return Kind::RGB;
    if (dynamic_cast<const cGRAYSCALEPixelBlock*>(b)) return Kind::Gray;
    if (dynamic_cast<const cCMYKPixelBlock*>(b)) return Kind::CMYK;
    if (dynamic_cast<const cLABPixelBlock*>(b)) return Kind::Lab;
    return Kind::Base;
}

// The mode classes fix mode and sample size whatever they are handed.
void fixModeAndSampleSize(Kind k, uint16_t& mode, uint32_t& bytesPerSample) {
    // Base leaves both values as passed. Each mode class overwrites them, so for example
    // kModeRGB32 always gets 4 bytes per sample, even if the caller passed 1. Bytes per pixel is
    // never touched.
    switch (k) {
        case Kind::Gray: mode = kModeGray; bytesPerSample = 1; break;
        case Kind::RGB: mode = kModeRGB; bytesPerSample = 1; break;
        case Kind::CMYK: mode = kModeCMYK; bytesPerSample = 1; break;
        case Kind::Lab: mode = kModeLab; bytesPerSample = 1; break;
        case Kind::RGB32: mode = kModeRGB32; bytesPerSample = 4; break;
        case Kind::Base: break;
    }
}

// Forwards any constructor arguments to the class chosen by k. The caller takes ownership through
// release().
template <class... A>
std::unique_ptr<cPixelBlock> make(Kind k, A&&... args) {
    switch (k) {
        case Kind::Gray: return std::make_unique<cGRAYSCALEPixelBlock>(std::forward<A>(args)...);
        case Kind::RGB: return std::make_unique<cRGBPixelBlock>(std::forward<A>(args)...);
        case Kind::CMYK: return std::make_unique<cCMYKPixelBlock>(std::forward<A>(args)...);
        case Kind::Lab: return std::make_unique<cLABPixelBlock>(std::forward<A>(args)...);
        case Kind::RGB32: return std::make_unique<cRGB32PixelBlock>(std::forward<A>(args)...);
        case Kind::Base: break;
    }
    return std::make_unique<cPixelBlock>(std::forward<A>(args)...);
}

// Clips [pos, pos + length) against [0, extent) for subBlock: returns the offset into the block and
// shrinks `length` (never below 0).
int32_t clipSpan(int32_t pos, int32_t origin, int32_t extent, int32_t& length) {
    // Worked cases with origin 0 and extent 10. pos -3 with length 5 gives offset 0 and length 2.
    // pos 8 with length 5 gives offset 8 and length 2. pos 12 gives length 0 and offset clamped to
    // 10.
    int32_t offset;
    if (pos < origin) {
        length -= origin - pos;
        offset = 0;
    } else {
        offset = pos - origin;
    }
    length = std::min(length, extent - offset);
    if (length <= 0) {
        length = 0;
        offset = std::clamp(offset, 0, std::max(extent, 0));
    }
    return offset;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Constructors and destructor

cPixelBlock::cPixelBlock(uint16_t targetMode, cPixelBlock* source) { initStorage(targetMode, source, true); }

// Outer rectangle is x..x+width and y..y+height, and the inner one is shrunk by border on every
// side. memory stays null, so the destructor never frees d.
cPixelBlock::cPixelBlock(uint8_t* d, int32_t width, int32_t height, uint32_t bps, uint32_t bpp, int32_t border,
                         int32_t s, uint16_t m, uint32_t rb, int32_t x, int32_t y)
    : outerRect{int16_t(x), int16_t(x + width), int16_t(y), int16_t(y + height)},
      innerRect{int16_t(x + border), int16_t(x + width - border), int16_t(y + border), int16_t(y + height - border)},
      sampling(s),
      mode(m),
      data(d),
      bytesPerSample(bps),
      bytesPerPixel(bpp),
      rowBytes(rb) {}

// Takes both rectangles as given. memory stays null, so the block is a view over d.
cPixelBlock::cPixelBlock(uint8_t* d, const cRect& outer, const cRect& inner, uint32_t bps, uint32_t bpp, int32_t s,
                         uint16_t m, uint32_t rb)
    : outerRect(outer), innerRect(inner), sampling(s), mode(m), data(d), bytesPerSample(bps), bytesPerPixel(bpp),
      rowBytes(rb) {}

// A null source leaves a default, empty block.
cPixelBlock::cPixelBlock(cPixelBlock* source) {
    if (source != nullptr) initStorage(source->mode, source, true);
}

cPixelBlock::cPixelBlock() = default;

// Frees only storage attached by initStorage. It unlocks the handle first, since lock() may have
// left it locked.
cPixelBlock::~cPixelBlock() {
    if (memory != nullptr) {
        data = nullptr;
        if (memory->IsLocked()) memory->Unlock();
        delete memory;
        memory = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------------
// Storage

void cPixelBlock::initStorage(uint16_t targetMode, cPixelBlock* source, bool copy) {
    // A null source leaves the block entirely untouched.
    if (source == nullptr) return;
    if (memory != nullptr) {  // never expected, but never leak
        data = nullptr;
        delete memory;
        memory = nullptr;
    }
    outerRect = source->outerRect;
    innerRect = source->innerRect;
    sampling = source->sampling;
    mode = targetMode;
    // The stored grid follows the outer rectangle reduced by the sampling step.
    const int32_t columns = detail::storedExtent(outerRect.width(), sampling);
    const int32_t rows = detail::storedExtent(outerRect.height(), sampling);
    // The same mode keeps the source's layout, including any row padding. A new mode takes sizes
    // from the mode table and recomputes the row length.
    if (targetMode == source->mode) {
        bytesPerSample = source->bytesPerSample;
        bytesPerPixel = source->bytesPerPixel;
        rowBytes = source->rowBytes;
    } else {
        bytesPerSample = uint32_t(detail::tableBytesPerSample(targetMode));
        bytesPerPixel = uint32_t(detail::tableBytesPerPixel(targetMode));
        rowBytes = 0;
    }
    // Also covers a source whose rowBytes was 0. For example, 10 columns at 3 bytes per pixel give
    // 30.
    if (rowBytes == 0) rowBytes = uint32_t(columns) * bytesPerPixel;

    // 64-bit so that a huge block is refused rather than allocated short.
    const uint64_t total = uint64_t(uint32_t(rows)) * rowBytes;
    // Adds total % 4 bytes of slack. For example, 30 bytes of rows allocate 32.
    const uint64_t size = total + total % 4;
    // Cleared before the size check, so a refused allocation leaves no pointer to old storage.
    data = nullptr;
    if (size > std::numeric_limits<uint32_t>::max())
        throw cMEMException("could not allocate mem handle", 18, "kernel/Memory");

    // The handle stays local until the block is complete: an exception on the way frees it.
    auto storage = std::make_unique<cMEM>(uint32_t(size));
    // On every exit, including an exception thrown by copyTo or convertTo, this resets data to
    // null. Because it is declared after storage, it runs before the handle is freed.
    struct ClearData {
        uint8_t*& d;
        ~ClearData() { d = nullptr; }
    } clearData{data};
    // The locked pointer exists only for the fill: copyTo and convertTo write through this->data.
    data = static_cast<uint8_t*>(storage->Lock());
    // With copy false, as in createEmpty, the storage is allocated but never filled.
    if (copy && data != nullptr) {
        if (targetMode == source->mode) {
            source->copyTo(this);
        } else if (detail::canConvert(*source, *this)) {
            source->convertTo(this);
        } else {
            // A conversion the kernel does not do yields a blank block, not stale host memory.
            std::memset(data, 0, size_t(size));
        }
    }
    // The block is left unlocked with data null. Callers must call lock() before touching pixels.
    data = nullptr;
    storage->Unlock();
    // The block takes ownership only once the fill has succeeded.
    memory = storage.release();
}

// Does nothing for views without memory or for an already locked handle, so repeated calls are
// harmless.
void cPixelBlock::lock() {
    if (memory != nullptr && !memory->IsLocked()) data = static_cast<uint8_t*>(memory->Lock());
}

// Forgets the storage without freeing it. Whoever read memory before this call now owns that
// handle, because the destructor will no longer delete it.
void cPixelBlock::detach() {
    outerRect = {};
    innerRect = {};
    sampling = 0;
    mode = 0;
    data = nullptr;
    bytesPerSample = 0;
    bytesPerPixel = 0;
    rowBytes = 0;
    memory = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Factories

cPixelBlock* cPixelBlock::create(uint8_t* d, int32_t width, int32_t height, uint32_t bps, uint32_t bpp,
                                 int32_t border, int32_t s, uint16_t m, uint32_t rb, int32_t x, int32_t y) {
    // The class comes from the mode, and that class may override bps and m before construction.
    const Kind k = kindForMode(m);
    fixModeAndSampleSize(k, m, bps);
    return make(k, d, width, height, bps, bpp, border, s, m, rb, x, y).release();
}

// Builds an empty block of the class for m. Its mode, geometry and storage stay zero until
// initStorage fills them.
cPixelBlock* cPixelBlock::createForMode(uint16_t m) { return make(kindForMode(m)).release(); }

// Shares this block's data pointer with memory left null. The view never frees anything, and it is
// usable only while this block is alive and locked.
cPixelBlock* cPixelBlock::createView() const {
    const Kind k = kindForMode(mode);
    uint16_t m = mode;
    uint32_t bps = bytesPerSample;
    fixModeAndSampleSize(k, m, bps);
    return make(k, data, outerRect, innerRect, bps, bytesPerPixel, sampling, m, rowBytes).release();
}

// Allocates a block of the class for targetMode with this block's geometry, then fills it by copy
// or conversion. The caller owns the result.
cPixelBlock* cPixelBlock::convertedTo(uint16_t targetMode) {
    std::unique_ptr<cPixelBlock> block(createForMode(targetMode));
    block->initStorage(targetMode, this, true);
    return block.release();
}

// Same geometry in targetMode, with storage allocated but not filled.
cPixelBlock* cPixelBlock::createEmpty(uint16_t targetMode) {
    std::unique_ptr<cPixelBlock> block(createForMode(targetMode));
    block->initStorage(targetMode, this, false);
    return block.release();
}

// Always yields a plain cPixelBlock. The mode classes below override this so that a clone keeps
// the source's class.
cPixelBlock* cPixelBlock::clone() {
    auto block = std::make_unique<cPixelBlock>();
    block->initStorage(mode, this, true);
    return block.release();
}

cPixelBlock* cGRAYSCALEPixelBlock::clone() {
    auto block = std::make_unique<cGRAYSCALEPixelBlock>();
    block->initStorage(mode, this, true);
    return block.release();
}

cPixelBlock* cRGBPixelBlock::clone() {
    auto block = std::make_unique<cRGBPixelBlock>();
    block->initStorage(mode, this, true);
    return block.release();
}

cPixelBlock* cCMYKPixelBlock::clone() {
    auto block = std::make_unique<cCMYKPixelBlock>();
    block->initStorage(mode, this, true);
    return block.release();
}

cPixelBlock* cLABPixelBlock::clone() {
    auto block = std::make_unique<cLABPixelBlock>();
    block->initStorage(mode, this, true);
    return block.release();
}

cPixelBlock* cRGB32PixelBlock::clone() {
    auto block = std::make_unique<cRGB32PixelBlock>();
    block->initStorage(mode, this, true);
    return block.release();
}

// Example: with outer x0 = 0, width 100 and sampling 2, x = 10 gives xOffset 10, which moves data
// by 5 stored pixels. The result sits at origin (0, 0) with no border. It shares the storage
// without owning it, and its mode is taken from this block.
cPixelBlock* cPixelBlock::subBlock(int32_t x, int32_t y, int32_t width, int32_t height) {
    const int32_t xOffset = clipSpan(x, outerRect.x0, outerRect.width(), width);
    const int32_t yOffset = clipSpan(y, outerRect.y0, outerRect.height(), height);
    uint8_t* d = data;
    // With sampling 0 the data pointer stays at the block start.
    if (d != nullptr && sampling > 0)
        d += size_t(xOffset / sampling) * bytesPerPixel + size_t(yOffset / sampling) * rowBytes;
    const Kind k = kindOf(this);
    uint16_t m = mode;
    uint32_t bps = bytesPerSample;
    fixModeAndSampleSize(k, m, bps);
    return make(k, d, width, height, bps, bytesPerPixel, 0, sampling, m, rowBytes, 0, 0).release();
}

// ---------------------------------------------------------------------------------------------------
// Copies

void cPixelBlock::copyTo(cPixelBlock* destination) {
    // Both stored grids must match exactly. Any size difference, or an empty grid, returns without
    // copying.
    if (destination == nullptr) return;
    const int32_t rows = storedRows(), columns = storedColumns();
    const bool sameSize = rows == destination->storedRows() && columns == destination->storedColumns();
    if (!sameSize || rows <= 0 || columns <= 0) return;
    // A different mode is handed to convertTo, which walks the smaller of the two grids.
    if (mode != destination->mode) {
        convertTo(destination);
        return;
    }
    if (data == nullptr || destination->data == nullptr) return;

    const uint8_t* s = data;
    uint8_t* d = destination->data;
    // With equal pixel sizes each row is a single move. Differing rowBytes, such as a sub-block
    // view into a wider block, are stepped separately for each side.
    if (bytesPerPixel == destination->bytesPerPixel) {
        const size_t rowLength = size_t(columns) * bytesPerPixel;
        const size_t dRow = destination->rowBytes;
        auto copyRows = [&](int, int32_t b, int32_t e) {
            for (int32_t r = b; r < e; ++r) std::memmove(d + size_t(r) * dRow, s + size_t(r) * rowBytes, rowLength);
        };
        // A tile's clone is shared with the pool (its rows are independent where the blocks do not
        // overlap): the copy between two parallel stages then keeps the workers awake for the next.
        const uint8_t* sEnd = s + size_t(rows - 1) * rowBytes + rowLength;
        const uint8_t* dEnd = d + size_t(rows - 1) * dRow + rowLength;
        // The rows are shared across the pool only when the two byte ranges are disjoint.
        // Overlapping views, for example two sub-blocks of one storage, are copied in row order on
        // this thread.
        if (sEnd <= d || dEnd <= s)
            ops::parallelItems(rows, 16, int64_t(rowLength / 4), copyRows);
        else
            copyRows(0, 0, rows);
        return;
    }
    // With differing pixel sizes, only the common leading bytes of each pixel are copied. The
    // destination's extra bytes are left as they were.
    const uint32_t pixelLength = std::min(bytesPerPixel, destination->bytesPerPixel);
    for (int32_t r = 0; r < rows; ++r, s += rowBytes, d += destination->rowBytes) {
        const uint8_t* sp = s;
        uint8_t* dp = d;
        for (int32_t c = 0; c < columns; ++c, sp += bytesPerPixel, dp += destination->bytesPerPixel)
            std::memcpy(dp, sp, pixelLength);
    }
}

// Each side is clipped to its own outer rectangle by subBlock. If clipping leaves different sizes,
// copyTo copies nothing, while convertTo covers the overlap. Both blocks must already be locked,
// because the views share their data pointers.
void cPixelBlock::copyRegion(cPixelBlock* source, cPixelBlock* destination, int32_t dx, int32_t dy, int32_t sx,
                             int32_t sy, const cRect& size) {
    if (source == nullptr || destination == nullptr) return;
    const int32_t width = size.width(), height = size.height();
    std::unique_ptr<cPixelBlock> from(source->subBlock(sx, sy, width, height));
    std::unique_ptr<cPixelBlock> to(destination->subBlock(dx, dy, width, height));
    // subBlock keeps each block's mode, so this matches the modes of the two full blocks.
    if (from->mode == to->mode)
        from->copyTo(to.get());
    else
        from->convertTo(to.get());
}

// Copies the input's inner rectangle to the same image coordinates in this block. A null input or
// a null block does nothing.
void cPixelBlock::copyInnerFrom(cInput* object) {
    if (object == nullptr) return;
    cPixelBlock* block = object->GetBlock();
    if (block == nullptr) return;
    const cRect& inner = block->innerRect;
    copyRegion(block, this, inner.x0, inner.y0, inner.x0, inner.y0, inner);
}

}  // namespace KERNEL
