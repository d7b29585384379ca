// Module-wide state, written at the start of every entry call (About excepted). The host calls the
// module from one thread, so nothing here is guarded.
#pragma once

#include <cstdint>

#include "hostapi/HostInterface.h"

namespace plugin {

extern pi::FilterRecord* gFilterRecord;
extern intptr_t* gData;
extern pi::int16* gResult;

// The host's handle suite when it offers what the filter needs (new, dispose, lock, unlock), else null.
const pi::HandleProcs* handleSuite();

}  // namespace plugin
