// Deflate blocks as zlib 1.2.13 closes and codes them: symbols are tallied
// until the buffer of 16383 holds them, and each block is then sent stored,
// with the fixed codes or with codes built from its own counts, whichever
// zlib's exact bit counts prefer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "symbols.h"
#include "uninitialized_bytes.h"

// Bits written least significant first, as deflate packs them. Whole words
// gather in a small array before they go to the output vector; a block's
// symbols, the bulk of the bits, go straight into it as a run.
class BitWriter {
public:
    explicit BitWriter(UninitializedBytes* out) : out_(out) {}
    void Put(uint32_t value, int length) {
        buffer_ |= static_cast<uint64_t>(value) << count_;
        count_ += length;
        if (count_ >= 32) {
            const uint32_t word = static_cast<uint32_t>(buffer_);
            uint8_t* at = pending_ + pendingCount_;
            at[0] = static_cast<uint8_t>(word);
            at[1] = static_cast<uint8_t>(word >> 8);
            at[2] = static_cast<uint8_t>(word >> 16);
            at[3] = static_cast<uint8_t>(word >> 24);
            pendingCount_ += 4;
            if (pendingCount_ == sizeof pending_) MovePending();
            buffer_ >>= 32;
            count_ -= 32;
        }
    }
    // Pads to a byte boundary with zero bits.
    void AlignToByte() {
        for (; count_ > 0; count_ -= 8) {
            pending_[pendingCount_++] = static_cast<uint8_t>(buffer_);
            buffer_ >>= 8;
            if (pendingCount_ == sizeof pending_) MovePending();
        }
        buffer_ = 0;
        count_ = 0;
        MovePending();
    }
    // Moves every whole byte to the output and takes the fewer than 8 bits
    // left, leaving the writer empty: the end of a bit string that another
    // writer appends (Append).
    void TakeTail(uint32_t* tail, int* tailCount) {
        MoveWholeBytes();
        *tail = static_cast<uint32_t>(buffer_);
        *tailCount = count_;
        buffer_ = 0;
        count_ = 0;
    }
    // Writes the bit string of `length` whole bytes and then `tailCount`
    // bits, as another writer wrote it from a byte's first bit: shifted to
    // where this one stands in its byte.
    void Append(const uint8_t* bytes, size_t length, uint32_t tail, int tailCount) {
        MoveWholeBytes();
        if (count_ == 0) {
            out_->insert(out_->end(), bytes, bytes + length);
        } else {
            const size_t used = out_->size();
            out_->resize(used + length);
            uint8_t* to = out_->data() + used;
            const int shift = count_;
            uint64_t carry = buffer_;  // the `shift` bits waiting, below the next byte's
            size_t at = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            for (; at + 8 <= length; at += 8) {
                uint64_t word;
                std::memcpy(&word, bytes + at, sizeof word);
                const uint64_t shifted = carry | word << shift;
                std::memcpy(to + at, &shifted, sizeof shifted);
                carry = word >> (64 - shift);
            }
#endif
            for (; at < length; ++at) {
                const uint64_t shifted = carry | uint64_t{bytes[at]} << shift;
                to[at] = static_cast<uint8_t>(shifted);
                carry = shifted >> 8;
            }
            buffer_ = carry;
        }
        if (tailCount > 0) Put(tail, tailCount);
    }
    // The bits written that are not in the output yet, fewer than 32, once
    // every whole word is (bytes()): their number, and the bits in *bits.
    int Unsent(uint64_t* bits) {
        MovePending();
        *bits = buffer_;
        return count_;
    }
    // The output, with every whole word written so far (up to 31 bits may
    // still wait for the next ones).
    UninitializedBytes& bytes() {
        MovePending();
        return *out_;
    }

    // Bits written with no call and no check of room: a run holds fewer
    // than 8 bits between spills, and may take up to 56 before each.
    struct Run {
        uint8_t* at;
        uint64_t buffer;
        int count;
        void Add(uint64_t value, int length) {
            buffer |= value << count;
            count += length;
        }
        // The whole bytes out; eight are stored whatever their number.
        void Spill() {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            std::memcpy(at, &buffer, sizeof buffer);
#else
            for (int n = 0; n < 8; ++n) at[n] = static_cast<uint8_t>(buffer >> (8 * n));
#endif
            at += count >> 3;
            buffer >>= count & ~7;
            count &= 7;
        }
    };
    // A run with room for `maxBytes` whole bytes, which must end with
    // EndRun before the next Put.
    Run BeginRun(size_t maxBytes) {
        MoveWholeBytes();
        const size_t used = out_->size();
        out_->resize(used + maxBytes + sizeof(uint64_t));  // the last spill's eight bytes
        return Run{out_->data() + used, buffer_, count_};
    }
    void EndRun(const Run& run) {
        out_->resize(static_cast<size_t>(run.at - out_->data()));
        buffer_ = run.buffer;
        count_ = run.count;
    }

private:
    // Every whole byte written to the output: fewer than 8 bits wait.
    void MoveWholeBytes() {
        MovePending();
        for (; count_ >= 8; count_ -= 8) {
            out_->push_back(static_cast<uint8_t>(buffer_));
            buffer_ >>= 8;
        }
    }
    void MovePending() {
        out_->insert(out_->end(), pending_, pending_ + pendingCount_);
        pendingCount_ = 0;
    }

