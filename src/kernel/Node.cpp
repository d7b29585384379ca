/*
 * Runs the runtime nodes of a filter chain. A pipe node pulls its upstream's block on demand and
 * caches its own result. It builds that result through RunStage, inside a scope that widens the
 * frame by the border it must deliver. Keys built from front ids let one chain take over an equal
 * upstream node from another. Borders add up from the output end towards the source. Input nodes
 * wrap a view of their front's block, and composite nodes hand everything to a whole chain.
 */
#include "kernel/Node.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "kernel/Component.h"
#include "kernel/Composite.h"
#include "kernel/Lab.h"
#include "kernel/PixelBlock.h"
#include "kernel/ops/FastPath.h"
#include "kernel/Syntax.h"

namespace KERNEL {

namespace {

// The rectangle keeps int16_t coordinates. Negative amounts narrow it, which is how the border
// scope and GetOutput undo a widening.
void widen(cRect& r, int32_t bx, int32_t by) {
    r.x0 = int16_t(r.x0 - bx);
    r.x1 = int16_t(r.x1 + bx);
    r.y0 = int16_t(r.y0 - by);
    r.y1 = int16_t(r.y1 + by);
}

// A node's output for a pipe that writes its whole processing rectangle: storage without the
// source's pixels, which would only be overwritten (null when the blocks are of another layout).
std::unique_ptr<cPixelBlock> emptyLike(cPixelBlock* src, const cPipe* front) {
    // Fresh storage is used only when the front writes its whole frame and the block is a packed
    // RGB32 block at full sampling. That means 12-byte pixels, rows with no padding and the
    // concrete cRGB32PixelBlock type.
    if (!ops::fastEnabled() || !lab::writesWholeFrame(front) || src->mode != kModeRGB32 || src->sampling != 1 ||
        src->bytesPerPixel != 12 || src->rowBytes != size_t(src->outerRect.width()) * 12 ||
        dynamic_cast<cRGB32PixelBlock*>(src) == nullptr)
        return nullptr;
    return std::unique_ptr<cPixelBlock>(src->createEmpty(src->mode));
}

// The stored pixels of dst outside `frame` copied from src (both of the same geometry): what the
// clone's copy kept of them.
void copyOutside(const cPixelBlock& src, cPixelBlock& dst, const cRect& frame) {
    const cRect& o = dst.outerRect;
    // Clamping y1 and x1 to at least y0 and x0 turns a frame outside the block into an empty
    // range. For outer x 0..100 and frame x -5..40 with 12-byte pixels: x0 = 0, x1 = 40, left = 0
    // and right = 480, so only bytes 480..1199 of each frame row are copied.
    const int32_t y0 = std::clamp<int32_t>(frame.y0, o.y0, o.y1), y1 = std::clamp<int32_t>(frame.y1, y0, o.y1);
    const int32_t x0 = std::clamp<int32_t>(frame.x0, o.x0, o.x1), x1 = std::clamp<int32_t>(frame.x1, x0, o.x1);
    const size_t pixel = dst.bytesPerPixel, left = size_t(x0 - o.x0) * pixel, right = size_t(x1 - o.x0) * pixel;
    const size_t row = size_t(o.x1 - o.x0) * pixel;
    // Rows are independent, so they are split into ranges and each range is copied on its own.
    ops::parallelItems(o.y1 - o.y0, 8, int64_t(row / 4), [&](int, int32_t b, int32_t e) {
        for (int32_t y = o.y0 + b; y < o.y0 + e; ++y) {
            const uint8_t* s = src.data + size_t(y - o.y0) * src.rowBytes;
            uint8_t* d = dst.data + size_t(y - o.y0) * dst.rowBytes;
            // Rows above or below the frame, or every row when the column range is empty, are
            // copied whole.
            if (y < y0 || y >= y1 || x0 >= x1) {
                std::memcpy(d, s, row);
                continue;
            }
            std::memcpy(d, s, left);
            std::memcpy(d + right, s + right, row - right);
        }
    });
}

// Widens two inner rectangles for one Process and narrows them back however it ends.
class cBorderScope {
public:
    cBorderScope(cPixelBlock* a, cPixelBlock* b, int32_t bx, int32_t by) : a(a), b(b), bx(bx), by(by) {
        widen(a->innerRect, bx, by);
        // GetOutput passes the same block twice, and this check keeps it from being widened twice.
        if (b != a) widen(b->innerRect, bx, by);
    }
    ~cBorderScope() {
        widen(a->innerRect, -bx, -by);
        if (b != a) widen(b->innerRect, -bx, -by);
    }
    cBorderScope(const cBorderScope&) = delete;
    cBorderScope& operator=(const cBorderScope&) = delete;

private:
    cPixelBlock* a;
    cPixelBlock* b;
    int32_t bx, by;
};

}  // namespace

std::unique_ptr<cPixelBlock> RunStage(cPixelBlock* src, cPipe* front) {
    std::unique_ptr<cPixelBlock> out = emptyLike(src, front);
    const bool whole = out != nullptr;
    // On the fallback path the clone holds all of src, so nothing outside the frame needs copying.
    if (!whole) out.reset(src->clone());
    if (!out) return nullptr;
    // The storage must be locked before copyOutside or Process writes into its data.
    out->lock();
    if (whole) copyOutside(*src, *out, out->innerRect);
    // The fresh-copy scope is given src only for a cloned output and null when the output began as
    // empty storage.
    ops::cFreshCopyScope fresh(whole ? nullptr : src, out.get());
    front->Process(src, out.get());
    return out;
}

// ---- __cFilterComponent__

__cFilterComponent__::__cFilterComponent__() : parameters(std::make_unique<VEK_STD::cParameterSet>()) {}

__cFilterComponent__::~__cFilterComponent__() { FreeOutput(); }

void __cFilterComponent__::FreeOutput() {
    // A pass-through output belongs to the upstream and is only dropped here, never deleted.
    if (ownsOutput) delete output;
    output = nullptr;
    ownsOutput = false;
}

__cSyntax__* __cFilterComponent__::Branch(cPipe* x) { return new __cBranchL__(this, x, false); }

__cFilterComponent__* __cFilterComponent__::ChainInto(cPipe* pipe) { return pipe->CreateNode(this); }

void __cFilterComponent__::BindInt(int32_t* field) { parameters->Add(new VEK_STD::cIntParameter(field, false)); }

void __cFilterComponent__::BindRaw(void* field, uint32_t size) {
    parameters->Add(new VEK_STD::cParameter(field, size, false));
}

void __cFilterComponent__::BindSerialisedInt(int32_t* field) {
    parameters->Add(new VEK_STD::cIntParameter(field, true));
}

// ---- __cPipe__

__cPipe__::__cPipe__(cPipe* front, __cFilterComponent__* upstream, bool ownsUpstream)
    : upstream(upstream), ownsUpstream(ownsUpstream), front(front) {
    front->AddRef();
    front->BindNode(this);
}

__cPipe__::~__cPipe__() {
    // The source end goes first, so a whole chain is deleted through its final node.
    if (ownsUpstream) delete upstream;
    upstream = nullptr;
    FreeOutput();
    front->Release();
}

cPixelBlock* __cPipe__::GetOutput() {
    // A cached block is rebuilt only when the chain has changed and Invalidate has marked this
    // node dirty. The first call always builds, because output starts null.
    if (output != nullptr && !(HasChanged() && dirty)) return output;
    FreeOutput();
    cPixelBlock* src = upstream->GetOutput();
    if (src == nullptr) return nullptr;
    if (!front->ProducesOutput()) {
        // Pass-through: hand the upstream's block on, allocate nothing.
        output = src;
        ownsOutput = false;
        dirty = false;
        return output;
    }
    std::unique_ptr<cPixelBlock> out;
    {
        // The scope restores src's frame before the next line, even when Process throws.
        cBorderScope scope(src, src, border[0], border[1]);
        out = RunStage(src, front);
    }
    if (!out) return nullptr;
    // The output inherited src's widened frame, so narrowing it gives this node's own frame back.
    widen(out->innerRect, -border[0], -border[1]);
    output = out.release();
    ownsOutput = true;
    dirty = false;
    return output;
}

bool __cPipe__::HasChanged() { return upstream->HasChanged() || parameters->HasChanged(); }

void __cPipe__::AcceptChanges() {
    parameters->AcceptChanges();
    upstream->AcceptChanges();
}

void __cPipe__::Invalidate() {
    dirty = true;
    upstream->Invalidate();
}

void __cPipe__::InvalidateAndFree() {
    dirty = true;
    upstream->InvalidateAndFree();
    FreeOutput();
}

void __cPipe__::Forward() { upstream->Forward(); }

void __cPipe__::ReadParameters(const char* text, const char*& cursor, int32_t& counter) {
    parameters->Read(text, cursor, counter);
    upstream->ReadParameters(text, cursor, counter);
}

void __cPipe__::WriteParameters(char* buffer, size_t capacity, char*& cursor, int32_t& counter) {
    parameters->Write(buffer, capacity, cursor, counter);
    upstream->WriteParameters(buffer, capacity, cursor, counter);
}

size_t __cPipe__::TextLength() { return parameters->TextLength() + upstream->TextLength(); }

// The upstream's key is built first and appended after this front's id. Input id 7, then pipes 3
// and 5, give [7], [3, 7] and [5, 3, 7]. GetKey only returns this stored key, so BuildKey must run
// before any sharing.
const uint32_t* __cPipe__::BuildKey(uint32_t& length) {
    uint32_t upLength = 0;
    const uint32_t* upKey = upstream->BuildKey(upLength);
    key.assign(1, front->Id());
    key.insert(key.end(), upKey, upKey + upLength);
    length = uint32_t(key.size());
    return key.data();
}

const uint32_t* __cPipe__::GetKey(uint32_t& length) {
    length = uint32_t(key.size());
    return key.data();
}

// Offers this node and then each node below it to the other chain, from the output end down.
void __cPipe__::ShareWith(__cFilterComponent__* node) {
    node->ShareUpstream(this);
    upstream->ShareWith(node);
}

// When the candidate's key equals this upstream's key, the candidate replaces that upstream, and
// an owned upstream is deleted. An empty key never matches. Otherwise the search goes on below.
bool __cPipe__::ShareUpstream(__cFilterComponent__* candidate) {
    // Nothing below this node or its upstream can carry the same key.
    if (candidate == upstream || candidate == this) return false;
    uint32_t candidateLength = 0, upstreamLength = 0;
    const uint32_t* candidateKey = candidate->GetKey(candidateLength);
    const uint32_t* upstreamKey = upstream->GetKey(upstreamLength);
    if (candidateLength != 0 && candidateLength == upstreamLength &&
        std::equal(candidateKey, candidateKey + candidateLength, upstreamKey)) {
        if (ownsUpstream) delete upstream;
        upstream = candidate;
        ownsUpstream = false;
        return true;
    }
    return upstream->ShareUpstream(candidate);
}

int32_t __cPipe__::Depth() { return upstream->Depth() + 1; }

// Each node's border is its front's own plus everything downstream. For a final front of 2 and a
// middle one of 1, called with 0, the final node stores 2 and the middle node and the input both
// store 3.
void __cPipe__::SetBorder(int32_t bx, int32_t by) {
    int32_t ox = 0, oy = 0;
    front->GetBorder(ox, oy);
    bx += ox;
    by += oy;
    upstream->SetBorder(bx, by);
    border[0] = bx;
    border[1] = by;
}

void __cPipe__::ResetChain() {
    front->Reset();
    upstream->ResetChain();
}

// ---- __cInput__

__cInput__::__cInput__(cInput* front) : front(front) {
    front->AddRef();
    front->BindNode(this);
}

__cInput__::~__cInput__() {
    FreeOutput();
    front->Release();
}

cPixelBlock* __cInput__::GetOutput() {
    if (!dirty && output != nullptr) return output;
    FreeOutput();
    cPixelBlock* block = front->GetBlock();
    if (block == nullptr) return nullptr;
    // The view is owned and deleted by FreeOutput. The front's block itself is not.
    output = block->createView();
    ownsOutput = true;
    dirty = false;
    return output;
}

bool __cInput__::HasChanged() { return parameters->HasChanged(); }

void __cInput__::AcceptChanges() { parameters->AcceptChanges(); }

void __cInput__::Invalidate() { dirty = true; }

void __cInput__::InvalidateAndFree() {
    dirty = true;
    FreeOutput();
}

void __cInput__::ReadParameters(const char* text, const char*& cursor, int32_t& counter) {
    parameters->Read(text, cursor, counter);
}

void __cInput__::WriteParameters(char* buffer, size_t capacity, char*& cursor, int32_t& counter) {
    parameters->Write(buffer, capacity, cursor, counter);
}

size_t __cInput__::TextLength() { return parameters->TextLength(); }

const uint32_t* __cInput__::BuildKey(uint32_t& length) {
    key.assign(1, front->Id());
    length = 1;
    return key.data();
}

const uint32_t* __cInput__::GetKey(uint32_t& length) {
    length = uint32_t(key.size());
    return key.data();
}

void __cInput__::ShareWith(__cFilterComponent__* node) { node->ShareUpstream(this); }

void __cInput__::SetBorder(int32_t bx, int32_t by) {
    border[0] = bx;
    border[1] = by;
}

// ---- __cComposite__

__cComposite__::__cComposite__(cComposite* composite) : __cInput__(composite), composite(composite) {
    composite->AddRef();
}

__cComposite__::~__cComposite__() { composite->Release(); }

// The composite keeps its own output, so this node's cache and dirty flag play no part in what is
// returned.
cPixelBlock* __cComposite__::GetOutput() { return composite->GetOutput(); }

bool __cComposite__::HasChanged() { return composite->HasChanged() || parameters->HasChanged(); }

void __cComposite__::AcceptChanges() {
    parameters->AcceptChanges();
    composite->AcceptChanges();
}

void __cComposite__::Invalidate() {
    dirty = true;
    composite->Invalidate();
}

void __cComposite__::InvalidateAndFree() {
    dirty = true;
    composite->InvalidateAndFree();
}

void __cComposite__::SetBorder(int32_t bx, int32_t by) {
    __cInput__::SetBorder(bx, by);
    composite->SetBorder(bx, by);
}

void __cComposite__::ResetChain() { composite->Reset(); }

}  // namespace KERNEL
