// zlib's deflate_slow and longest_match at level 6, over a segment's own
// buffer instead of zlib's sliding window. Positions are offsets in the
// buffer; 0 is the chains' end marker, which is never a string that can be
// matched: for the first segment it is the stream's first byte, which zlib
// cannot match either, and for the others it lies more than 32768 bytes
// before any position searched.
//
// A search finds the match zlib's finds without comparing every string on
// zlib's chain. Once the best match has kMinMatch bytes, only a string with
// the same first four bytes can be longer, and those lie on a second chain,
// of a hash of four bytes, in the same order; how many of zlib's strings a
// search would have compared before one of them is the difference of their
// ranks on zlib's chain. On photographs most strings of a chain share three
// bytes and not four: searched this way, their parse takes a third less
// time. The two more tables cost where the parse mostly enters strings
// (long matches): the caller chooses (SegmentInput::byQuads).
#include <cstring>
#include <new>

#include "segment_parser.h"
#include "symbols.h"
#include "zlib_settings.h"

namespace {


// zlib's UPDATE_HASH over a string's first three bytes, from a hash of 0.
inline unsigned Hash(const uint8_t* p) {
    return ((((unsigned(p[0]) << kHashShift) ^ p[1]) << kHashShift) ^ p[2]) & kHashMask;
}

// The common length of two strings whose first three bytes are equal, at
// most 258.
inline unsigned MatchLength(const uint8_t* a, const uint8_t* b) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The last round starts at 251 and reads through offset 258, so 259 bytes must be readable
    // from both pointers even near the end of the stream. LongestMatch cuts the result back to the
    // lookahead.
    for (unsigned n = kMinMatch; n < kMaxMatch; n += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) {
            // On little-endian the lowest set bit lies in the first byte that differs: with 17
            // trailing zeros at n = 3, 17 >> 3 = 2 gives length 5.
            n += static_cast<unsigned>(__builtin_ctzll(x ^ y)) >> 3;
            return n < kMaxMatch ? n : kMaxMatch;
        }
    }
    return kMaxMatch;
#else
    unsigned n = kMinMatch;
    while (n < kMaxMatch && a[n] == b[n]) ++n;
    return n;
#endif
}

inline uint16_t Load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Any hash will do: strings on a chain of it are compared before use.
inline unsigned QuadHash(const uint8_t* p) { return (Load32(p) * 2654435761u) >> (32 - kQuadHashBits); }

// kByQuads: searches by four bytes once a match has three; else zlib's
// walk of every string, counted where kCounted.
template <bool kByQuads, bool kCounted>
class Parser {
public:
    Parser(SegmentJob* job, ParserScratch* scratch)
        : job_(job), window_(job->data.get()), head_(scratch->head.get()), prev_(scratch->prev.get()),
          rank_(scratch->prev.get() + kWindowSize), quadHead_(scratch->quadHead.get()),
          quadPrev_(scratch->quadPrev.get()),
          total_(job->total - job->base), symbols_(job->symbols.data()), symbolRoom_(job->symbols.size() / kSymbolBytes),
          headFrom_(job->begin - job->base), headLength_(job->head.size()), tailFrom_(job->end - job->base),
          tailLength_(job->tail.size()) {}

