/*
 * Runs a filter module over an RGB or RGBA image, either held in memory or streamed by rows, by
 * calling its Prepare, Start, Continue and Finish selectors and serving the pixel rectangles it
 * asks for. A Session owns an Impl that checks the shape, fills the FilterRecord with the callback
 * suites from callbackTables, and keeps one result cell across calls, so only the first failure
 * and its selector are recorded. Callbacks find the running Impl through a thread-local pointer
 * that CurrentSession sets for the length of run. A copied output tile is stored back by
 * commitPending before the next request is served. At the end, what the module still owns is
 * counted and freed, and the image is either blended with the source or restored from it.
 */
#include "noctiva/host/Session.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "SessionImpl.h"
#include "noctiva/host/Module.h"
#include "noctiva/host/ParentWindow.h"

namespace noctiva::host {

namespace {

// Returned by Impl::current; null whenever no run is in progress on this thread.
thread_local Session::Impl* tCurrent = nullptr;

// Makes a session current for the length of its run; one run at a time per thread.
class CurrentSession {
public:
    // Throws before touching tCurrent if a run is already active, so a nested run started from
    // inside a module callback on the same thread fails instead of replacing the outer session.
    explicit CurrentSession(Session::Impl* s) {
        if (tCurrent) throw std::logic_error("a filter session is already running on this thread");
        tCurrent = s;
    }
    // Clears the slot on every exit from run, including when an exception propagates, so the
    // thread can start another session afterwards.
    ~CurrentSession() { tCurrent = nullptr; }
    CurrentSession(const CurrentSession&) = delete;
    CurrentSession& operator=(const CurrentSession&) = delete;
};

// Names a selector for RunResult messages; any value outside the six handled gets a generic label.
const char* selectorName(pi::int16 selector) {
    switch (selector) {
        case pi::filterSelectorAbout: return "About";
        case pi::filterSelectorParameters: return "Parameters";
        case pi::filterSelectorPrepare: return "Prepare";
        case pi::filterSelectorStart: return "Start";
        case pi::filterSelectorContinue: return "Continue";
        case pi::filterSelectorFinish: return "Finish";
        default: return "unknown selector";
    }
}

// 16.16 fixed point: one is 65536, so fixed(2.2) truncates 144179.2 to 144179.
constexpr pi::Fixed kFixedOne = 1 << 16;
constexpr pi::Fixed fixed(double v) { return pi::Fixed(v * kFixedOne); }

// The layout of the record passed with the About selector (natural alignment, 272 bytes).

}  // namespace

// Turns a module's result code into text for RunResult::message. A code not in the list is read as
// already reported by the filter when it is positive, and as unknown when it is zero or negative.
std::string describeResult(pi::OSErr code) {
    switch (code) {
        case pi::noErr: return "no error";
        case pi::readErr: return "read error";
        case pi::writErr: return "write error";
        case pi::paramErr: return "bad parameter";
        case pi::memFullErr: return "out of memory";
        case pi::nilHandleErr: return "invalid handle";
        case pi::userCanceledErr: return "cancelled";
        case pi::errMissingParameter: return "missing parameter";
        case pi::filterBadParameters: return "bad filter parameters";
        case pi::filterBadMode: return "image mode not supported by the filter";
        case pi::errPlugInHostInsufficient: return "host lacks a service the filter needs";
        case pi::errReportString: return "filter error";
        default: return code > 0 ? "error already reported by the filter" : "unknown error";
    }
}

// Joins the non-zero counts with commas. For example, 2 handles of 64 bytes and 1 open read
// descriptor give "2 handle(s) of 64 bytes, 1 open read descriptor(s)"; all zero gives "nothing".
std::string LeakReport::describe() const {
    std::string s;
    auto add = [&s](const std::string& part) { s += (s.empty() ? "" : ", ") + part; };
    if (handles) add(std::to_string(handles) + " handle(s) of " + std::to_string(handleBytes) + " bytes");
    if (buffers) add(std::to_string(buffers) + " buffer(s) of " + std::to_string(bufferBytes) + " bytes");
    if (readTokens) add(std::to_string(readTokens) + " open read descriptor(s)");
    if (writeTokens) add(std::to_string(writeTokens) + " open write descriptor(s)");
    return s.empty() ? "nothing" : s;
}

// When the module failed, the text names the selector and code, and any host error follows after a
// semicolon. When the module succeeded, only the host error is returned, which is empty if the run
// had no host fault.
std::string RunResult::message() const {
    if (result != pi::noErr) {
        std::string m = "module failed in " + failedSelector + " with " + std::to_string(result) + " (" +
                        describeResult(result) + ")";
        if (!hostError.empty()) m += "; " + hostError;
        return m;
    }
    return hostError;
}

Session::Impl* Session::Impl::current() { return tCurrent; }

// Validates the shape and options and derives filterArea_, which is either the whole image or the
// selection. It then copies the failure-injection and buffer settings into the handle table and
// buffer pool. Both constructors run it before any window or snapshot exists, so bad input throws
// std::invalid_argument early.
void Session::Impl::checkShape() {
    const Shape& image = shape_;
    if ((image.channels != 3 && image.channels != 4) || (image.depth != 8 && image.depth != 16))
        throw std::invalid_argument("the host serves RGB or RGBA images of 8 or 16 bits");
    if (image.width <= 0 || image.height <= 0 || image.width > kMaxImageExtent || image.height > kMaxImageExtent)
        throw std::invalid_argument("image size outside 1..32767");
    if (options_.amount < kMinAmount || options_.amount > kMaxAmount) throw std::invalid_argument("amount outside 0..100");
    filterArea_ = {0, 0, image.height, image.width};
    if (options_.selection) {
        const Selection& s = *options_.selection;
        // Area is top, left, bottom, right, with the bottom and right edges exclusive: a 10-wide,
        // 5-high selection at x 2, y 3 becomes {3, 2, 8, 12}.
        const Area a{s.y, s.x, s.y + s.height, s.x + s.width};
        // The selection must be non-empty and lie wholly inside the image.
        if (s.width <= 0 || s.height <= 0 || !a.within(filterArea_))
            throw std::invalid_argument("selection outside the image");
        filterArea_ = a;
    }
    handles.failAllocationAt = options_.failHandleAllocation;
    buffers.cap = options_.bufferCap;
    buffers.failAllocationAt = options_.failBufferAllocation;
    buffers.failLockAt = options_.failBufferLock;
    buffers.poison = options_.poisonBuffers;
}

// Streamed construction: the shape comes from the stream, and after validation a RowWindow serves
// the rows of the filter area. No whole-image snapshot is taken.
Session::Impl::Impl(RowStream& stream, RunOptions options)
    : shape_{stream.width(), stream.height(), stream.channels(), stream.depth()}, options_(std::move(options)) {
    checkShape();
    window_ = std::make_unique<RowWindow>(stream, options_.amount, filterArea_);
}

// In-memory construction: copies the image's samples into sourceStore_ as the unchanged source,
// and points target_ at the image's own samples so output is written straight into the caller's
// image.
Session::Impl::Impl(Image& image, RunOptions options)
    : shape_{image.width, image.height, image.channels, image.depth}, dest_(&image), options_(std::move(options)) {
    checkShape();
    // The source snapshot at the image's depth, and the image's own samples for the output: tiles
    // are served by pointing into them, with no conversion per tile.
    const int bytesPerSample = image.depth / 8;
    const std::size_t count = std::size_t(image.width) * std::size_t(image.height) * std::size_t(image.channels);
    // Checked before the copy below reads count samples from the image's storage.
    if (!image.samplesMatchSize())
        throw std::invalid_argument("image samples do not match its size");
    // 16-bit samples are copied as raw bytes, so the snapshot keeps the image's in-memory byte
    // layout.
    std::uint8_t* const own = image.depth == 16 ? reinterpret_cast<std::uint8_t*>(image.samples16.data()) : image.samples8.data();
    sourceStore_.assign(own, own + count * std::size_t(bytesPerSample));
    const std::size_t rowBytes = std::size_t(image.width) * std::size_t(image.channels * bytesPerSample);
    // A 100-pixel-wide RGBA 16-bit image gives rowBytes 100 × 4 × 2 = 800.
    source_ = {sourceStore_.data(), image.width, image.height, image.channels, bytesPerSample, rowBytes};
    // target_ shares every geometry field with source_ and differs only in its data pointer.
    target_ = source_;
    target_.data = own;
}

// Copies the callback suites into members so the record's pointers stay valid for the whole run,
// then fills the FilterRecord from the shape, the filter area and the options.
void Session::Impl::setUpRecord() {
    const CallbackTables& cb = callbackTables();
    handleProcs_ = cb.handleProcs;
    bufferProcs_ = cb.bufferProcs;
    readProcs_ = cb.readProcs;
    writeProcs_ = cb.writeProcs;
    propertyProcs_ = cb.propertyProcs;

    pi::FilterRecord& r = record_;
    // Every field is zeroed first, so any field not set below reads as zero to the module.
    r = pi::FilterRecord{};
    r.abortProc = cb.abort;
    r.progressProc = cb.progress;
    r.parameters = nullptr;
    r.imageSize = {pi::int16(shape_.height), pi::int16(shape_.width)};
    r.planes = pi::int16(shape_.channels);
    r.filterRect = {pi::int16(filterArea_.top), pi::int16(filterArea_.left), pi::int16(filterArea_.bottom),
                    pi::int16(filterArea_.right)};
    r.background = {0xFFFF, 0xFFFF, 0xFFFF};
    r.foreground = {0, 0, 0};
    // maxSpace is a 32-bit field, so a larger pool is clamped to INT32_MAX there, while maxSpace64
    // keeps the full figure.
    const std::int64_t space = buffers.space();
    r.maxSpace = std::int32_t(std::min<std::int64_t>(space, INT32_MAX));
    r.maxSpace64 = space;
    r.isFloating = 0;
    r.haveMask = 0;
    r.autoMask = options_.selection ? 1 : 0;
    r.backColor[0] = r.backColor[1] = r.backColor[2] = 255;
    r.hostSig = pi::signatureNoctiva;
    r.imageMode = imageMode();
    // Resolution in 16.16 fixed point: 72 dpi becomes 72 << 16.
    r.imageHRes = r.imageVRes = pi::Fixed(options_.resolutionDpi) << 16;
    r.floatCoord = {pi::int16(filterArea_.top), pi::int16(filterArea_.left)};
    r.wholeSize = r.imageSize;
    // sRGB primaries and D65 white, gamma 2.2.
    r.monitor = {fixed(2.2),  fixed(0.64), fixed(0.33),   fixed(0.30), fixed(0.60),
                 fixed(0.15), fixed(0.06), fixed(0.3127), fixed(0.3290), fixed(0.0)};
    platformData_.hwnd = 0;
    r.platformData = &platformData_;
    r.bufferProcs = &bufferProcs_;
    r.handleProcs = &handleProcs_;
    r.propertyProcs = &propertyProcs_;
    // Filter case 2 with a selection and 1 for the whole image; autoMask above follows the same
    // choice.
    r.filterCase = options_.selection ? 2 : 1;
    r.dummyPlaneValue = -1;
    r.advanceState = cb.advanceState;
    r.supportsPadding = 1;
    r.inputPadding = r.outputPadding = r.maskPadding = kPadError;
    r.samplingSupport = 0;
    // A rate of one means full resolution; serveRequest refuses any larger inputRate.
    r.inputRate = r.maskRate = kFixedOne;
    r.colorServices = cb.colorServices;
    // Colour is always reported as three planes, and a fourth channel as a transparency mask.
    const pi::int16 colourPlanes = 3, transparency = shape_.channels == 4 ? 1 : 0;
    r.inLayerPlanes = r.outLayerPlanes = r.absLayerPlanes = colourPlanes;
    r.inTransparencyMask = r.outTransparencyMask = r.absTransparencyMask = transparency;
    const pi::int32 bytesPerSample = shape_.depth / 8;
    r.inPlaneBytes = r.outPlaneBytes = bytesPerSample;
    // Samples are interleaved, so one column spans every channel: 4 channels at 16 bits give 8
    // bytes. serveRequest rewrites these fields from each request's plane range.
    r.inColumnBytes = r.outColumnBytes = bytesPerSample * shape_.channels;
    r.descriptorParameters = &descriptorParameters_;
    r.errorString = &errorString_;
    r.depth = shape_.depth;
}

// Prepares the descriptor block with the read and write suites. An input descriptor is built only
// when par1 or dRes is given; otherwise descriptor stays null. collectPar1 compares against
// inputDescriptor_ to tell a descriptor the module left from the host's own.
void Session::Impl::setUpDescriptor() {
    descriptorParameters_ = pi::PIDescriptorParameters{};
    descriptorParameters_.descriptorParametersVersion = 0;
    descriptorParameters_.playInfo = 0;
    descriptorParameters_.recordInfo = 0;
    descriptorParameters_.readDescriptorProcs = &readProcs_;
    descriptorParameters_.writeDescriptorProcs = &writeProcs_;
    std::vector<DescriptorItem> items;
    if (options_.par1) items.push_back({pi::keyPar1, pi::typeText, 0, *options_.par1});
    if (options_.dRes) items.push_back({pi::keyDRes, pi::typeInteger, *options_.dRes, {}});
    if (items.empty()) return;
    inputDescriptor_ = makeDescriptor(handles, items);
    // A null from makeDescriptor is treated as out of memory; run catches std::bad_alloc and
    // records it as a host fault.
    if (!inputDescriptor_) throw std::bad_alloc();
    descriptorParameters_.descriptor = inputDescriptor_;
}

// Only the first host error message is kept, so later faults that follow from it cannot hide it.
// The code is returned so a callback can pass it straight back to the module.
pi::OSErr Session::Impl::hostFault(const std::string& message, pi::OSErr code) {
    if (result_.hostError.empty()) result_.hostError = message;
    return code;
}

// Calls the module with one selector and reports whether the run may go on. A failure is recorded
// only if the cell was clear before the call and no result was recorded earlier, so failedSelector
// names the first failing selector. With relocateHandles set, unlocked handles are moved before
// each call, and the moves are counted in handleMoves.
bool Session::Impl::call(pi::int16 selector) {
    if (options_.relocateHandles) result_.handleMoves += handles.relocateUnlocked();
    const bool failedBefore = resultCell_ != pi::noErr;
    try {
        // dataCell_ and resultCell_ persist between calls, so a value the module stores in the
        // data cell during Prepare is still there at Finish.
        entry_(selector, &record_, &dataCell_, &resultCell_);
    } catch (...) {
        hostFault(std::string("module let an exception escape from ") + selectorName(selector));
        return false;
    }
    if (resultCell_ != pi::noErr && !failedBefore && result_.result == pi::noErr) {
        result_.result = resultCell_;
        result_.failedSelector = selectorName(selector);
        // errorString_ is length-prefixed: byte 0 holds the length, so a 5 followed by five
        // characters yields those five characters as the host error.
        if (resultCell_ == pi::errReportString && errorString_[0] > 0)
            hostFault(std::string(reinterpret_cast<const char*>(errorString_ + 1), errorString_[0]));
    }
    // Also false when a callback raised a host fault during the call, even if the module itself
    // returned no error.
    return resultCell_ == pi::noErr && result_.hostError.empty();
}

// The module asks for more pixels by leaving a non-empty in, out or mask rectangle in the record;
// run keeps calling Continue while any of them is set.
bool Session::Impl::anyRectRequested() const {
    return !Area::of(record_.inRect).empty() || !Area::of(record_.outRect).empty() ||
           !Area::of(record_.maskRect).empty();
}

// Points into the raster when the request can be served in place and copyTiles is off; otherwise
// fills buffer and marks the result as copied. When a check fails, only the error is set and data
// stays null.
Session::Impl::Served Session::Impl::serve(const Raster& image, const Area& area, int lo, int hi, int padding,
                                           bool inPlaceAllowed, std::vector<std::uint8_t>& buffer) const {
    Served s;
    if (s.error = checkRequest(image, area, lo, hi, padding); !s.error.empty()) return s;
    if (inPlaceAllowed && !options_.copyTiles && servedInPlace(image, area, lo, hi)) {
        s.data = image.at(area.left, area.top);
        s.rowBytes = std::int32_t(image.rowBytes);
        return s;
    }
    if (s.error = fillArea(image, area, lo, hi, padding, buffer, s.rowBytes); !s.error.empty()) return s;
    s.data = buffer.data();
    s.copied = true;
    return s;
}

// Serves the rectangles the module left in the record. It first makes sure the streamed window
// covers their rows, then points inData and outData at the pixels. run calls it before each
// Continue, and advanceState calls it too. Each pointer is cleared first, so an empty rectangle
// yields null.
pi::OSErr Session::Impl::serveRequest() {
    pi::FilterRecord& r = record_;
    if (r.inputRate > kFixedOne)
        return hostFault("sub-sampled input (inputRate " + std::to_string(r.inputRate) + ") is not supported");
    const int bytesPerSample = shape_.depth / 8;

    const Area in = Area::of(r.inRect);
    const Area out = Area::of(r.outRect);
    // streamError_ tells a file failure caught in coverRows apart from a request for rows the
    // window has already passed.
    if (!coverRows(in, out)) return hostFault(streamError_ ? "reading or writing the file failed"
                                                           : "a request reaches back above the rows already written");
    r.inData = nullptr;
    r.inRowBytes = 0;
    if (!in.empty()) {
        const Served s = serve(source(), in, r.inLoPlane, r.inHiPlane, r.inputPadding, true, inBuffer_);
        if (!s.error.empty()) return hostFault("input: " + s.error);
        r.inData = s.data;
        r.inRowBytes = s.rowBytes;
        r.inPlaneBytes = bytesPerSample;
        // With inLoPlane 0 and inHiPlane 2, a column is 3 bytes at 8 bits and 6 at 16 bits.
        r.inColumnBytes = (r.inHiPlane - r.inLoPlane + 1) * bytesPerSample;
    }

    r.outData = nullptr;
    r.outRowBytes = 0;
    // Cleared before serving, so a failed or in-place output leaves nothing to commit.
    pending_.active = false;
    if (!out.empty()) {
        // In place only inside the selection: pixels outside it must never change.
        const Served s = serve(target(), out, r.outLoPlane, r.outHiPlane, r.outputPadding, out.within(filterArea_),
                               outBuffer_);
        if (!s.error.empty()) return hostFault("output: " + s.error);
        r.outData = s.data;
        r.outRowBytes = s.rowBytes;
        // A copied output tile is remembered so commitPending can store the buffer back after the
        // module has filled it.
        if (s.copied) pending_ = {out, r.outLoPlane, r.outHiPlane, r.outRowBytes, true};
        r.outPlaneBytes = bytesPerSample;
        r.outColumnBytes = (r.outHiPlane - r.outLoPlane + 1) * bytesPerSample;
    }

    // No mask: the selection is a plain rectangle.
    r.maskData = nullptr;
    r.maskRowBytes = 0;
    // A tile is counted only when some rectangle was served, and only input rectangles are logged
    // in requestedInRects.
    if (!in.empty() || !out.empty()) ++result_.tilesServed;
    if (!in.empty()) result_.requestedInRects.push_back(r.inRect);
    return pi::noErr;
}

// Writes a copied output tile back into the target, clipped to filterArea_. It must run after the
// module has filled the buffer and before the next serveRequest, which reuses outBuffer_ and
// clears pending_.
void Session::Impl::commitPending() {
    if (!pending_.active) return;
    // Only the filter rectangle changes: pixels outside the selection are never written.
    storeArea(target(), pending_.area, filterArea_, pending_.lo, pending_.hi, outBuffer_.data(), pending_.rowBytes);
    pending_.active = false;
}

// For a streamed run, asks the window to hold every row from the lower first row to the higher
// last row of both rectangles. An empty rectangle does not pull the first row down. A false from
// cover sets streamMissed, and an exception is kept in streamError_ so run can rethrow it after
// cleanup.
bool Session::Impl::coverRows(const Area& in, const Area& out) {
    if (!window_) return true;
    const auto [inFirst, inLast] = rowsRead(in, shape_.height);
    const auto [outFirst, outLast] = rowsRead(out, shape_.height);
    const int first = in.empty() ? outFirst : out.empty() ? inFirst : std::min(inFirst, outFirst);
    const int last = std::max(inLast, outLast);
    try {
        if (window_->cover(first, last)) return true;
        result_.streamMissed = true;
    } catch (...) {
        streamError_ = std::current_exception();
    }
    return false;
}

// The module's advanceState service: the previous output tile is stored before the new request is
// served, so outBuffer_ is committed before it is reused.
pi::OSErr Session::Impl::advanceState() {
    ++result_.advanceStateCalls;
    commitPending();
    return serveRequest();
}

// Records every progress report in the result and passes it on to the caller's hook when one is
// set.
void Session::Impl::progress(std::int32_t done, std::int32_t total) {
    result_.progress.emplace_back(done, total);
    if (options_.onProgress) options_.onProgress(done, total);
}

// Reads par1 back from a descriptor the module left. With no descriptor, or only the host's own
// input descriptor, par1Out stays unset. An unreadable descriptor counts as a protocol warning,
// not a failure. If several par1 text items appear, the last one wins.
void Session::Impl::collectPar1() {
    pi::Handle h = descriptorParameters_.descriptor;
    if (!h || h == inputDescriptor_) return;
    const auto items = readDescriptor(handles, h);
    if (!items) {
        protocolWarning();
        return;
    }
    for (const auto& item : *items)
        if (item.key == pi::keyPar1 && item.type == pi::typeText) result_.par1Out = item.text;
}

void Session::Impl::releaseEverything() {
    // The parameter block a module leaves in the record belongs to the host from then on.
    if (record_.parameters) handles.setHostOwned(record_.parameters);
    // Counts what the module still owns before everything is freed. With failOnLeak, any leak is
    // recorded as a host fault before settleImage runs.
    LeakReport& leaks = result_.leaks;
    leaks.handles = handles.moduleOwnedCount();
    leaks.handleBytes = handles.moduleOwnedBytes();
    leaks.buffers = buffers.liveCount();
    leaks.bufferBytes = buffers.liveBytes();
    leaks.readTokens = tokens.openReads();
    leaks.writeTokens = tokens.openWrites();
    result_.handleAllocations = handles.allocations;
    result_.bufferAllocations = buffers.allocations;
    result_.bufferLocks = buffers.locks;
    handles.releaseAll();
    buffers.releaseAll();
    tokens.clear();
    if (options_.failOnLeak && leaks.any()) hostFault("module leaked " + leaks.describe());
}

// Drives one run: Prepare, then Start, then Continue while rectangles are requested, then Finish
// whenever Prepare succeeded, even after a later failure. Cleanup and image settling run after the
// normal path and after a std::bad_alloc. A stream error is rethrown only after both.
RunResult Session::Impl::run(PluginEntryProc entry) {
    // The source snapshot is the image as it was before the first run.
    if (ran_) throw std::logic_error("a session runs once");
    ran_ = true;
    CurrentSession guard(this);
    entry_ = entry;
    result_ = RunResult{};
    // Outlives Finish: a dialog may be open on it until the module returns.
    ParentWindow parent;
    try {
        if (options_.parentWindow) parent = ParentWindow::open();
        setUpRecord();
        // Set only after setUpRecord has zeroed platformData_ and the parent window, if requested,
        // is open.
        platformData_.hwnd = parent.id();
        result_.parentWindow = parent.id();
        setUpDescriptor();
        if (call(pi::filterSelectorPrepare)) {
            if (call(pi::filterSelectorStart)) {
                commitPending();  // whatever the module produced through advanceState
                while (anyRectRequested()) {
                    // maxContinueCalls bounds the loop: with a limit of 1000, the 1001st pass
                    // stops the run with a host fault.
                    if (++result_.continueCalls > options_.maxContinueCalls) {
                        hostFault("module never finished: still requesting pixels after " +
                                  std::to_string(options_.maxContinueCalls) + " Continue calls");
                        break;
                    }
                    if (serveRequest() != pi::noErr) break;
                    if (!call(pi::filterSelectorContinue)) break;
                    commitPending();
                }
            }
            pending_.active = false;  // output of a failed call is discarded
            call(pi::filterSelectorFinish);
            collectPar1();
        }
    } catch (const std::bad_alloc&) {
        hostFault("host out of memory", pi::memFullErr);
    }
    releaseEverything();
    settleImage();
    // Rethrown only here, so handles are freed and the image settled before the caller sees the
    // file error.
    if (streamError_) std::rethrow_exception(streamError_);
    return std::move(result_);
}

// Decides what the caller's image holds after the run. A streamed run writes its remaining rows
// out only on success. A failed in-memory run gets the source copied back over every sample; a
// successful one is blended with the source inside the filter area by amount.
void Session::Impl::settleImage() {
    if (window_) {
        // A streamed run's rows go out only when it ended ok; else the caller drops the output.
        if (result_.ok() && !streamError_) {
            try {
                window_->finish();
            } catch (...) {
                streamError_ = std::current_exception();
            }
        }
        return;
    }
    // Tiles already stored by a run that then failed must not pass for a result.
    if (!result_.ok()) std::memcpy(target_.data, sourceStore_.data(), sourceStore_.size());
    else blendArea(source_, target_, filterArea_, options_.amount);
}

Session::Session(Image& image, RunOptions options) : impl_(std::make_unique<Impl>(image, std::move(options))) {}
Session::Session(RowStream& stream, RunOptions options)
    : impl_(std::make_unique<Impl>(stream, std::move(options))) {}
Session::~Session() = default;

RunResult Session::run(PluginEntryProc entry) { return impl_->run(entry); }

RunResult Session::run(const Module& module) {
    // When the module declares what it supports, an unsupported image mode or depth throws the
    // refusal before anything runs.
    if (const ModuleInfo* info = module.info())
        if (auto refusal = checkImageSupported(*info, impl_->imageMode(), impl_->depth())) throw *refusal;
    return impl_->run(module.entry());
}

// Same mapping as Impl::imageMode: 16-bit images use the 48-bit RGB mode, all others the plain RGB
// mode.
pi::int16 hostImageMode(const Image& image) {
    return image.depth == 16 ? pi::plugInModeRGB48 : pi::plugInModeRGBColor;
}

// Calls the module's About selector outside any session. An AboutRecord is passed where the entry
// expects a FilterRecord, with a parent window for any dialog, and the module's result code is
// returned.
pi::OSErr Session::about(PluginEntryProc entry) {
    const ParentWindow parent = ParentWindow::open();
    pi::PlatformData platform{parent.id()};
    pi::AboutRecord about{};
    about.platformData = &platform;
    intptr_t data = 0;
    pi::int16 result = pi::noErr;
    entry(pi::filterSelectorAbout, reinterpret_cast<pi::FilterRecord*>(&about), &data, &result);
    return result;
}

// Each wrapper builds one session per call, since a session runs only once.
RunResult runFilter(PluginEntryProc entry, Image& image, const RunOptions& options) {
    Session session(image, options);
    return session.run(entry);
}

RunResult runFilter(const Module& module, Image& image, const RunOptions& options) {
    Session session(image, options);
    return session.run(module);
}

RunResult runFilter(const Module& module, RowStream& stream, const RunOptions& options) {
    Session session(stream, options);
    return session.run(module);
}

}  // namespace noctiva::host
