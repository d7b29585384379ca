// The callbacks a filter receives. Each finds the running session through Session::Impl::current()
// and never lets an exception out: a failure becomes the interface's null or error result.
#include <cstring>

#include "SessionImpl.h"
#include "noctiva/host/ColorServices.h"

namespace noctiva::host {

namespace {

using Impl = Session::Impl;

// Runs `body` with the current session; `fallback` when there is none or the body throws.
template <typename R, typename Body>
R withSession(R fallback, Body body) noexcept {
    // Impl::current() gives the session running on this thread; when it is null the body is never
    // called and the fallback goes back to the module.
    Impl* s = Impl::current();
    if (!s) return fallback;
    // The catch-all also takes std::bad_alloc and any other exception from the host's tables, so a
    // failure inside the host reaches the module as the callback's fallback (memFullErr for
    // bufferAllocate, null for handleNew).
    try {
        return body(*s);
    } catch (...) {
        return fallback;
    }
}

// The same guard for callbacks with no result: with no session, or when the body throws, there is
// nothing to report and the call just returns.
template <typename Body>
void withSessionVoid(Body body) noexcept {
    Impl* s = Impl::current();
    if (!s) return;
    try {
        body(*s);
    } catch (...) {
    }
}

// Direct callbacks.

pi::Boolean abortProc() { return 0; }

// done and total are handed on unchanged; the session decides what to record.
void progressProc(pi::int32 done, pi::int32 total) {
    withSessionVoid([&](Impl& s) { s.progress(done, total); });
}

pi::OSErr advanceStateProc() {
    return withSession<pi::OSErr>(pi::paramErr, [](Impl& s) { return s.advanceState(); });
}

// The call is counted before info is checked, so null or unsupported requests show in
// colorServiceCalls too. Only the convert-colour selector is served.
pi::OSErr colorServicesProc(pi::ColorServicesInfo* info) {
    return withSession<pi::OSErr>(pi::paramErr, [&](Impl& s) -> pi::OSErr {
        s.countColorService();
        if (!info) return pi::paramErr;
        if (info->selector != pi::plugIncolorServicesConvertColor) return pi::errPlugInHostInsufficient;
        const pi::OSErr err = convertColor(info->sourceSpace, info->resultSpace, info->colorComponents);
        // Gamut information is marked invalid whatever convertColor returned.
        info->resultGamutInfoValid = 0;
        return err;
    });
}

// Property suite: our own thread property, answered when the run's options set it; no other.
pi::OSErr getPropertyProc(pi::uint32 signature, pi::uint32 key, pi::int32, intptr_t* simple, pi::Handle*) {
    // Only our own signature and thread key are answered, and only when moduleThreads() is above
    // zero; 0 leaves the property undefined so the module takes its default.
    return withSession<pi::OSErr>(pi::errPlugInPropertyUndefined, [&](Impl& s) -> pi::OSErr {
        if (signature != pi::signatureNoctiva || key != pi::propNoctivaModuleThreads || s.moduleThreads() <= 0)
            return pi::errPlugInPropertyUndefined;
        // The null check comes after the match, so asking for some other property with a null
        // pointer still gets errPlugInPropertyUndefined rather than paramErr.
        if (!simple) return pi::paramErr;
        *simple = s.moduleThreads();
        return pi::noErr;
    });
}

// Handle suite.

pi::Handle handleNew(pi::int32 size) {
    // A refused allocation, including one the failHandleAllocation switch makes fail, reaches the
    // module as a null handle.
    return withSession<pi::Handle>(nullptr, [&](Impl& s) { return s.handles.allocate(size); });
}
void handleDispose(pi::Handle h) {
    withSessionVoid([&](Impl& s) {
        // A null handle is ignored without a warning; a non-null one the table does not know
        // counts as a protocol warning.
        if (h && !s.handles.dispose(h)) s.protocolWarning();
    });
}
pi::int32 handleGetSize(pi::Handle h) {
    return withSession<pi::int32>(0, [&](Impl& s) { return s.handles.size(h); });
}
pi::OSErr handleSetSize(pi::Handle h, pi::int32 size) {
    return withSession<pi::OSErr>(pi::paramErr, [&](Impl& s) { return s.handles.resize(h, size); });
}
// The move-high flag is ignored; the lock pointer comes from the handle table.
pi::Ptr handleLock(pi::Handle h, pi::Boolean) {
    return withSession<pi::Ptr>(nullptr, [&](Impl& s) { return s.handles.lock(h); });
}
void handleUnlock(pi::Handle h) {
    withSessionVoid([&](Impl& s) {
        if (h && !s.handles.unlock(h)) s.protocolWarning();
    });
}
// There is no space to recover: nothing happens.
void handleRecoverSpace(pi::int32) {}

// Buffer suite.

pi::OSErr bufferAllocate(pi::int32 size, pi::BufferID* id) {
    // Without a session, or when the allocation throws, the module is told memory is full.
    return withSession<pi::OSErr>(pi::memFullErr, [&](Impl& s) { return s.buffers.allocate(size, id); });
}
pi::Ptr bufferLock(pi::BufferID id, pi::Boolean) {
    return withSession<pi::Ptr>(nullptr, [&](Impl& s) { return s.buffers.lock(id); });
}
void bufferUnlock(pi::BufferID id) {
    withSessionVoid([&](Impl& s) {
        // Unlike the handle calls there is no null test here: any id the buffer table rejects is a
        // protocol warning.
        if (!s.buffers.unlock(id)) s.protocolWarning();
    });
}
void bufferFree(pi::BufferID id) {
    withSessionVoid([&](Impl& s) {
        if (!s.buffers.release(id)) s.protocolWarning();
    });
}
pi::int32 bufferSpace() {
    // The space is a 64-bit count clamped to INT32_MAX, the most the proc's return type can hold.
    return withSession<pi::int32>(0, [](Impl& s) { return pi::int32(std::min<std::int64_t>(s.buffers.space(), INT32_MAX)); });
}

// Read descriptor suite.

pi::PIReadDescriptor readOpen(pi::Handle descriptor, pi::uint32* keyArray) {
    return withSession<pi::PIReadDescriptor>(nullptr, [&](Impl& s) -> pi::PIReadDescriptor {
        // A null descriptor gives a null token quietly; a handle readDescriptor cannot parse gives
        // null and a protocol warning.
        if (!descriptor) return nullptr;
        auto items = readDescriptor(s.handles, descriptor);
        if (!items) {
            s.protocolWarning();
            return nullptr;
        }
        // keyArray goes with the token so that readGetKey can cross keys out as it returns them.
        return s.tokens.openRead(std::move(*items), keyArray);
    });
}

pi::OSErr readClose(pi::PIReadDescriptor token) {
    return withSession<pi::OSErr>(pi::paramErr, [&](Impl& s) -> pi::OSErr {
        auto t = s.tokens.closeRead(token);
        if (!t) {
            s.protocolWarning();
            return pi::paramErr;
        }
        // The token's sticky error is what a typed getter set when called on the wrong type or
        // before getKey, so a module that ignored that getter's result still learns of it here.
        return t->sticky;
    });
}

pi::Boolean readGetKey(pi::PIReadDescriptor token, pi::uint32* key, pi::uint32* type, pi::int32* flags) {
    return withSession<pi::Boolean>(0, [&](Impl& s) -> pi::Boolean {
        ReadToken* t = s.tokens.read(token);
        // An unknown token or the end of the items returns 0, which ends the module's getKey loop.
        if (!t || t->next >= t->items.size()) return 0;
        // current becomes the item returned now and next moves on one; started lets the typed
        // getters tell that getKey has been called.
        t->current = t->next++;
        t->started = true;
        const DescriptorItem& item = t->items[t->current];
        if (key) *key = item.key;
        if (type) *type = item.type;
        // No flags are ever reported.
        if (flags) *flags = 0;
        // A returned key is crossed out of the caller's list; what remains is missing.
        if (t->keyArray)
            for (pi::uint32* k = t->keyArray; *k; ++k)
                if (*k == item.key) *k = pi::typeNull;
        // Example: a key list {'a','b',0} and items 'a' then 'c' leave {typeNull,'b',0}, so 'b' is
        // the one missing.
        return 1;
    });
}

// The item getKey returned last, or null (and a sticky error) when there is none.
const DescriptorItem* currentItem(Impl& s, pi::PIReadDescriptor token, pi::uint32 type) {
    // An unknown token returns null without a sticky error, since there is no token to hold one.
    ReadToken* t = s.tokens.read(token);
    if (!t) return nullptr;
    if (!t->started || t->items[t->current].type != type) {
        t->sticky = pi::paramErr;
        return nullptr;
    }
    return &t->items[t->current];
}

pi::OSErr readGetInteger(pi::PIReadDescriptor token, pi::int32* value) {
    return withSession<pi::OSErr>(pi::paramErr, [&](Impl& s) -> pi::OSErr {
        const DescriptorItem* item = currentItem(s, token, pi::typeInteger);
        if (!item || !value) return pi::paramErr;
        *value = item->integer;
        return pi::noErr;
    });
}

pi::OSErr readGetPinnedInteger(pi::PIReadDescriptor token, pi::int32 min, pi::int32 max, pi::int32* value) {
    return withSession<pi::OSErr>(pi::paramErr, [&](Impl& s) -> pi::OSErr {
        const DescriptorItem* item = currentItem(s, token, pi::typeInteger);
        if (!item || !value) return pi::paramErr;
        *value = item->integer < min ? min : item->integer > max ? max : item->integer;
        // Example: min 0, max 100 and a stored 150 give *value 100 and result 2; a stored 40 gives
        // 40 and 0.
        return pi::OSErr(*value == item->integer ? 0 : 2);  // 2: the value was coerced
    });
}

pi::OSErr readGetText(pi::PIReadDescriptor token, pi::Handle* value) {
    return withSession<pi::OSErr>(pi::paramErr, [&](Impl& s) -> pi::OSErr {
        const DescriptorItem* item = currentItem(s, token, pi::typeText);
        if (!item || !value) return pi::paramErr;
        // The text without terminator: its length is the handle's size. The module disposes it.
        pi::Handle h = s.handles.allocate(pi::int32(item->text.size()));
        if (!h) return pi::memFullErr;
        std::memcpy(*h, item->text.data(), item->text.size());
        *value = h;
        return pi::noErr;
    });
}

// Write descriptor suite.

pi::PIWriteDescriptor writeOpen() {
    return withSession<pi::PIWriteDescriptor>(nullptr, [](Impl& s) { return s.tokens.openWrite(); });
}

pi::OSErr writeClose(pi::PIWriteDescriptor token, pi::Handle* descriptor) {
    return withSession<pi::OSErr>(pi::paramErr, [&](Impl& s) -> pi::OSErr {
        auto t = s.tokens.closeWrite(token);
        // A null descriptor pointer is treated as a protocol fault like an unknown token, and no
        // descriptor handle is made.
        if (!t || !descriptor) {
            s.protocolWarning();
            return pi::paramErr;
        }
        // The items go into the handle in the order their keys were first put.
        pi::Handle h = makeDescriptor(s.handles, t->items);
        if (!h) return pi::memFullErr;
        *descriptor = h;
        return pi::noErr;
    });
}

// A repeated key replaces the earlier item in place and keeps its position. Example: put 'a'=1,
// 'b'=2, 'a'=3 gives 'a'=3 then 'b'=2.
void putItem(WriteToken& t, DescriptorItem item) {
    for (auto& existing : t.items)
        if (existing.key == item.key) {
            existing = std::move(item);
            return;
        }
    t.items.push_back(std::move(item));
}

pi::OSErr writePutInteger(pi::PIWriteDescriptor token, pi::uint32 key, pi::int32 value) {
    return withSession<pi::OSErr>(pi::paramErr, [&](Impl& s) -> pi::OSErr {
        WriteToken* t = s.tokens.write(token);
        if (!t) return pi::paramErr;
        // Fields in order: key, type, integer value, text (empty for an integer).
        putItem(*t, {key, pi::typeInteger, value, {}});
        return pi::noErr;
    });
}

pi::OSErr writePutText(pi::PIWriteDescriptor token, pi::uint32 key, pi::Handle text) {
    return withSession<pi::OSErr>(pi::paramErr, [&](Impl& s) -> pi::OSErr {
        WriteToken* t = s.tokens.write(token);
        // The text must be a handle of this session's table: its size gives the length of the copy
        // below.
        if (!t || !text || !s.handles.contains(text)) return pi::paramErr;
        // The handle's bytes are copied, so the module may dispose the handle afterwards.
        std::string value(*text, std::size_t(s.handles.size(text)));
        // Modules differ on the terminator: accept the text with or without one.
        if (!value.empty() && value.back() == '\0') value.pop_back();
        putItem(*t, {key, pi::typeText, 0, std::move(value)});
        // Some modules hand the handle over, others dispose it themselves; either is fine.
        s.handles.setHostOwned(text);
        return pi::noErr;
    });
}

// Procs we do not offer: present (so the table is complete) but refusing.
template <typename... Args>
pi::OSErr notOffered(Args...) {
    // Each instantiation's parameter list matches one proc's signature, so the function converts
    // to that slot's pointer type.
    return pi::errPlugInHostInsufficient;
}

CallbackTables makeTables() {
    CallbackTables t{};
    // handleDispose fills the suite's last slot as well as its dispose slot.
    t.handleProcs = {pi::kCurrentHandleProcsVersion, pi::kCurrentHandleProcsCount, handleNew, handleDispose,
                     handleGetSize, handleSetSize, handleLock, handleUnlock, handleRecoverSpace, handleDispose};
    // The buffer suite's last three slots are left null.
    t.bufferProcs = {pi::kCurrentBufferProcsVersion, pi::kCurrentBufferProcsCount,
                     bufferAllocate, bufferLock, bufferUnlock, bufferFree, bufferSpace, nullptr, nullptr, nullptr};
    pi::ReadDescriptorProcs& r = t.readProcs;
    r.readDescriptorProcsVersion = pi::kCurrentReadDescriptorProcsVersion;
    r.numReadDescriptorProcs = pi::kCurrentReadDescriptorProcsCount;
    r.openReadDescriptorProc = readOpen;
    r.closeReadDescriptorProc = readClose;
    r.getKeyProc = readGetKey;
    r.getIntegerProc = readGetInteger;
    r.getFloatProc = notOffered<pi::PIReadDescriptor, double*>;
    r.getUnitFloatProc = notOffered<pi::PIReadDescriptor, pi::uint32*, double*>;
    r.getBooleanProc = notOffered<pi::PIReadDescriptor, pi::Boolean*>;
    r.getTextProc = readGetText;
    r.getAliasProc = notOffered<pi::PIReadDescriptor, pi::Handle*>;
    r.getEnumeratedProc = notOffered<pi::PIReadDescriptor, pi::uint32*>;
    r.getClassProc = notOffered<pi::PIReadDescriptor, pi::uint32*>;
    r.getSimpleReferenceProc = notOffered<pi::PIReadDescriptor, void*>;
    r.getObjectProc = notOffered<pi::PIReadDescriptor, pi::uint32*, pi::Handle*>;
    r.getCountProc = notOffered<pi::PIReadDescriptor, pi::uint32*>;
    r.getStringProc = notOffered<pi::PIReadDescriptor, pi::uint8 (*)[256]>;
    r.getPinnedIntegerProc = readGetPinnedInteger;
    r.getPinnedFloatProc = notOffered<pi::PIReadDescriptor, const double*, const double*, double*>;
    r.getPinnedUnitFloatProc = notOffered<pi::PIReadDescriptor, const double*, const double*, pi::uint32*, double*>;
    pi::WriteDescriptorProcs& w = t.writeProcs;
    w.writeDescriptorProcsVersion = pi::kCurrentWriteDescriptorProcsVersion;
    w.numWriteDescriptorProcs = pi::kCurrentWriteDescriptorProcsCount;
    w.openWriteDescriptorProc = writeOpen;
    w.closeWriteDescriptorProc = writeClose;
    w.putIntegerProc = writePutInteger;
    w.putFloatProc = notOffered<pi::PIWriteDescriptor, pi::uint32, const double*>;
    w.putUnitFloatProc = notOffered<pi::PIWriteDescriptor, pi::uint32, pi::uint32, const double*>;
    w.putBooleanProc = notOffered<pi::PIWriteDescriptor, pi::uint32, pi::Boolean>;
    w.putTextProc = writePutText;
    w.putAliasProc = notOffered<pi::PIWriteDescriptor, pi::uint32, pi::Handle>;
    w.putEnumeratedProc = notOffered<pi::PIWriteDescriptor, pi::uint32, pi::uint32, pi::uint32>;
    w.putClassProc = notOffered<pi::PIWriteDescriptor, pi::uint32, pi::uint32>;
    w.putSimpleReferenceProc = notOffered<pi::PIWriteDescriptor, pi::uint32, const void*>;
    w.putObjectProc = notOffered<pi::PIWriteDescriptor, pi::uint32, pi::uint32, pi::Handle>;
    w.putCountProc = notOffered<pi::PIWriteDescriptor, pi::uint32, pi::uint32>;
    w.putStringProc = notOffered<pi::PIWriteDescriptor, pi::uint32, const pi::uint8*>;
    w.putScopedClassProc = notOffered<pi::PIWriteDescriptor, pi::uint32, pi::uint32>;
    w.putScopedObjectProc = notOffered<pi::PIWriteDescriptor, pi::uint32, pi::uint32, pi::Handle>;
    // The property suite answers gets through getPropertyProc; every set is refused.
    t.propertyProcs = {pi::kCurrentPropertyProcsVersion, pi::kCurrentPropertyProcsCount, getPropertyProc,
                       notOffered<pi::uint32, pi::uint32, pi::int32, intptr_t, pi::Handle>};
    t.abort = abortProc;
    t.progress = progressProc;
    t.advanceState = advanceStateProc;
    t.colorServices = colorServicesProc;
    return t;
}

}  // namespace

const CallbackTables& callbackTables() {
    // Built once on first use (a function-local static is initialised once even when first reached
    // from several threads); every session hands out the same tables.
    static const CallbackTables tables = makeTables();
    return tables;
}

}  // namespace noctiva::host