    void Run(size_t from, LoopState state, size_t keepSymbols, size_t nilHeadAt, const SegmentResult* earlier) {
        SegmentJob& job = *job_;
        job.symbolCount = keepSymbols;
        if (keepSymbols == 0) job.symbolsFrom = from;
        job.joined = false;
        earlier_ = earlier;
        if (earlier != nullptr) earlierPosition_ = earlier->symbolsFrom;
        ForgetFrom(from);
        const size_t stopAt = job.end == job.total ? job.total : job.end + job.overlap;
        size_t strstart = from - job.base;
        const size_t stop = (stopAt < job.total ? stopAt : job.total) - job.base;
        const size_t nil = nilHeadAt == SIZE_MAX ? SIZE_MAX : nilHeadAt - job.base;
        const size_t maxInsert = total_ >= kMinMatch ? total_ - kMinMatch : 0;
        const bool filtered = job.strategy == DEFLATE_FILTERED;

        std::memset(head_, 0, kHashSize * sizeof *head_);
        if (kByQuads) {
            std::memset(quadHead_, 0, kQuadHashSize * sizeof *quadHead_);
            // The first string of a chain takes its rank from the entry of
            // position 0, which no string may have written: any value will
            // do, but one that was written.
            rank_[0] = 0;
        }
        const size_t windowStart = strstart > kWindowSize ? strstart - kWindowSize : 0;
        for (size_t q = windowStart; q < strstart && q <= maxInsert && total_ >= kMinMatch; ++q) Insert(q);

        // The loop of zlib's deflate_slow, under its names (strstart,
        // match_available, prev_length, prev_match, hash_head), so that the
        // two can be read side by side.
        bool match_available = state.match_available;
        unsigned match_length = state.match_length;
        size_t match_start = strstart - state.match_distance;
        while (strstart < stop) {
            if (strstart - headFrom_ < headLength_ || strstart - tailFrom_ < tailLength_)
                Record(strstart, LoopState::At(match_available, match_length, strstart - match_start));
            const size_t lookahead = total_ - strstart;
            size_t hash_head = 0;
            if (lookahead >= kMinMatch) hash_head = Insert(strstart);
            if (strstart == nil) hash_head = 0;
            const unsigned prev_length = match_length;
            const size_t prev_match = match_start;
            match_length = kMinMatch - 1;
            if (hash_head != 0 && prev_length < kMaxLazy && strstart - hash_head <= kMaxDistance) {
                if (strstart - hash_head == kMaxDistance)
                    job.farHeads.push_back(
                        FarHead{strstart + job.base,
                                LoopTop{true, LoopState::At(match_available, prev_length, strstart - prev_match),
                                        static_cast<uint32_t>(job.symbolCount)}});
                match_length = LongestMatch(strstart, hash_head, prev_length, lookahead, &match_start);
                if (match_length <= 5 &&
                    (filtered || (match_length == kMinMatch && strstart - match_start > kTooFar)))
                    match_length = kMinMatch - 1;
            }
            if (prev_length >= kMinMatch && match_length <= prev_length) {
                Emit(strstart - 1 - prev_match, prev_length - kMinMatch);
                const size_t last = strstart + prev_length - 2;
                for (size_t q = strstart + 1; q <= last; ++q)
                    if (q <= maxInsert) Insert(q);
                strstart = last + 1;
                match_available = false;
                match_length = kMinMatch - 1;
                if (earlier_ != nullptr && JoinsEarlier(strstart + job.base)) break;
            } else {
                if (match_available) Emit(0, window_[strstart - 1]);
                match_available = true;
                ++strstart;
            }
        }
        if (stopAt >= job.total && !job.joined) {
            if (match_available) Emit(0, window_[strstart - 1]);
            match_available = false;
        }
        job.candidates = candidates_;
        job.quadCandidates = quadCandidates_;
        job.stopPosition = strstart + job.base;
        job.stopState = LoopState::At(match_available, match_length, strstart - match_start);
    }

private:
    // True when the earlier parse also sent a match ending at `end`.
    bool JoinsEarlier(size_t end) {
        const SegmentResult& earlier = *earlier_;
        while (earlierPosition_ < end && earlierSymbol_ < earlier.symbolCount) {
            const Symbol symbol = GetSymbol(&earlier.symbols[kSymbolBytes * earlierSymbol_++]);
            earlierMatched_ = symbol.IsMatch();
            earlierPosition_ += symbol.Span();
        }
        if (!earlierMatched_ || earlierPosition_ != end) return false;
        job_->joined = true;
        job_->joinSymbol = earlierSymbol_;
        return true;
    }

    // Enters the string at `q` in both chains. A rank read from a slot
    // that a later string has taken since is wrong, but only where the
    // string before lies more than 32768 bytes back, beyond every search
    // that could compare the two.
    size_t Insert(size_t q) {
        const unsigned h = Hash(window_ + q);
        const uint32_t head = head_[h];
        const size_t back = q - head;
        prev_[q & kWindowMask] = static_cast<uint16_t>(back < kFarLink ? back : kFarLink);
        head_[h] = static_cast<uint32_t>(q);
        if (kByQuads) {
            rank_[q & kWindowMask] = static_cast<uint16_t>(rank_[head & kWindowMask] + 1);
            const unsigned quad = QuadHash(window_ + q);
            const size_t quadBack = q - quadHead_[quad];
            quadPrev_[q & kWindowMask] = static_cast<uint16_t>(quadBack < kFarLink ? quadBack : kFarLink);
            quadHead_[quad] = static_cast<uint32_t>(q);
        }
        return head;
    }

