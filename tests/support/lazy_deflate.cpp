// zlib's level-6 compressor, step for step: the same window of twice 32 KiB
// filled and slid at the same moments, the same hash chains, the same lazy
// choice between a match here and a longer one a byte later, and the same
// blocks. Every detail that can change a byte of the output is kept: a
// string at window position 0 can never be matched, bytes the window holds
// beyond the end of the data take part in the search, and a block can be
// stored only while its bytes are still in the window.
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

#include "block_coder.h"
#include "deflate.h"
#include "lazy_deflate.h"
#include "zlib_settings.h"

namespace {

constexpr unsigned kWindowInit = kMaxMatch;  // bytes zeroed beyond the data

class Compressor {
public:
    explicit Compressor(DeflateStrategy strategy) : strategy_(strategy), bits_(&out_) {}

    bool Allocate() {
        windowBuffer_.reset(new (std::nothrow) uint8_t[2 * kWindowSize]);
        prevBuffer_.reset(new (std::nothrow) uint16_t[kWindowSize]);
        headBuffer_.reset(new (std::nothrow) uint16_t[kHashSize]());
        window_ = windowBuffer_.get();
        prev_ = prevBuffer_.get();
        head_ = headBuffer_.get();
        return window_ != nullptr && prev_ != nullptr && head_ != nullptr;
    }

    // The blocks written so far, whole bytes.
    const UninitializedBytes& bytes() { return bits_.bytes(); }

    // One call of deflate() with this input; `finish` is Z_FINISH.
    void Run(const uint8_t* input, size_t length, bool finish) {
        input_ = input;
        available_ = length;
        Compress(finish);
    }

private:
    void UpdateHash(unsigned& h, uint8_t c) const { h = ((h << kHashShift) ^ c) & kHashMask; }

    unsigned InsertString(unsigned position) {
        UpdateHash(insertHash_, window_[position + kMinMatch - 1]);
        const unsigned head = head_[insertHash_];
        prev_[position & kWindowMask] = static_cast<uint16_t>(head);
        head_[insertHash_] = static_cast<uint16_t>(position);
        return head;
    }

    void SlideHash() {
        for (unsigned n = 0; n < kHashSize; ++n)
            head_[n] = static_cast<uint16_t>(head_[n] >= kWindowSize ? head_[n] - kWindowSize : 0);
        for (unsigned n = 0; n < kWindowSize; ++n)
            prev_[n] = static_cast<uint16_t>(prev_[n] >= kWindowSize ? prev_[n] - kWindowSize : 0);
    }

    unsigned ReadInput(uint8_t* to, unsigned room) {
        const unsigned n = available_ < room ? static_cast<unsigned>(available_) : room;
        std::memcpy(to, input_, n);
        input_ += n;
        available_ -= n;
        return n;
    }

    void FillWindow() {
        do {
            unsigned more = 2 * kWindowSize - lookahead_ - start_;
            if (start_ >= kWindowSize + kMaxDistance) {
                std::memcpy(window_, window_ + kWindowSize, kWindowSize - more);
                matchStart_ -= kWindowSize;
                start_ -= kWindowSize;
                blockStart_ -= static_cast<long>(kWindowSize);
                if (insert_ > start_) insert_ = start_;
                SlideHash();
                more += kWindowSize;
            }
            if (available_ == 0) break;
            lookahead_ += ReadInput(window_ + start_ + lookahead_, more);
            if (lookahead_ + insert_ >= kMinMatch) {
                unsigned position = start_ - insert_;
                insertHash_ = window_[position];
                UpdateHash(insertHash_, window_[position + 1]);
                while (insert_ != 0) {
                    UpdateHash(insertHash_, window_[position + kMinMatch - 1]);
                    prev_[position & kWindowMask] = head_[insertHash_];
                    head_[insertHash_] = static_cast<uint16_t>(position);
                    ++position;
                    --insert_;
                    if (lookahead_ + insert_ < kMinMatch) break;
                }
            }
        } while (lookahead_ < kMinLookahead && available_ != 0);

        // The bytes just past the data are zero until data reaches them, so
        // that a search that runs past the data compares defined bytes.
        const unsigned long windowEnd = 2ul * kWindowSize;
        if (highWater_ < windowEnd) {
            const unsigned long current = start_ + static_cast<unsigned long>(lookahead_);
            if (highWater_ < current) {
                unsigned long init = windowEnd - current;
                if (init > kWindowInit) init = kWindowInit;
                std::memset(window_ + current, 0, init);
                highWater_ = current + init;
            } else if (highWater_ < current + kWindowInit) {
                unsigned long init = current + kWindowInit - highWater_;
                if (init > windowEnd - highWater_) init = windowEnd - highWater_;
                std::memset(window_ + highWater_, 0, init);
                highWater_ += init;
            }
        }
    }

