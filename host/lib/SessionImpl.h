// The state behind a Session: the record, the suites it points to, and the tile buffers.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Descriptors.h"
#include "Memory.h"
#include "RowWindow.h"
#include "Tiles.h"
#include "hostapi/HostInterface.h"
#include "noctiva/host/Session.h"

namespace noctiva::host {

// Filled by Callbacks.cpp: the suites and direct callbacks, all C-compatible and non-throwing.
struct CallbackTables {
    pi::HandleProcs handleProcs;
    pi::BufferProcs bufferProcs;
    pi::ReadDescriptorProcs readProcs;
    pi::WriteDescriptorProcs writeProcs;
    pi::PropertyProcs propertyProcs;
    pi::TestAbortProc abort;
    pi::ProgressProc progress;
    pi::AdvanceStateProc advanceState;
    pi::ColorServicesProc colorServices;
};
const CallbackTables& callbackTables();

class Session::Impl {
public:
    Impl(Image& image, RunOptions options);
    Impl(RowStream& stream, RunOptions options);
    RunResult run(PluginEntryProc entry);

    // The session whose run is in progress on this thread, or null.
    static Impl* current();

    pi::int16 imageMode() const { return shape_.depth == 16 ? pi::plugInModeRGB48 : pi::plugInModeRGBColor; }
    int depth() const { return shape_.depth; }

    // Services for the callbacks.
    pi::OSErr advanceState();
    void progress(std::int32_t done, std::int32_t total);
    void protocolWarning() { ++result_.protocolWarnings; }
    void countColorService() { ++result_.colorServiceCalls; }
    int moduleThreads() const { return options_.moduleThreads; }

    HandleTable handles;
    BufferPool buffers;
    DescriptorTokens tokens;

private:
    struct Pending {
        Area area;
        int lo = 0, hi = 0;
        std::int32_t rowBytes = 0;
        bool active = false;
    };

    void checkShape();
    void setUpRecord();
    void setUpDescriptor();
    bool call(pi::int16 selector);
    bool anyRectRequested() const;
    pi::OSErr serveRequest();
    // A request served: pointing into the image, or into `buffer` filled with it (`copied`); or
    // the error that refuses it.
    struct Served {
        std::string error;
        void* data = nullptr;
        std::int32_t rowBytes = 0;
        bool copied = false;
    };
    Served serve(const Raster& image, const Area& area, int lo, int hi, int padding, bool inPlaceAllowed,
                 std::vector<std::uint8_t>& buffer) const;
    void commitPending();
    pi::OSErr hostFault(const std::string& message, pi::OSErr code = pi::paramErr);
    void collectPar1();
    void releaseEverything();
    void settleImage();
    // The rasters requests are served from: the whole image, or the streamed window once it
    // covers the rows of `in` and `out` (false when it cannot).
    bool coverRows(const Area& in, const Area& out);
    Raster source() { return window_ ? window_->source() : source_; }
    Raster target() { return window_ ? window_->target() : target_; }

    struct Shape {
        int width = 0, height = 0, channels = 3, depth = 8;
    } shape_;
    Image* dest_ = nullptr;                // the whole image, or
    std::unique_ptr<RowWindow> window_;    // the streamed one's rows
    std::exception_ptr streamError_;       // a file error while streaming, thrown once the run ended
    // The run's pixels at the image's depth. `source_` is the unchanged image every inData is read
    // from; `target_` is the caller's own samples, which receive the output (and get the source
    // back when the run fails).
    std::vector<std::uint8_t> sourceStore_;
    Raster source_, target_;
    RunOptions options_;
    RunResult result_;
    Area filterArea_;
    PluginEntryProc entry_ = nullptr;
    bool ran_ = false;

    alignas(8) pi::FilterRecord record_{};  // pointer fields at 8-aligned offsets stay aligned
    pi::HandleProcs handleProcs_{};
    pi::BufferProcs bufferProcs_{};
    pi::ReadDescriptorProcs readProcs_{};
    pi::WriteDescriptorProcs writeProcs_{};
    pi::PropertyProcs propertyProcs_{};
    pi::PIDescriptorParameters descriptorParameters_{};
    pi::PlatformData platformData_{};
    pi::uint8 errorString_[256] = {};
    intptr_t dataCell_ = 0;
    // One result cell for the whole run: Finish sees whether an earlier call failed.
    pi::int16 resultCell_ = 0;
    pi::Handle inputDescriptor_ = nullptr;

    std::vector<std::uint8_t> inBuffer_, outBuffer_;
    Pending pending_;
};

}  // namespace noctiva::host
