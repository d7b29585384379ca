#include "plugin/Filter.h"

#include <cstdlib>
#include <ctime>
#include <new>

#include "kernel/ColorTable.h"
#include "kernel/FilterAction.h"
#include "kernel/Memory/MEM.h"
#include "kernel/PixelBlock.h"
#include "kernel/StageTimer.h"
#include "kernel/WorkerPool.h"
#include "plugin/CreateLayerReport.h"
#include "plugin/PhotoshopPluginHost.h"
#include "plugin/PluginState.h"
#include "steps/ShadowChain.h"
#include "steps/Step1.h"
#include "steps/Step2.h"
#include "steps/Step3.h"
#include "steps/Step4.h"
#include "steps/Tiling.h"

using plugin::gData;
using plugin::gFilterRecord;
using plugin::gResult;
using plugin::handleSuite;

void* cFilter::operator new(std::size_t size) noexcept {
    const pi::HandleProcs* procs = handleSuite();
    if (procs == nullptr || gData == nullptr || size > std::size_t(INT32_MAX)) return nullptr;
    pi::Handle handle = procs->newProc(int32_t(size));
    if (handle == nullptr) return nullptr;
    void* address = procs->lockProc(handle, true);
    if (address == nullptr) {
        procs->disposeProc(handle);
        return nullptr;
    }
    *gData = reinterpret_cast<intptr_t>(handle);
    return address;
}

void cFilter::operator delete(void*) noexcept {
    const pi::HandleProcs* procs = handleSuite();
    if (gData == nullptr || *gData == 0) return;
    if (procs != nullptr) procs->disposeProc(reinterpret_cast<pi::Handle>(*gData));
    *gData = 0;
}

cFilter::cFilter(const pi::Rect16& filterRect) : segmentation(filterRect, steps::tiling::kTileSize, steps::tiling::kTileSize, steps::tiling::kTileMargin) {}

cFilter::~cFilter() {
    delete inputBlock;
    delete outputBlock;
    delete colorTableFactory;
    if (KERNEL::memoryHost() == host) KERNEL::setMemoryHost(nullptr);
    if (KERNEL::conversionHost() == host) KERNEL::setConversionHost(nullptr);
    delete host;
}

void cFilter::Dispatch(int16_t selector, pi::FilterRecord* filterRecord, intptr_t* data, int16_t* result) {
    gFilterRecord = filterRecord;
    if (host == nullptr) host = new cPhotoshopPluginHost;
    KERNEL::setMemoryHost(host);
    KERNEL::setConversionHost(host);
    std::srand(unsigned(std::time(nullptr)));
    KERNEL::initModeTables();
    switch (selector) {
        case pi::filterSelectorParameters: OnParameters(); break;
        case pi::filterSelectorPrepare: OnPrepare(); break;
        case pi::filterSelectorStart: OnStart(); break;
        case pi::filterSelectorContinue: OnContinue(); break;
        case pi::filterSelectorFinish:
            OnFinish();
            delete this;  // disposes the handle and clears the data cell
            break;
        default: break;
    }
}

KERNEL::cColorTableFactory* cFilter::CreateColorTableFactory() { return new KERNEL::cColorTableFactory; }

void cFilter::OnPrepare() {
    if (colorTableFactory == nullptr) colorTableFactory = CreateColorTableFactory();
    host->SetColorTableFactory(colorTableFactory);
    delete inputBlock;
    inputBlock = nullptr;
    delete outputBlock;
    outputBlock = nullptr;
    // Bound to the host's buffers at each Continue, when they hold the tile.
    inputBlock = KERNEL::cPixelBlock::createForMode(uint16_t(gFilterRecord->imageMode));
    outputBlock = KERNEL::cPixelBlock::createForMode(uint16_t(gFilterRecord->imageMode));
    if (const auto flag = plugin::readDescriptor([this] { return GetAction(); }, signature)) dialogFlag = *flag;
}

void cFilter::OnStart() {
    KERNEL::timing::begin();
    KERNEL::cWorkerPool::SetHostThreads(host->AskedThreads());
    ProcessAllTiles();
    BeginTiles();
    *gResult = pi::noErr;
}

void cFilter::OnContinue() {
    BindBlocks();
    if (cFilterAction* a = GetAction(); a != nullptr && inputBlock != nullptr && outputBlock != nullptr)
        a->Apply(inputBlock, outputBlock);
    NextTile();
    ReportProgress();
    *gResult = pi::noErr;
}

void cFilter::OnFinish() {
    KERNEL::timing::finish();
    KERNEL::cWorkerPool::SetHostThreads(0);
    if (*gResult == pi::noErr) plugin::writeDescriptor([this] { return GetAction(); }, signature);
    delete inputBlock;
    inputBlock = nullptr;
    delete outputBlock;
    outputBlock = nullptr;
}

void cFilter::ProcessAllTiles() {
    segmentation.Reset();
    // A hidden filter has no batch action: BeginTiles publishes the tiles one per host call instead.
    GetBatchAction();
}

