/*
 * Implements the kernel's host interface over the global FilterRecord that Dispatch sets before
 * every entry call. Buffer calls wrap the host's buffer suite, with a heap cell holding the
 * BufferID as the kernel's opaque holder. RequestArea writes the wanted rectangle, rate and planes
 * into the record and calls advanceState; the Create*Block methods then wrap the buffers the host
 * served, using the stored requestRect and sampleRate, so they must follow a RequestArea. Colour
 * conversion keeps one cPhotoshopColorConversion, re-prepared for each mode pair, with a colour
 * table consulted before the host's colour services.
 */
#include "plugin/PhotoshopPluginHost.h"

#include <algorithm>

#include "kernel/ColorTable.h"
#include "kernel/PixelBlock.h"
#include "plugin/PluginState.h"
#include "plugin/Segmentation.h"

using plugin::gFilterRecord;

namespace {

// Every buffer method checks this, so with no record or an incomplete suite they return null or do
// nothing instead of calling the host.
bool bufferSuiteUsable() {
    const pi::BufferProcs* procs = gFilterRecord ? gFilterRecord->bufferProcs : nullptr;
    return procs != nullptr && procs->numBufferProcs >= 4 && procs->allocateProc && procs->lockProc &&
           procs->unlockProc && procs->freeProc;
}

}  // namespace

// planeBytes wins when nonzero: planeBytes 2 with hiPlane 2 gives 2 bytes per sample and 6 per
// pixel. With planeBytes 0 the mode's tables fill in, and an unknown mode gives 0 and 0.
cHostLayout hostLayout(int32_t planeBytes, int16_t hiPlane) {
    const int32_t mode = gFilterRecord->imageMode;
    const bool known = mode >= 0 && mode < KERNEL::kModeCount;
    cHostLayout layout{};
    layout.bytesPerSample =
        planeBytes != 0 ? uint32_t(planeBytes) : (known ? uint32_t(KERNEL::modeBytesPerSample[mode]) : 0);
    layout.bytesPerPixel = uint32_t(hiPlane + 1) * layout.bytesPerSample;
    if (layout.bytesPerPixel == 0 && known) layout.bytesPerPixel = uint32_t(KERNEL::modeBytesPerPixel[mode]);
    return layout;
}

cPhotoshopPluginHost::~cPhotoshopPluginHost() = default;

void* cPhotoshopPluginHost::AllocateBuffer(uint32_t size) {
    // allocateProc takes an int32 size, so larger requests are refused.
    if (!bufferSuiteUsable() || size > uint32_t(INT32_MAX)) return nullptr;
    auto cell = std::make_unique<pi::BufferID>(nullptr);
    if (gFilterRecord->bufferProcs->allocateProc(int32_t(size), cell.get()) != pi::noErr) return nullptr;
    // On failure the unique_ptr frees the cell; on success the kernel owns it until FreeBuffer.
    return cell.release();
}

void cPhotoshopPluginHost::FreeBuffer(void* holder) {
    // The cell is deleted even when the suite is unusable; a null holder does nothing.
    std::unique_ptr<pi::BufferID> cell(static_cast<pi::BufferID*>(holder));
    if (cell && bufferSuiteUsable()) gFilterRecord->bufferProcs->freeProc(*cell);
}

void* cPhotoshopPluginHost::LockBuffer(void* holder) {
    if (holder == nullptr || !bufferSuiteUsable()) return nullptr;
    return gFilterRecord->bufferProcs->lockProc(*static_cast<pi::BufferID*>(holder), true);
}

void cPhotoshopPluginHost::UnlockBuffer(void* holder) {
    if (holder != nullptr && bufferSuiteUsable())
        gFilterRecord->bufferProcs->unlockProc(*static_cast<pi::BufferID*>(holder));
}

KERNEL::cColorConversion* cPhotoshopPluginHost::GetColorConversion(int32_t sourceMode, int32_t resultMode) {
    // Created once; later calls re-prepare the same object, so every caller gets the same pointer
    // and the previous mode pair is replaced.
    if (!colorConversion) {
        colorConversion =
            std::make_unique<cPhotoshopColorConversion>(sourceMode, resultMode, colorTableFactory, this);
    }
    colorConversion->Prepare(sourceMode, resultMode);
    return colorConversion.get();
}

void cPhotoshopPluginHost::GetFilterRect(KERNEL::cRect& out) { out = toKernelRect(gFilterRecord->filterRect); }

int32_t cPhotoshopPluginHost::GetImageMode() { return gFilterRecord->imageMode; }

void cPhotoshopPluginHost::GetImageSize(int32_t& width, int32_t& height) {
    width = gFilterRecord->imageSize.h;
    height = gFilterRecord->imageSize.v;
}

void cPhotoshopPluginHost::GetResolution(float& h, float& v) {
    // Host resolutions are 16.16 fixed point: 4718592 becomes 72.0.
    h = float(gFilterRecord->imageHRes) * (1.0f / 65536.0f);
    v = float(gFilterRecord->imageVRes) * (1.0f / 65536.0f);
}

bool cPhotoshopPluginHost::HasMask() { return gFilterRecord->haveMask != 0; }

