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
#include "uninitialized_bytes.h"
#include "zlib_settings.h"

// What zlib's deflate_slow carries from one turn of its loop to the next,
// under zlib's names: all that the parse's choices depend on besides the
// bytes. Two parses at the same position in the same state go on alike.
struct LoopState {
    // A byte is waiting to be sent as a literal: the loop top is one past
    // where the walk stands.
    bool match_available = false;
    // The match found at the previous position, which the loop's next turn
    // takes as prev_length; kMinMatch - 1 for none.
    uint16_t match_length = kMinMatch - 1;
    // strstart - match_start: how far back that match begins; 0 without one.
    uint16_t match_distance = 0;

    // The state with a distance only where there is a match, so that states
    // compare equal exactly when the parse goes on alike.
    static LoopState At(bool match_available, unsigned match_length, size_t match_distance) {
        LoopState state;
        state.match_available = match_available;
        state.match_length = static_cast<uint16_t>(match_length);
        state.match_distance = match_length >= kMinMatch ? static_cast<uint16_t>(match_distance) : 0;
        return state;
    }
    bool operator==(const LoopState& other) const {
        return match_available == other.match_available && match_length == other.match_length &&
               match_distance == other.match_distance;
    }
};

// A parse's state where it starts: no byte waiting, no match.
constexpr LoopState kFreshState{};

struct LoopTop {
    bool recorded = false;  // false: no loop top at this position
    LoopState state;
    uint32_t symbol = 0;    // symbols sent before the loop body at this position

    // Both are loop tops, in the same state.
    bool SameState(const LoopTop& other) const { return recorded && other.recorded && state == other.state; }
};

// A search whose hash chain began exactly 32506 bytes back: zlib skips it
// when a slide of its window has just put that string at window position 0.
struct FarHead {
    size_t position;
    LoopTop top;
};

// Working memory of one thread: zlib's hash heads, by position in the
// segment's buffer, and its chains, each link the distance back to the
// previous string of the same hash (65535 for as far or farther, beyond
// any match); then, for searches by four bytes, each string's rank on its
// chain (how many strings came before it there, modulo 65536), and the
// same heads and links for a hash of a string's first four bytes. Where
// zlib writes a stream instead, the first two are its memory.
struct ParserScratch {
    std::unique_ptr<uint32_t[]> head;
    std::unique_ptr<uint16_t[]> prev;
    static constexpr size_t kPrevEntries = 2 * kWindowSize;  // the chains, then the ranks
    std::unique_ptr<uint32_t[]> quadHead;
    std::unique_ptr<uint16_t[]> quadPrev;
};
constexpr unsigned kQuadHashBits = 15;
constexpr size_t kQuadHashSize = size_t(1) << kQuadHashBits;
// False when memory runs out; `byQuads`: with the tables of four bytes.
bool AllocateParserScratch(ParserScratch* scratch, bool byQuads);

// What a parse of one segment is given.
struct SegmentInput {
    // What the segment covers of the whole stream of `total` bytes: the
    // parse runs from `begin` to the first loop top at `end + overlap` or
    // beyond (the end of the stream for the last segment).
    size_t begin = 0;
    size_t end = 0;
    size_t total = 0;
    size_t overlap = 0;
    DeflateStrategy strategy = DEFLATE_DEFAULT;
    // Searches compare only the strings that share four bytes once a match
    // has three (the scratch has the tables for it); else every string, as
    // zlib, and with `counted` count them (`candidates`, `quadCandidates`).
    bool byQuads = false;
    bool counted = false;
    // Stream bytes [base, base + length), followed by zero padding.
    std::unique_ptr<uint8_t[]> data;
    size_t base = 0;
    size_t length = 0;
};

// What a parse leaves; a parse resumed from a loop top replaces what it
// left from there on.
struct SegmentResult {
    UninitializedBytes symbols;  // symbols.h's three bytes each
    size_t symbolCount = 0;
    size_t symbolsFrom = 0;      // the loop top the first symbol was sent from
    std::vector<LoopTop> head;   // loop tops in [begin, begin + overlap)
    std::vector<LoopTop> tail;   // loop tops in [end, end + overlap)
    std::vector<FarHead> farHeads;
    // Strings the last parse's searches compared, where counted; and of
    // them, those searches by four bytes compare too.
    size_t candidates = 0;
    size_t quadCandidates = 0;
    size_t stopPosition = 0;     // the loop top the parse stopped at
    LoopState stopState;
    bool failed = false;         // out of memory
    // A parse given an earlier parse of the same stretch stops where both
    // have just sent a match ending at the same position: from that loop top
    // on, in the same state, they agree. `joinSymbol` counts the symbols the
    // earlier parse sent before it.
    bool joined = false;
    size_t joinSymbol = 0;
};

// One segment's piece of work: its input, and the result its parses leave.
struct SegmentJob : SegmentInput, SegmentResult {
    // What the parses left, moved out; the job is left with none.
    SegmentResult TakeResult() {
        SegmentResult& mine = *this;
        SegmentResult taken = std::move(mine);
        mine = SegmentResult();
        return taken;
    }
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
                  size_t nilHeadAt, const SegmentResult* earlier = nullptr);
