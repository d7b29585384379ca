/*
 * Moves the filter's settings between the host's scripting descriptor and the action's parameter
 * text. readDescriptor walks the descriptor's keys: a 'dRes' integer becomes the dialog flag, and
 * a 'par1' text is copied out of its handle and passed to setParameterText, which strips the
 * four-byte signature and hands the rest to the action. writeDescriptor has getParameterText fill
 * a buffer with the signature and the action's text, then records it as a new 'par1' text handle.
 * Both reach the action only through the ActionSource callback, and both return early when the
 * host's descriptor procs are absent or too few.
 */
#include "plugin/FilterSettings.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kernel/FilterAction.h"
#include "plugin/PluginState.h"

namespace plugin {

namespace {

// Reverses the byte order, e.g. 0x11223344 becomes 0x44332211, so the signature can be matched and
// written in either order.
uint32_t byteSwap(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Copies a host text handle into a zero-terminated string, never reading past the handle's size:
// a text handle carries no terminator of its own.
std::string readTextHandle(const pi::HandleProcs* procs, pi::Handle text) {
    std::string out;
    const char* p = procs->lockProc(text, true);
    if (p == nullptr) return out;
    int32_t size = -1;
    // The size is asked for only when the suite declares at least three procs and that one is set;
    // otherwise size stays -1 and the terminator path below is taken.
    if (procs->numHandleProcs >= 3 && procs->getSizeProc) size = procs->getSizeProc(text);
    if (size >= 0) {
        // strnlen stops at the first zero or at the handle's size: a 10-byte handle with no zero
        // gives 10 characters, one with a zero at offset 4 gives 4.
        out.assign(p, strnlen(p, size_t(size)));
    } else {
        out.assign(p);  // no way to learn the size: trust the terminator our own writer puts there
    }
    // The string owns its copy, so the caller may dispose the handle right after this returns.
    procs->unlockProc(text);
    return out;
}

}  // namespace

std::optional<uint8_t> readDescriptor(const ActionSource& action, uint32_t signature) {
    std::optional<uint8_t> dialogFlag;
    pi::PIDescriptorParameters* dp = gFilterRecord->descriptorParameters;
    if (dp == nullptr) return dialogFlag;
    const pi::ReadDescriptorProcs* rp = dp->readDescriptorProcs;
    // An empty result here leaves the caller's dialog flag as it was.
    if (rp == nullptr || rp->numReadDescriptorProcs < 6 || !rp->openReadDescriptorProc ||
        !rp->closeReadDescriptorProc || !rp->getKeyProc || !rp->getIntegerProc || !rp->getTextProc)
        return dialogFlag;
    // Zero-terminated list of the keys the reader is opened for.
    pi::uint32 keys[] = {pi::keyPar1, 0};
    pi::PIReadDescriptor token = rp->openReadDescriptorProc(dp->descriptor, keys);
    if (token == nullptr) return dialogFlag;
    pi::uint32 key = 0, type = 0;
    pi::int32 flags = 0;
    bool textLost = false;
    while (rp->getKeyProc(token, &key, &type, &flags)) {
        if (key == pi::keyDRes) {
            pi::int32 value = 0;
            rp->getIntegerProc(token, &value);
            // Only the value 3 gives flag 1; any other value, such as 0 or 2, gives 0. A later
            // 'dRes' overrides an earlier one.
            dialogFlag = uint8_t(value == 3 ? 1 : 0);
        } else if (key == pi::keyPar1) {
            pi::Handle text = nullptr;
            const pi::OSErr error = rp->getTextProc(token, &text);
            const pi::HandleProcs* procs = handleSuite();
            if (text != nullptr && procs != nullptr) {
                // Copied before disposal; the copy must be writable because setParameterText
                // shifts it in place.
                std::string copy = readTextHandle(procs, text);
                procs->disposeProc(text);
                setParameterText(action, copy.data(), signature);
            } else if (error == pi::memFullErr) {
                // Running on the defaults instead of the given settings would pass for success.
                textLost = true;
                break;
            }
        }
    }
    rp->closeReadDescriptorProc(token);
    // Thrown only after the token is closed, so the reader is never left open.
    if (textLost) throw std::bad_alloc();
    return dialogFlag;
}

void writeDescriptor(const ActionSource& action, uint32_t signature) {
    std::vector<char> buffer(kParameterTextCapacity, '\0');
    // Fallback text: when there is no action, getParameterText writes nothing and "empty" is what
    // gets recorded.
    std::snprintf(buffer.data(), buffer.size(), "%s", "empty");
    getParameterText(action, buffer.data(), buffer.size(), signature);
    pi::PIDescriptorParameters* dp = gFilterRecord->descriptorParameters;
    if (dp == nullptr) return;
    const pi::WriteDescriptorProcs* wp = dp->writeDescriptorProcs;
    const pi::HandleProcs* procs = handleSuite();
    if (wp == nullptr || procs == nullptr || wp->numWriteDescriptorProcs < 7 || !wp->openWriteDescriptorProc ||
        !wp->closeWriteDescriptorProc || !wp->putTextProc)
        return;
    pi::PIWriteDescriptor token = wp->openWriteDescriptorProc();
    if (token == nullptr) return;
    // Capped at capacity minus 1, so the handle holds at most 10096 bytes including the
    // terminator.
    const std::size_t length = strnlen(buffer.data(), buffer.size() - 1);
    bool recorded = false;
    // One extra byte for a terminator, which readTextHandle's fallback path depends on.
    if (pi::Handle text = procs->newProc(int32_t(length + 1)); text != nullptr) {
        if (char* p = procs->lockProc(text, true); p != nullptr) {
            std::memcpy(p, buffer.data(), length);
            p[length] = '\0';
            procs->unlockProc(text);
            // The host takes the handle over with the descriptor.
            wp->putTextProc(token, pi::keyPar1, text);
            recorded = true;
        } else {
            procs->disposeProc(text);
        }
    }
    pi::Handle descriptor = nullptr;
    // The descriptor is replaced even when no text went into it.
    wp->closeWriteDescriptorProc(token, &descriptor);
    dp->descriptor = descriptor;
    // A run whose settings could not be recorded cannot be played back: not a success.
    if (!recorded) *gResult = pi::memFullErr;
}

void setParameterText(const ActionSource& action, char* text, uint32_t signature) {
    // Texts shorter than four characters cannot carry the signature and are ignored.
    if (text == nullptr || strnlen(text, 4) < 4) return;
    uint32_t head = 0;
    std::memcpy(&head, text, 4);
    if (head != byteSwap(signature) && head != signature) return;
    // Overlapping ranges, hence memmove: the body and its terminator move down four bytes, so "vek
    // 12" becomes "12".
    std::memmove(text, text + 4, std::strlen(text + 4) + 1);
    if (cFilterAction* a = action()) a->ReadParameters(text);
}

void getParameterText(const ActionSource& action, char* buffer, std::size_t capacity, uint32_t signature) {
    cFilterAction* a = action();
    // Fewer than 5 bytes leaves no room for the signature and a terminator; the buffer is then
    // left untouched.
    if (a == nullptr || capacity < 5) return;
    a->WriteParameters(buffer + 4, capacity - 4);
    // "vek " in text order is the signature stored byte-swapped on this little-endian machine.
    const uint32_t head = byteSwap(signature);
    // Written after the body, which starts at offset 4, so the two never overlap.
    std::memcpy(buffer, &head, 4);
}

}  // namespace plugin