    UninitializedBytes* out_;
    uint64_t buffer_ = 0;
    int count_ = 0;
    uint8_t pending_[256];
    size_t pendingCount_ = 0;
};

// The sizes of deflate's alphabets, under zlib's names (trees.h).
constexpr int kLiteralCodes = 286;                // L_CODES: literals, end of block, 29 lengths
constexpr int kDistanceCodes = 30;                // D_CODES
constexpr int kBitLengthCodes = 19;               // BL_CODES
constexpr int kHeapSize = 2 * kLiteralCodes + 1;  // HEAP_SIZE: a tree's nodes, leaves and inner

class BlockCoder {
public:
    // A block holds at most 16383 symbols of three bytes.
    static constexpr size_t kSymbolCapacity = (16384 - 1) * kSymbolBytes;
    BlockCoder();
    // Tallies a literal (distance 0, `lengthOrLiteral` the byte) or a match
    // at `distance` (`lengthOrLiteral` its length less 3, 0..255); true when
    // the block is full and must be closed.
    bool Tally(unsigned distance, unsigned lengthOrLiteral) {
        PutSymbol(&symbols_[symbolBytes_], distance, lengthOrLiteral);
        symbolBytes_ += kSymbolBytes;
        if (countAsTallied_) Count(distance, lengthOrLiteral);
        return symbolBytes_ == kSymbolCapacity;
    }
    // The symbols tallied here are counted only by the block that takes
    // them (TakeSymbols), when it is chosen: where two threads code the
    // blocks, the walk that tallies them is the longer work.
    void CountWhenCoded() { countAsTallied_ = false; }
    // How many more symbols the block takes before the next fills it.
    size_t SymbolsBeforeFull() const { return (kSymbolCapacity - symbolBytes_) / kSymbolBytes - 1; }
    // Tallies symbols as they are stored (symbols.h), from the first, for
    // as long as `takes` takes the next and at most `most` of them (no more
    // than SymbolsBeforeFull()): the same as a Tally of each, in one pass
    // over them. Returns how many were taken.
    template <typename Takes>
    size_t TallyWhile(const uint8_t* symbols, size_t most, Takes takes) {
        size_t n = 0;
        if (countAsTallied_) {
            for (const uint8_t* at = symbols; n < most; ++n, at += kSymbolBytes) {
                __builtin_prefetch(at + 1536);
                const Symbol symbol = GetSymbol(at);
                if (!takes(symbol)) break;
                Count(symbol.distance, symbol.lengthOrLiteral);
            }
        } else {
            for (const uint8_t* at = symbols; n < most; ++n, at += kSymbolBytes) {
                __builtin_prefetch(at + 1536);
                if (!takes(GetSymbol(at))) break;
            }
        }
        Append(symbols, n);
        return n;
    }
    // Tallies `count` symbols as they are stored, from the first (no more
    // than SymbolsBeforeFull()): TallyWhile taking all of them.
    void TallyAll(const uint8_t* symbols, size_t count) {
        if (countAsTallied_) CountEach(symbols, count);
        Append(symbols, count);
    }
    // Closes the block: `stored` holds its bytes, or is null when they have
    // left the window (then no stored block can be chosen).
    void Flush(const uint8_t* stored, size_t storedLength, bool last, BitWriter* bits);