int32_t cPhotoshopPluginHost::AskedThreads() const {
    const pi::PropertyProcs* procs = gFilterRecord ? gFilterRecord->propertyProcs : nullptr;
    if (procs == nullptr || procs->propertyProcsVersion < 1 || procs->numPropertyProcs < 1 || !procs->getPropertyProc)
        return 0;
    intptr_t threads = 0;
    pi::Handle complex = nullptr;
    // Any error from the property call, including a host that does not know the key, counts as no
    // request.
    if (procs->getPropertyProc(pi::signatureNoctiva, pi::propNoctivaModuleThreads, 0, &threads, &complex) != pi::noErr)
        return 0;
    // Clamped to 0..64: 128 becomes 64 and a negative answer 0.
    return int32_t(std::clamp<intptr_t>(threads, 0, 64));
}

KERNEL::cPixelBlock* cPhotoshopPluginHost::wrapRequested(void* data, int32_t rowBytes, cHostLayout layout,
                                                         uint16_t mode) const {
    // The block's rectangles start at (0, 0), not at the requested area's position.
    return KERNEL::cPixelBlock::create(static_cast<uint8_t*>(data), (requestRect.right - requestRect.left) * sampleRate,
                                       (requestRect.bottom - requestRect.top) * sampleRate, layout.bytesPerSample,
                                       layout.bytesPerPixel, 0, sampleRate, mode, uint32_t(rowBytes), 0, 0);
}

void cPhotoshopPluginHost::CreateInputBlock(KERNEL::cPixelBlock*& out) {
    out = wrapRequested(gFilterRecord->inData, gFilterRecord->inRowBytes,
                        hostLayout(gFilterRecord->inPlaneBytes, gFilterRecord->inHiPlane),
                        uint16_t(gFilterRecord->imageMode));
}

void cPhotoshopPluginHost::CreateOutputBlock(KERNEL::cPixelBlock*& out) {
    out = wrapRequested(gFilterRecord->outData, gFilterRecord->outRowBytes,
                        hostLayout(gFilterRecord->outPlaneBytes, gFilterRecord->outHiPlane),
                        uint16_t(gFilterRecord->imageMode));
}

void cPhotoshopPluginHost::CreateMaskBlock(KERNEL::cPixelBlock*& out) {
    // The mask is one byte per sample and per pixel, with mode 0.
    out = wrapRequested(gFilterRecord->maskData, gFilterRecord->maskRowBytes, cHostLayout{1, 1}, 0);
}

int16_t cPhotoshopPluginHost::RequestArea(const KERNEL::cRect& area, int32_t rate) {
    sampleRate = rate;
    requestRect = toHostRect(area);
    gFilterRecord->inRect = gFilterRecord->outRect = gFilterRecord->maskRect = requestRect;
    // The host takes the rate as 16.16 fixed point: rate 2 becomes 131072.
    gFilterRecord->inputRate = gFilterRecord->maskRate = rate * 65536;
    gFilterRecord->inLoPlane = gFilterRecord->outLoPlane = 0;
    gFilterRecord->inHiPlane = gFilterRecord->outHiPlane = int16_t(gFilterRecord->planes - 1);
    // Padding 0 here, unlike the 255 that cFilter::PublishTile sets for tiles.
    gFilterRecord->inputPadding = gFilterRecord->outputPadding = 0;
    gFilterRecord->maskPadding = gFilterRecord->inputPadding;
    // Without advanceState the host cannot serve the area, and the data pointers in the record
    // stay as they were.
    if (!gFilterRecord->advanceState) return pi::errPlugInHostInsufficient;
    return gFilterRecord->advanceState();
}

cPhotoshopColorConversion::cPhotoshopColorConversion(int32_t s, int32_t r, KERNEL::cColorTableFactory* factory,
                                                     cPhotoshopPluginHost* owner)
    : host(owner), colorTableFactory(factory) {
    Prepare(s, r);
}

void cPhotoshopColorConversion::Prepare(int32_t s, int32_t r) {
    sourceMode = s;
    resultMode = r;
    info.infoSize = sizeof(pi::ColorServicesInfo);
    // Fills the request for the host's ConvertColor call; an unknown mode maps to colour space -1.
    info.selector = pi::plugIncolorServicesConvertColor;
    const auto space = [](int32_t mode) {
        return int16_t(mode >= 0 && mode < KERNEL::kModeCount ? KERNEL::modeColorSpace[mode] : -1);
    };
    info.sourceSpace = space(s);
    info.resultSpace = space(r);
    info.reservedSourceSpaceInfo = nullptr;
    info.reservedResultSpaceInfo = nullptr;
    info.reserved = nullptr;
    // The table is handed the components array that GetComponents exposes; with no factory there
    // is no table.
    colorTable = colorTableFactory ? colorTableFactory->getTable(uint32_t(s), uint32_t(r), info.colorComponents)
                                   : nullptr;
}

void cPhotoshopColorConversion::Convert() {
    // A table hit skips the host entirely; otherwise the host converts and the result is stored in
    // the table, even when the host has no colour services.
    if (colorTable && colorTable->lookup()) return;
    if (gFilterRecord && gFilterRecord->colorServices) gFilterRecord->colorServices(&info);
    if (colorTable) colorTable->store();
}