void cFilter::BeginTiles() {
    if (cFilterAction* a = GetAction()) a->Reset();
    if (gFilterRecord->progressProc) gFilterRecord->progressProc(1, 100);
    segmentation.Reset();
    PublishTile(true);
    ReportProgress();
}

bool cFilter::NextTile() {
    const bool more = segmentation.Next();
    PublishTile(more);
    return more;
}

// The one place that writes what the host serves for the next Continue: the tile with its margins
// over all planes, padded with 255, the rates at the raw value 0, no mask; after the last tile,
// empty rectangles and no planes, which ends the run. The blocks take the tile's rectangles; their
// data is bound when the host has served it.
void cFilter::PublishTile(bool more) {
    pi::FilterRecord& r = *gFilterRecord;
    r.maskRect = pi::Rect16{0, 0, 0, 0};
    r.inputRate = r.maskRate = 0;
    if (!more) {
        r.inRect = r.outRect = pi::Rect16{0, 0, 0, 0};
        r.inLoPlane = r.inHiPlane = r.outLoPlane = r.outHiPlane = 0;
        return;
    }
    segmentation.CopyPadded(r.inRect);
    r.outRect = r.inRect;
    r.inLoPlane = r.outLoPlane = 0;
    r.inHiPlane = r.outHiPlane = int16_t(r.planes - 1);
    r.inputPadding = r.outputPadding = r.maskPadding = 255;
    if (inputBlock) segmentation.CopyToBlock(*inputBlock);
    if (outputBlock) segmentation.CopyToBlock(*outputBlock);
}

void cFilter::ReportProgress() {
    if (!gFilterRecord->progressProc) return;
    const KERNEL::cRect r = inputBlock ? inputBlock->innerRect : segmentation.CoreRect();
    const int32_t bottom = gFilterRecord->filterRect.bottom, right = gFilterRecord->filterRect.right;
    gFilterRecord->progressProc(int32_t(r.y0) * right + (int32_t(r.y1) - r.y0) * int32_t(r.x1), bottom * right);
}

namespace {
void bindBlock(KERNEL::cPixelBlock* block, void* data, int32_t rowBytes, int32_t planeBytes, int16_t hiPlane) {
    if (block == nullptr) return;
    const cHostLayout layout = hostLayout(planeBytes, hiPlane);
    block->bytesPerSample = layout.bytesPerSample;
    block->bytesPerPixel = layout.bytesPerPixel;
    block->mode = uint16_t(gFilterRecord->imageMode);
    block->data = static_cast<uint8_t*>(data);
    block->rowBytes = uint32_t(rowBytes);
    block->sampling = 1;
    block->memory = nullptr;
}
}  // namespace

void cFilter::BindBlocks() {
    const pi::FilterRecord& r = *gFilterRecord;
    bindBlock(inputBlock, r.inData, r.inRowBytes, r.inPlaneBytes, r.inHiPlane);
    bindBlock(outputBlock, r.outData, r.outRowBytes, r.outPlaneBytes, r.outHiPlane);
}

cHiddenFilter::~cHiddenFilter() {
    delete action;  // releases the graph, and through it the steps and converters
    action = nullptr;
    step1 = step2 = step3 = step4 = nullptr;
}

void cHiddenFilter::OnPrepare() {
    cFilter::OnPrepare();
    if (dialogFlag) plugin::ReportCreateLayerError(gFilterRecord);
}

cFilterAction* cHiddenFilter::GetAction() {
    if (action != nullptr) return action;
    try {
        if (step1 == nullptr) step1 = CreateStep1();
        if (step2 == nullptr) step2 = CreateStep2();
        if (step3 == nullptr) step3 = CreateStep3();
        if (step4 == nullptr) step4 = CreateStep4();
        action = buildShadowAction(static_cast<cStep1*>(step1), static_cast<cStep2*>(step2),
                                   static_cast<cStep3*>(step3), static_cast<cStep4*>(step4));
    } catch (...) {
        // Steps that never reached the graph have no owner yet.
        for (cStepComponent** s : {&step1, &step2, &step3, &step4}) {
            if (*s != nullptr && (*s)->RefCount() == 0) delete *s;
            *s = nullptr;
        }
        throw;
    }
    return action;
}

namespace {
// A step with reference count 0: the graph takes the first reference.
template <typename Step>
cStepComponent* makeStep(KERNEL::cHost* host, int32_t mode) {
    auto* step = new Step(nullptr, host, nullptr, nullptr);
    step->mode = mode;
    return step;
}
}  // namespace

// Each step starts in the mode its row names: only step 2 works by default (mode 104); the others
// pass their input on until a settings text sets their mode.
cStepComponent* cNoctiva::CreateStep1() { return makeStep<cStep1>(host, kStep1Mode.defaultValue); }
cStepComponent* cNoctiva::CreateStep2() { return makeStep<cStep2>(host, kStep2Mode.defaultValue); }
cStepComponent* cNoctiva::CreateStep3() { return makeStep<cStep3>(host, kStep3Mode.defaultValue); }
cStepComponent* cNoctiva::CreateStep4() { return makeStep<cStep4>(host, kStep4Mode.defaultValue); }