    unsigned LongestMatch(unsigned candidate) {
        unsigned chainLength = kMaxChain;
        const uint8_t* scan = window_ + start_;
        unsigned best = previousLength_;
        unsigned nice = kNiceLength;
        const unsigned limit = start_ > kMaxDistance ? start_ - kMaxDistance : 0;
        if (previousLength_ >= kGoodLength) chainLength >>= 2;
        if (nice > lookahead_) nice = lookahead_;
        do {
            const uint8_t* match = window_ + candidate;
            if (match[best] != scan[best] || match[best - 1] != scan[best - 1] || match[0] != scan[0] ||
                match[1] != scan[1])
                continue;
            // The third byte is equal: both strings have the same hash.
            unsigned length = 3;
            while (length < kMaxMatch && scan[length] == match[length]) ++length;
            if (length > best) {
                matchStart_ = candidate;
                best = length;
                if (length >= nice) break;
            }
        } while ((candidate = prev_[candidate & kWindowMask]) > limit && --chainLength != 0);
        return best <= lookahead_ ? best : lookahead_;
    }

    void FlushBlock(bool last) {
        const uint8_t* stored = blockStart_ >= 0 ? window_ + blockStart_ : nullptr;
        coder_.Flush(stored, static_cast<size_t>(static_cast<long>(start_) - blockStart_), last, &bits_);
        blockStart_ = start_;
    }

    // deflate_slow: a match found at one byte is held back while the next
    // byte is searched, and given up for a longer one found there.
    void Compress(bool finish) {
        for (;;) {
            if (lookahead_ < kMinLookahead) {
                FillWindow();
                if (lookahead_ < kMinLookahead && !finish) return;  // needs more input
                if (lookahead_ == 0) break;
            }
            unsigned hashHead = 0;
            if (lookahead_ >= kMinMatch) hashHead = InsertString(start_);
            previousLength_ = matchLength_;
            previousMatch_ = matchStart_;
            matchLength_ = kMinMatch - 1;
            if (hashHead != 0 && previousLength_ < kMaxLazy && start_ - hashHead <= kMaxDistance) {
                matchLength_ = LongestMatch(hashHead);
                if (matchLength_ <= 5 &&
                    (strategy_ == DEFLATE_FILTERED ||
                     (matchLength_ == kMinMatch && start_ - matchStart_ > kTooFar)))
                    matchLength_ = kMinMatch - 1;
            }
            if (previousLength_ >= kMinMatch && matchLength_ <= previousLength_) {
                const unsigned maxInsert = start_ + lookahead_ - kMinMatch;
                const bool full = coder_.Tally(start_ - 1 - previousMatch_, previousLength_ - kMinMatch);
                lookahead_ -= previousLength_ - 1;
                previousLength_ -= 2;
                do {
                    if (++start_ <= maxInsert) InsertString(start_);
                } while (--previousLength_ != 0);
                matchAvailable_ = false;
                matchLength_ = kMinMatch - 1;
                ++start_;
                if (full) FlushBlock(false);
            } else if (matchAvailable_) {
                if (coder_.Tally(0, window_[start_ - 1])) FlushBlock(false);
                ++start_;
                --lookahead_;
            } else {
                matchAvailable_ = true;
                ++start_;
                --lookahead_;
            }
        }
        if (matchAvailable_) {
            coder_.Tally(0, window_[start_ - 1]);
            matchAvailable_ = false;
        }
        insert_ = start_ < kMinMatch - 1 ? start_ : kMinMatch - 1;
        FlushBlock(true);
    }

    DeflateStrategy strategy_;
    UninitializedBytes out_;
    BitWriter bits_;
    BlockCoder coder_;
    std::unique_ptr<uint8_t[]> windowBuffer_;
    std::unique_ptr<uint16_t[]> prevBuffer_;
    std::unique_ptr<uint16_t[]> headBuffer_;
    uint8_t* window_ = nullptr;
    uint16_t* prev_ = nullptr;
    uint16_t* head_ = nullptr;
    const uint8_t* input_ = nullptr;
    size_t available_ = 0;
    unsigned start_ = 0;  // strstart
    unsigned lookahead_ = 0;
    unsigned insert_ = 0;
    unsigned insertHash_ = 0;
    unsigned matchStart_ = 0;
    unsigned matchLength_ = kMinMatch - 1;
    unsigned previousLength_ = kMinMatch - 1;
    unsigned previousMatch_ = 0;
    bool matchAvailable_ = false;
    long blockStart_ = 0;
    unsigned long highWater_ = 0;
};

}  // namespace

bool DeflateRowsLikeZlib(const uint8_t* data, size_t rowLength, size_t rows, DeflateStrategy strategy,
                         std::vector<uint8_t>* stream) {
    try {
        Compressor compressor(strategy);
        if (!compressor.Allocate()) return false;
        // Window 32 KiB, deflate, level 6 (flags 2), header check bits.
        stream->push_back(0x78);
        stream->push_back(0x9c);
        uint32_t adler = 1;
        for (size_t r = 0; r < rows; ++r) {
            const uint8_t* row = data + r * rowLength;
            compressor.Run(row, rowLength, false);
            adler = static_cast<uint32_t>(adler32_z(adler, row, rowLength));
        }
        compressor.Run(nullptr, 0, true);
        const UninitializedBytes& blocks = compressor.bytes();
        stream->insert(stream->end(), blocks.begin(), blocks.end());
        for (int shift = 24; shift >= 0; shift -= 8) stream->push_back(static_cast<uint8_t>(adler >> shift));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}
