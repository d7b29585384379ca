#include "kernel/RandomBatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernel/ops/Clones.h"

namespace KERNEL {
namespace {

template <class Out>
void oneByOne(Out* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = Out(std::rand());
}

#if defined(__GLIBC__)

// glibc's rand() is random(): one generator behind a lock, kept in a state array. setstate(array)
// installs another array and hands back the one in use, after writing into its first int32 the
// generator's type and rear position (kMaxTypes * rear + type); the generator's words follow.
// Type 0 is a linear congruential generator on one word; types 1 to 4 are additive rings of
// `degree` words, where a draw adds the word `separation` places ahead of the rear into that
// word and returns the sum shifted right by one, and both positions advance by one with wrap.
// We switch the process to a stand-in array, advance the handed-back array ourselves as `count`
// draws would, record its new rear and install it again: the values and the state afterwards are
// those of `count` calls to rand(), which tests/kernel/RandomBatchTest.cpp checks against rand()
// for every type. Another thread calling rand() meanwhile draws from the stand-in and leaves our
// sequence alone (an srand() or setstate() of its own in that window would be lost), and a second
// run in that window draws from the stand-in too; the host calls us from one thread and nothing of
// ours draws elsewhere, so the window only matters to a caller that shares the unguarded generator
// across threads, whose draws were never ordered against ours.
constexpr int32_t kMaxTypes = 5;

struct cRing {
    int32_t degree, separation;
};
// By type; type 0's "ring" is its one word.
constexpr cRing kRings[kMaxTypes] = {{1, 0}, {7, 3}, {15, 1}, {31, 3}, {63, 1}};
constexpr int32_t kMaxDegree = 63;

template <class Out>
void congruential(int32_t& word, Out* out, size_t count) {
    uint32_t v = uint32_t(word);
    for (size_t i = 0; i < count; ++i) {
        v = (v * 1103515245u + 12345u) & 0x7fffffffu;
        out[i] = Out(v);
    }
    word = int32_t(v);
}

// The ring unrolled into a sequence: x[i] = x[i - degree] + x[i - separation] (mod 2^32), and a
// draw is x[i] >> 1. The last `degree` words go back into the ring at the rear's new place.
constexpr size_t kChunk = 1024;

// The runtime's default ring (31 words, separation 3) with x[i - 3] expanded eight times over:
// x[i] = x[i - 24] + x[i - 31] + x[i - 34] + ... + x[i - 52]. Its nearest term is 24 back, so eight
// words at a time are independent and each vector reads the one stored three before it whole (a
// nearer term made every load straddle two recent stores and wait for them). It needs 52 words of
// history, the first 21 from the plain recurrence.
constexpr size_t kHistory = 52;

// x[kHistory, kHistory + n) from the kHistory words before them.
NOCTIVA_LINE_CLONES void unrolledRing(uint32_t* x, size_t n) {
    for (size_t i = kHistory; i < kHistory + n; ++i)
        x[i] = x[i - 24] + x[i - 31] + x[i - 34] + x[i - 37] + x[i - 40] + x[i - 43] + x[i - 46] + x[i - 49] +
               x[i - 52];
}

template <class Out>
NOCTIVA_LINE_CLONES void shiftedOut(const uint32_t* x, Out* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = Out(x[i] >> 1);
}

template <class Out>
void additive(int32_t* ring, const cRing& g, int32_t& rear, Out* out, size_t count) {
    const size_t d = size_t(g.degree), lag = size_t(g.degree - g.separation);
    const size_t front = size_t((rear + g.separation) % g.degree);  // the word the next draw replaces
    uint32_t x[kMaxDegree + kChunk];
    static_assert(kHistory <= kMaxDegree);
    for (size_t j = 0; j < d; ++j) x[j] = uint32_t(ring[(front + j) % d]);
    size_t done = 0;
    if (g.degree == 31 && g.separation == 3 && count > kHistory) {
        for (size_t i = d; i < kHistory; ++i) x[i] = x[i - d] + x[i - g.separation];
        shiftedOut(x + d, out, kHistory - d);
        for (done = kHistory - d; done < count;) {  // x[0, kHistory) holds the last kHistory words
            const size_t n = std::min(kChunk, count - done);
            unrolledRing(x, n);
            shiftedOut(x + kHistory, out + done, n);
            std::memmove(x, x + n, kHistory * sizeof(uint32_t));
            done += n;
        }
        std::memmove(x, x + kHistory - d, d * sizeof(uint32_t));
    }
    while (done < count) {
        const size_t n = std::min(kChunk, count - done);
        for (size_t i = 0; i < n; ++i) {
            x[d + i] = x[i] + x[lag + i];
            out[done + i] = Out(x[d + i] >> 1);
        }
        std::memmove(x, x + n, d * sizeof(uint32_t));
        done += n;
    }
    const size_t moved = count % d;
    for (size_t j = 0; j < d; ++j) ring[(front + moved + j) % d] = int32_t(x[j]);
    rear = int32_t((size_t(rear) + moved) % d);
}

// The stand-in generator: type 0, rear 0, one word. It lives as long as the process: glibc must
// never be left holding memory that is gone, whatever another thread does meanwhile.
int32_t gStandIn[2] = {0, 1};

template <class Out>
void draw(Out* out, size_t count) {
    if (count == 0) return;
    char* const standIn = reinterpret_cast<char*>(gStandIn);
    char* taken = setstate(standIn);
    // The stand-in handed back means another thread's run is under way: draw as any other thread
    // would meanwhile (restoring here would lock the process onto the stand-in).
    if (taken == nullptr || taken == standIn) {
        oneByOne(out, count);
        return;
    }
    int32_t* head = reinterpret_cast<int32_t*>(taken);
    const int32_t type = head[0] % kMaxTypes, rear0 = head[0] / kMaxTypes;
    if (head[0] < 0 || rear0 >= kRings[type].degree) {  // not a layout we know: leave it to rand()
        setstate(taken);
        oneByOne(out, count);
        return;
    }
    if (type == 0) {
        congruential(head[1], out, count);
    } else {
        int32_t rear = rear0;
        additive(head + 1, kRings[type], rear, out, count);
        head[0] = kMaxTypes * rear + type;
    }
    setstate(taken);
}

#else

// Other runtimes (the Windows build's among them) keep a different generator: one call per value.
template <class Out>
void draw(Out* out, size_t count) {
    oneByOne(out, count);
}

#endif

}  // namespace

void drawRand(int32_t* out, size_t count) { draw(out, count); }

void drawRandBytes(uint8_t* out, size_t count) { draw(out, count); }

}  // namespace KERNEL
