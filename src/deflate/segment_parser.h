// One stretch of zlib's lazy parse, run on its own so that stretches of a
// picture can be parsed on several cores at once.
//
// zlib's choices at a position depend only on the bytes before it (every
// position is entered in the hash chains, in order, and only the last
// 32506 bytes are searched) and on the state the parse arrives in: whether a
// byte is waiting to be sent and the match found one step earlier. A parse
// started from a fresh state a little before the true one therefore makes
// the same choices as soon as it stands at a position in the same state as
// the true parse; the stitcher finds that position in the overlap of two
// neighbouring segments, where both record their states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "deflate.h"
#include "zlib_settings.h"

// The state of the lazy parse at the top of its loop, packed: bit 0 set (a
// loop top), bit 1 a byte waiting, bits 2-10 the length of the match found at
// the previous position (2 for none), bits 11-26 that match's distance from
// this position.
using LoopState = uint32_t;
constexpr LoopState kFreshState = 1u | (2u << 2);

constexpr LoopState PackLoopState(bool byteWaiting, unsigned previousLength, size_t previousDistance) {
    return 1u | (byteWaiting ? 2u : 0u) | (previousLength << 2) |
           (previousLength >= kMinMatch ? static_cast<LoopState>(previousDistance) << 11 : 0u);
}
// A byte is waiting to be sent: the loop top is one past where the walk stands.
constexpr bool ByteWaiting(LoopState state) { return (state & 2u) != 0; }
constexpr unsigned PreviousMatchLength(LoopState state) { return (state >> 2) & 511u; }
constexpr size_t PreviousMatchDistance(LoopState state) { return state >> 11; }

// Bytes that a vector leaves unwritten when it grows, for buffers that are
// written before they are read: a segment's symbol buffer is sized for the
// worst case, and memory the parse never writes is then never touched.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) {}
    template <typename U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using UninitializedBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

struct LoopTop {
    LoopState state = 0;   // 0: no loop top at this position
    uint32_t symbol = 0;   // symbols sent before the loop body at this position
};

// A search whose hash chain began exactly 32506 bytes back: zlib skips it
// when a slide of its window has just put that string at window position 0.
struct FarHead {
    size_t position;
    LoopTop top;
};

// Working memory of one thread: zlib's hash heads and chains, by position
// in the segment's buffer.
struct ParserScratch {
    std::unique_ptr<uint32_t[]> head;
    std::unique_ptr<uint32_t[]> prev;
};
bool AllocateParserScratch(ParserScratch* scratch);

struct SegmentJob {
    // What the segment covers of the whole stream of `total` bytes: the
    // parse runs from `begin` to the first loop top at `end + overlap` or
    // beyond (the end of the stream for the last segment).
    size_t begin = 0;
    size_t end = 0;
    size_t total = 0;
    size_t overlap = 0;
    DeflateStrategy strategy = DEFLATE_DEFAULT;
    // Stream bytes [base, base + length), followed by zero padding.
    std::unique_ptr<uint8_t[]> data;
    size_t base = 0;
    size_t length = 0;

    // Results. Symbols are three bytes each: distance (low, high; 0 for a
    // literal), then the length - 3 or the literal.
    UninitializedBytes symbols;
    size_t symbolCount = 0;
    size_t symbolsFrom = 0;     // the loop top the first symbol was sent from
    std::vector<LoopTop> head;  // loop tops in [begin, begin + overlap)
    std::vector<LoopTop> tail;  // loop tops in [end, end + overlap)
    std::vector<FarHead> farHeads;
    size_t candidates = 0;      // strings the last parse compared in its searches
    size_t stopPosition = 0;    // the loop top the parse stopped at
    LoopState stopState = 0;
    bool failed = false;        // out of memory
    // A parse given an earlier parse of the same stretch stops where both
    // have just sent a match ending at the same position: from that loop top
    // on, in the same state, they agree. `joinSymbol` counts the symbols the
    // earlier parse sent before it.
    bool joined = false;
    size_t joinSymbol = 0;
};

// Zero bytes after a segment's data: searches read up to 258 bytes ahead
// of a position, in blocks of 8.
constexpr size_t kSegmentPadding = 272;

// Parses from loop top `from` in `state`, having sent `keepSymbols` of the
// segment's symbols before it (the rest are replaced). At `nilHeadAt` the
// search is skipped as zlib skips it after a slide (SIZE_MAX: nowhere). With
// `earlier`, a parse of the same segment from its beginning, the parse stops
// where it joins that one.
void ParseSegment(SegmentJob* job, ParserScratch* scratch, size_t from, LoopState state, size_t keepSymbols,
                  size_t nilHeadAt, const SegmentJob* earlier = nullptr);