    // The string before `candidate` on its chain of `links`, while it lies
    // after `limit`: a link of kFarLink lies before any limit.
    static bool Follow(const uint16_t* links, size_t* candidate, size_t limit) {
        const size_t back = links[*candidate & kWindowMask];
        if (back >= *candidate - limit) return false;
        *candidate -= back;
        return true;
    }
    static constexpr size_t kFarLink = 0xffff;
    static_assert(kFarLink > kMaxDistance, "a far link is past every limit");

    unsigned LongestMatch(size_t p, size_t candidate, unsigned best, size_t lookahead, size_t* matchStart) {
        const unsigned chainLimit = best >= kGoodLength ? kMaxChain >> 2 : kMaxChain;
        unsigned chain = chainLimit;
        const unsigned nice = lookahead < kNiceLength ? static_cast<unsigned>(lookahead) : kNiceLength;
        const size_t limit = p > kMaxDistance ? p - kMaxDistance : 0;
        const uint8_t* scan = window_ + p;
        const uint16_t firstRank = kByQuads ? rank_[candidate & kWindowMask] : 0;
        const uint32_t scanQuad = Load32(scan);
        // A candidate can only be longer if it has the same first two bytes
        // and the same two bytes where the best so far ends.
        const uint16_t scanStart = Load16(scan);
        uint16_t scanEnd = Load16(scan + best - 1);
        // zlib's walk, string by string: by four bytes, only until the best
        // has kMinMatch bytes (the first string at least).
        bool reachedMinimum = false;
        do {
            const uint8_t* match = window_ + candidate;
            if (kCounted) quadCandidates_ += !reachedMinimum || Load32(match) == scanQuad;
            if (Load16(match + best - 1) == scanEnd && Load16(match) == scanStart) {
                const unsigned length = MatchLength(scan, match);
                if (length > best) {
                    *matchStart = candidate;
                    best = length;
                    if (length >= nice) {
                        if (kCounted) candidates_ += chainLimit - chain + 1;
                        return Clamp(best, lookahead);
                    }
                    scanEnd = Load16(scan + best - 1);
                }
            }
            reachedMinimum = best >= kMinMatch;
            if (kByQuads && reachedMinimum) break;
        } while (Follow(prev_, &candidate, limit) && --chain != 0);
        if (!kByQuads) {
            if (kCounted) candidates_ += chainLimit - chain + (chain != 0);
            return Clamp(best, lookahead);
        }
        if (best < kMinMatch) return Clamp(best, lookahead);
        // Then the strings of the same four bytes after `candidate`, the
        // last compared. Strings of another four bytes on the same chain of
        // four lie on another chain of zlib's, where ranks do not count.
        size_t quad = p;
        while (Follow(quadPrev_, &quad, limit)) {
            if (quad >= candidate) continue;
            const uint8_t* match = window_ + quad;
            if (Load32(match) != scanQuad) continue;
            // zlib's walk stops after chainLimit strings.
            if (static_cast<uint16_t>(firstRank - rank_[quad & kWindowMask]) >= chainLimit) break;
            if (Load16(match + best - 1) != scanEnd) continue;
            const unsigned length = MatchLength(scan, match);
            if (length > best) {
                *matchStart = quad;
                best = length;
                if (length >= nice) break;
                scanEnd = Load16(scan + best - 1);
            }
        }
        return Clamp(best, lookahead);
    }

    static unsigned Clamp(unsigned best, size_t lookahead) {
        return best <= lookahead ? best : static_cast<unsigned>(lookahead);
    }

    size_t candidates_ = 0;
    size_t quadCandidates_ = 0;

    // Distance 0 marks a literal; for a match the second argument is the length minus kMinMatch.
    void Emit(size_t distance, unsigned lengthOrLiteral) {
        SegmentJob& job = *job_;
        if (job.symbolCount == symbolRoom_) Grow();
        PutSymbol(symbols_ + kSymbolBytes * job.symbolCount++, static_cast<unsigned>(distance), lengthOrLiteral);
    }