    // Flush in two steps, for a block coded apart from the stream: the
    // choice, then the codes, whose bits do not depend on where in a byte
    // the block begins. A stored block's do (it is padded to a byte), and
    // it is put into the stream by whoever joins the blocks, with PutStored.
    enum class Kind { kStored, kFixed, kDynamic };
    // Builds the trees and chooses how the block is sent, as zlib does.
    Kind Choose(bool mayBeStored, size_t storedLength);
    // The header, trees and symbols of a block chosen coded (nothing for a
    // stored one); the counts are then cleared for the next block.
    void Code(Kind kind, bool last, BitWriter* bits);
    static void PutStored(const uint8_t* stored, size_t storedLength, bool last, BitWriter* bits);
    // The symbols `other` tallied and their counts, as this block's, and
    // `other` emptied: a block tallied on one thread and coded on another.
    // The copy bypasses the caches, so that the tallying thread never has
    // to take back lines of its buffer from the coding one.
    void TakeSymbols(BlockCoder* other);

private:
    struct Node {
        uint32_t freq = 0;
        uint16_t code = 0;
        uint16_t dad = 0;
        uint16_t len = 0;
    };
    struct TreeShape {
        const Node* staticTree;
        const int* extraBits;
        int extraBase;
        int elements;
        int maxLength;
    };
    static constexpr int kFirstLengthCode = 257;  // after the literals and the end of block
    void ResetCounts();
    // The `count` symbols stored from `symbols`, after those held.
    void Append(const uint8_t* symbols, size_t count) {
        std::memcpy(&symbols_[symbolBytes_], symbols, count * kSymbolBytes);
        symbolBytes_ += count * kSymbolBytes;
    }
    // Counts every symbol held: those taken from a block that did not.
    void CountSymbols() { CountEach(symbols_.data(), symbolBytes_ / kSymbolBytes); }
    // Counts the `count` symbols stored from `symbols`.
    void CountEach(const uint8_t* symbols, size_t count) {
        for (const uint8_t* at = symbols; at < symbols + kSymbolBytes * count; at += kSymbolBytes) {
            const Symbol symbol = GetSymbol(at);
            Count(symbol.distance, symbol.lengthOrLiteral);
        }
    }
    // Counted as it comes, as zlib's _tr_tally does, where one thread or
    // none codes the blocks: the counting stays with the walk, as the one
    // coding thread is then the longer work.
    void Count(unsigned distance, unsigned lengthOrLiteral) {
        if (distance == 0) {
            ++literalTree_[lengthOrLiteral].freq;
        } else {
            ++literalTree_[kFirstLengthCode + lengthCode_[lengthOrLiteral]].freq;
            const unsigned back = distance - 1;
            ++distanceTree_[distanceCode_[back < 256 ? back : 256 + (back >> 7)]].freq;
        }
    }
    int BuildTree(Node* tree, const TreeShape& shape);
    void GenerateLengths(Node* tree, int maxCode, const TreeShape& shape);
    // A heap entry: a node with its count and depth, which order the heap
    // as zlib's smaller() does (the count, then the depth, equal counting
    // as smaller), so that a comparison reads the entries alone.
    uint64_t Entry(const Node* tree, int node) const {
        return (uint64_t{tree[node].freq} << 8 | depth_[node]) << kNodeBits | static_cast<unsigned>(node);
    }
    static bool Smaller(uint64_t a, uint64_t b) { return a >> kNodeBits <= b >> kNodeBits; }
    static int NodeOf(uint64_t entry) { return static_cast<int>(entry & ((1u << kNodeBits) - 1)); }
    static constexpr int kNodeBits = 10;  // a node below kHeapSize
    void DownHeap(int k);
    void ScanTree(Node* tree, int maxCode);
    void SendTree(const Node* tree, int maxCode, BitWriter* bits);
    int BuildBitLengthTree();
    void SendAllTrees(int literalCodes, int distanceCodes, int bitLengthCodes, BitWriter* bits);
    void CompressBlock(const Node* literalTree, const Node* distanceTree, BitWriter* bits);

    std::vector<uint8_t> symbols_;  // three bytes each: distance low, high, length or literal
    const uint8_t* lengthCode_;     // deflate's length code of each length - 3
    const uint8_t* distanceCode_;   // of each distance - 1 below 256, else at 256 + ((distance - 1) >> 7)
    size_t symbolBytes_ = 0;
    bool countAsTallied_ = true;
    bool uncounted_ = false;  // the symbols taken are counted when the block is chosen
    Node literalTree_[kHeapSize];
    Node distanceTree_[2 * kDistanceCodes + 1];
    Node bitLengthTree_[2 * kBitLengthCodes + 1];
    int literalMaxCode_ = 0;
    int distanceMaxCode_ = 0;
    int maxBitLengthIndex_ = 0;
    uint64_t entries_[kHeapSize] = {};  // the heap, from 1 to heapLength_
    int heap_[kHeapSize];  // from heapMax_: the nodes in the order taken off the heap
    int heapLength_ = 0;
    int heapMax_ = 0;
    uint8_t depth_[kHeapSize];
    uint16_t bitLengthCount_[16];
    uint64_t optimalLength_ = 0;
    uint64_t staticLength_ = 0;
};
