/*
 * Defines the shared host pointers and hands out the host's handle suite only when it is present
 * and complete enough.
 */
#include "plugin/PluginState.h"

namespace plugin {
pi::FilterRecord* gFilterRecord = nullptr;
intptr_t* gData = nullptr;
pi::int16* gResult = nullptr;

const pi::HandleProcs* handleSuite() {
    const pi::HandleProcs* procs = gFilterRecord != nullptr ? gFilterRecord->handleProcs : nullptr;
    // The proc count is tested before any of the four pointers is read.
    if (procs == nullptr || procs->numHandleProcs < 6 || !procs->newProc || !procs->disposeProc ||
        !procs->lockProc || !procs->unlockProc)
        return nullptr;
    return procs;
}
}  // namespace plugin