    void Grow() {
        UninitializedBytes& symbols = job_->symbols;
        symbols.resize(symbols.size() < kSymbolBytes * 4096 ? kSymbolBytes * 4096 : 2 * symbols.size());
        // Resizing can move the storage, so the cached pointer and room must both be refreshed.
        symbols_ = symbols.data();
        symbolRoom_ = symbols.size() / kSymbolBytes;
    }

    void Record(size_t p, LoopState state) {
        SegmentJob& job = *job_;
        const size_t at = p + job.base;
        const LoopTop top{true, state, static_cast<uint32_t>(job.symbolCount)};
        // Positions that a match jumps over are not recorded and keep their blank LoopTop.
        if (at - job.begin < job.head.size()) job.head[at - job.begin] = top;
        if (at >= job.end && at - job.end < job.tail.size()) job.tail[at - job.end] = top;
    }

    // A parse that starts again at `from` replaces everything it recorded
    // there and after.
    void ForgetFrom(size_t from) {
        SegmentJob& job = *job_;
        for (size_t at = from > job.begin ? from - job.begin : 0; at < job.head.size(); ++at) job.head[at] = LoopTop{};
        for (size_t at = from > job.end ? from - job.end : 0; at < job.tail.size(); ++at) job.tail[at] = LoopTop{};
        size_t kept = 0;
        while (kept < job.farHeads.size() && job.farHeads[kept].position < from) ++kept;
        // farHeads is filled in rising position order, so the entries to keep are a prefix.
        job.farHeads.resize(kept);
    }

    SegmentJob* job_;
    const uint8_t* window_;
    uint32_t* head_;
    uint16_t* prev_;
    uint16_t* rank_;
    uint32_t* quadHead_;
    uint16_t* quadPrev_;
    size_t total_;  // the end of the stream, as a buffer offset
    uint8_t* symbols_;
    size_t symbolRoom_;  // symbols the buffer holds
    // Loop tops are recorded in [headFrom_, + headLength_) and
    // [tailFrom_, + tailLength_), as buffer offsets.
    size_t headFrom_;
    size_t headLength_;
    size_t tailFrom_;
    size_t tailLength_;
    const SegmentResult* earlier_ = nullptr;
    size_t earlierPosition_ = 0;  // where the earlier parse's next symbol starts
    size_t earlierSymbol_ = 0;
    bool earlierMatched_ = false;  // its last symbol walked over is a match
};

}  // namespace

bool AllocateParserScratch(ParserScratch* scratch, bool byQuads) {
    if (scratch->head == nullptr) scratch->head.reset(new (std::nothrow) uint32_t[kHashSize]);
    if (scratch->prev == nullptr) scratch->prev.reset(new (std::nothrow) uint16_t[ParserScratch::kPrevEntries]);
    if (byQuads && scratch->quadHead == nullptr) scratch->quadHead.reset(new (std::nothrow) uint32_t[kQuadHashSize]);
    if (byQuads && scratch->quadPrev == nullptr) scratch->quadPrev.reset(new (std::nothrow) uint16_t[kWindowSize]);
    return scratch->head != nullptr && scratch->prev != nullptr &&
           (!byQuads || (scratch->quadHead != nullptr && scratch->quadPrev != nullptr));
}

void ParseSegment(SegmentJob* job, ParserScratch* scratch, size_t from, LoopState state, size_t keepSymbols,
                  size_t nilHeadAt, const SegmentResult* earlier) {
    try {
        const size_t tailLength = job->end < job->total ? job->overlap : 0;
        if (job->head.size() != job->overlap) job->head.assign(job->overlap, LoopTop{});
        if (job->tail.size() != tailLength) job->tail.assign(tailLength, LoopTop{});
        if (job->byQuads)
            Parser<true, false>(job, scratch).Run(from, state, keepSymbols, nilHeadAt, earlier);
        else if (job->counted)
            Parser<false, true>(job, scratch).Run(from, state, keepSymbols, nilHeadAt, earlier);
        else
            Parser<false, false>(job, scratch).Run(from, state, keepSymbols, nilHeadAt, earlier);
    } catch (const std::bad_alloc&) {
        job->failed = true;
    }
}
