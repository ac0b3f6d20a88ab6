/*
 * Turns a buffer of literals and matches into one deflate block, comparing sizes to pick stored,
 * fixed or dynamic coding. Flush drives it: Choose builds the literal, distance and bit length
 * trees in that order, adding up the block's size on the way, and then PutStored or Code writes
 * the block. Code uses the trees and highest codes that Choose left in the object, and ends by
 * clearing the counts for the next block. TakeSymbols moves a gathered block over from another
 * coder and leaves that one empty.
 */
#include "block_coder.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int kLiterals = 256;
constexpr int kEndBlock = 256;
constexpr int kLengthCodes = 29;
static_assert(kLiterals + 1 + kLengthCodes == kLiteralCodes, "literals, end of block and lengths");
constexpr int kMaxBits = 15;
constexpr int kMaxBitLengthBits = 7;
constexpr int kRepeatPrevious = 16;  // 3..6 copies of the previous length
constexpr int kRepeatZero3 = 17;     // 3..10 zeros
constexpr int kRepeatZero11 = 18;    // 11..138 zeros

const int kExtraLengthBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                            2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const int kExtraDistanceBits[kDistanceCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const int kExtraBitLengthBits[kBitLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the bit length code's own lengths are sent. The lengths least often used come
// last, so that a tail of zeros can be cut off.
const uint8_t kBitLengthOrder[kBitLengthCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Deflate sends a Huffman code from its top bit, while other values go lowest bit first. Codes are
// therefore stored reversed, 110 as 011, and can be written like any other value.
unsigned Reverse(unsigned code, int length) {
    unsigned result = 0;
    for (int i = 0; i < length; ++i, code >>= 1) result = (result << 1) | (code & 1);
    return result;
}

// Length and distance code tables, as deflate defines them. A match of 258
// is code 285, never 284 with all extra bits set.
struct Tables {
    uint8_t lengthCode[256];  // by length - 3
    int baseLength[kLengthCodes];
    uint8_t distanceCode[512];  // by distance - 1 below 256, else 256 + ((distance - 1) >> 7)
    int baseDistance[kDistanceCodes];

    Tables() {
        int length = 0;
        for (int code = 0; code < kLengthCodes - 1; ++code) {
            baseLength[code] = length;
            for (int n = 0; n < (1 << kExtraLengthBits[code]); ++n) lengthCode[length++] = static_cast<uint8_t>(code);
        }
        // Codes 0 to 27 fill all 256 entries, so the last one, for length 258, was just given code
        // 27. It is overwritten here to get the last code, which has no extra bits.
        lengthCode[length - 1] = static_cast<uint8_t>(kLengthCodes - 1);
        baseLength[kLengthCodes - 1] = 255;
        int distance = 0;
        for (int code = 0; code < 16; ++code) {
            baseDistance[code] = distance;
            for (int n = 0; n < (1 << kExtraDistanceBits[code]); ++n) distanceCode[distance++] = static_cast<uint8_t>(code);
        }
        // The first 16 codes cover 256 distances. From here on distance counts in steps of 128,
        // starting at 2, which works because every later code has at least 7 extra bits.
        distance >>= 7;
        for (int code = 16; code < kDistanceCodes; ++code) {
            baseDistance[code] = distance << 7;
            for (int n = 0; n < (1 << (kExtraDistanceBits[code] - 7)); ++n)
                distanceCode[256 + distance++] = static_cast<uint8_t>(code);
        }
    }
    // Distance 1000 comes in as 999, and 999 >> 7 is 7, so entry 263 gives code 19. Its base is
    // 768, leaving 231 for its 8 extra bits.
    int DistanceCode(unsigned distanceMinusOne) const {
        return distanceMinusOne < 256 ? distanceCode[distanceMinusOne] : distanceCode[256 + (distanceMinusOne >> 7)];
    }
};

const Tables& CodeTables() {
    static const Tables tables;
    return tables;
}

}  // namespace

namespace {

// Fixed trees in the node layout the coder uses.
template <typename Node>
struct FixedNodes {
    // The two codes beyond kLiteralCodes stand for no symbol, but they must be counted: without
    // them there would be 150 codes of 8 bits instead of 152, and every 9-bit code would come out
    // wrong.
    Node literal[kLiteralCodes + 2];
    Node distance[kDistanceCodes];
    FixedNodes() {
        uint16_t count[kMaxBits + 1] = {};
        for (int n = 0; n < kLiteralCodes + 2; ++n) {
            literal[n] = Node();
            literal[n].len = static_cast<uint16_t>(n < 144 ? 8 : n < 256 ? 9 : n < 280 ? 7 : 8);
            ++count[literal[n].len];
        }
        uint16_t next[kMaxBits + 1] = {};
        unsigned code = 0;
        for (int bits = 1; bits <= kMaxBits; ++bits) {
            // With 24 codes of 7 bits and 152 of 8 bits, the 8-bit codes start at (0 + 24) << 1 =
            // 48 and the 9-bit codes at (48 + 152) << 1 = 400.
            code = (code + count[bits - 1]) << 1;
            next[bits] = static_cast<uint16_t>(code);
        }
        for (int n = 0; n < kLiteralCodes + 2; ++n)
            literal[n].code = static_cast<uint16_t>(Reverse(next[literal[n].len]++, literal[n].len));
        for (int n = 0; n < kDistanceCodes; ++n) {
            distance[n] = Node();
            distance[n].len = 5;
            distance[n].code = static_cast<uint16_t>(Reverse(static_cast<unsigned>(n), 5));
        }
    }
};

}  // namespace

BlockCoder::BlockCoder() : lengthCode_(CodeTables().lengthCode), distanceCode_(CodeTables().distanceCode) {
    static_assert(kFirstLengthCode == kLiterals + 1, "the length codes follow the literals and the end of block");
    symbols_.resize(kSymbolCapacity);
    for (Node& node : literalTree_) node = Node();
    for (Node& node : distanceTree_) node = Node();
    for (Node& node : bitLengthTree_) node = Node();
    ResetCounts();
}

void BlockCoder::ResetCounts() {
    for (int n = 0; n < kLiteralCodes; ++n) literalTree_[n].freq = 0;
    for (int n = 0; n < kDistanceCodes; ++n) distanceTree_[n].freq = 0;
    for (int n = 0; n < kBitLengthCodes; ++n) bitLengthTree_[n].freq = 0;
    // Each block ends with exactly one end of block code, which is not among the symbols, so it is
    // counted in advance.
    literalTree_[kEndBlock].freq = 1;
    optimalLength_ = staticLength_ = 0;
    symbolBytes_ = 0;
}

// The smaller child is chosen without a branch: which one it is cannot be
// foreseen, and the heap is rebuilt for every tree of every block.
void BlockCoder::DownHeap(int k) {
    // v is held aside while smaller children move up, and is stored once, where it comes to rest.
    // The heap starts at index 1, so the children of k are 2k and 2k + 1.
    const uint64_t v = entries_[k];
    int j = k << 1;
    while (j <= heapLength_) {
        const uint64_t left = entries_[j];
        const uint64_t right = entries_[j + 1];  // within the array, past the heap when j is its last
        const bool takeRight = (j < heapLength_) & Smaller(right, left);
        const uint64_t child = takeRight ? right : left;
        if (Smaller(v, child)) break;
        entries_[k] = child;
        k = j + takeRight;
        j = k << 1;
    }
    entries_[k] = v;
}

// Bit lengths from the tree, limited to the shape's maximum the way zlib
// limits them, and the exact sizes of the block with these and the fixed codes.
void BlockCoder::GenerateLengths(Node* tree, int maxCode, const TreeShape& shape) {
    for (int bits = 0; bits <= kMaxBits; ++bits) bitLengthCount_[bits] = 0;
    tree[heap_[heapMax_]].len = 0;  // the root
    int overflow = 0;
    // BuildTree filled heap_ from its end, rarest nodes first and the root last. Walking upwards
    // from the root therefore meets each parent before its children, and the parent's length is
    // already known.
    int h = heapMax_ + 1;
    for (; h < kHeapSize; ++h) {
        const int n = heap_[h];
        int bits = tree[tree[n].dad].len + 1;
        if (bits > shape.maxLength) {
            bits = shape.maxLength;
            ++overflow;
        }
        tree[n].len = static_cast<uint16_t>(bits);
        // Inner nodes are numbered from shape.elements up, above any leaf. They need a length for
        // their children's sake, but have no code to count.
        if (n > maxCode) continue;  // not a leaf
        ++bitLengthCount_[bits];
        const int extra = n >= shape.extraBase ? shape.extraBits[n - shape.extraBase] : 0;
        const uint64_t freq = tree[n].freq;
        optimalLength_ += freq * static_cast<unsigned>(bits + extra);
        if (shape.staticTree != nullptr) staticLength_ += freq * static_cast<unsigned>(shape.staticTree[n].len + extra);
    }
    if (overflow == 0) return;
    // Each turn takes a leaf from the deepest level above the limit that has one and puts two
    // leaves one level further down: itself and one from the overfull last level. The number of
    // leaves stays the same, and two nodes fewer are too deep.
    do {
        int bits = shape.maxLength - 1;
        while (bitLengthCount_[bits] == 0) --bits;
        --bitLengthCount_[bits];
        bitLengthCount_[bits + 1] += 2;
        --bitLengthCount_[shape.maxLength];
        overflow -= 2;
    } while (overflow > 0);
    // The counts per length are right now, but the leaves still carry their old lengths. h stands
    // at the end of heap_, so walking back hands out the longest codes to the rarest symbols
    // first.
    for (int bits = shape.maxLength; bits != 0; --bits) {
        int n = bitLengthCount_[bits];
        while (n != 0) {
            const int m = heap_[--h];
            if (m > maxCode) continue;
            if (tree[m].len != static_cast<unsigned>(bits)) {
                // Corrects the sum by the bits gained or lost. A shorter length makes the unsigned
                // difference wrap, and adding it still subtracts: from 15 to 14 bits at a
                // frequency of 3 takes off 3.
                optimalLength_ += (static_cast<uint64_t>(bits) - tree[m].len) * tree[m].freq;
                tree[m].len = static_cast<uint16_t>(bits);
            }
            --n;
        }
    }
}

// Builds one Huffman tree from the frequencies, sets lengths and codes, adds the cost to the size
// sums and returns the highest code in use. At least two codes come out in use, so the result is 1
// or more.
int BlockCoder::BuildTree(Node* tree, const TreeShape& shape) {
    static_assert(kHeapSize <= 1 << kNodeBits, "every node fits in an entry");
    heapLength_ = 0;
    heapMax_ = kHeapSize;
    int maxCode = -1;
    for (int n = 0; n < shape.elements; ++n) {
        if (tree[n].freq != 0) {
            depth_[n] = 0;
            entries_[++heapLength_] = Entry(tree, n);
            maxCode = n;
        } else {
            tree[n].len = 0;
        }
    }
    // Deflate wants at least one distance code, and every code at least one
    // bit: two codes are forced.
    while (heapLength_ < 2) {
        // Takes a low code that is still unused. A block without matches has no distance codes and
        // gets 0 and 1; one that uses only distance code 5 gets 0 as well.
        const int node = maxCode < 2 ? ++maxCode : 0;
        tree[node].freq = 1;
        depth_[node] = 0;
        entries_[++heapLength_] = Entry(tree, node);
        // The forced code will be counted once at one bit, though the block does not contain it.
        // Taking its cost off beforehand keeps both sums exact.
        --optimalLength_;
        if (shape.staticTree != nullptr) staticLength_ -= shape.staticTree[node].len;
    }
    for (int n = heapLength_ / 2; n >= 1; --n) DownHeap(n);
    // Inner nodes go after the last possible leaf. Each turn joins the two rarest nodes under a
    // new one, which takes their place at the top of the heap.
    int node = shape.elements;
    do {
        const int n = NodeOf(entries_[1]);
        entries_[1] = entries_[heapLength_--];
        DownHeap(1);
        const int m = NodeOf(entries_[1]);
        // The order of removal is kept for GenerateLengths, which needs the nodes sorted by
        // frequency with parents ahead of children.
        heap_[--heapMax_] = n;
        heap_[--heapMax_] = m;
        tree[node].freq = tree[n].freq + tree[m].freq;
        depth_[node] = static_cast<uint8_t>((depth_[n] >= depth_[m] ? depth_[n] : depth_[m]) + 1);
        tree[n].dad = tree[m].dad = static_cast<uint16_t>(node);
        entries_[1] = Entry(tree, node++);
        DownHeap(1);
    } while (heapLength_ >= 2);
    heap_[--heapMax_] = NodeOf(entries_[1]);
    GenerateLengths(tree, maxCode, shape);

    uint16_t next[kMaxBits + 1];
    unsigned code = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
        // Codes of one length are consecutive, in symbol order, so the lengths alone let a decoder
        // rebuild them. For lengths 2, 2, 2, 3, 3 the 3-bit codes start at (0 + 3) << 1 = 6: 00,
        // 01, 10, 110, 111.
        code = (code + bitLengthCount_[bits - 1]) << 1;
        next[bits] = static_cast<uint16_t>(code);
    }
    for (int n = 0; n <= maxCode; ++n) {
        const int length = tree[n].len;
        if (length != 0) tree[n].code = static_cast<uint16_t>(Reverse(next[length]++, length));
    }
    return maxCode;
}

// Counts the code lengths' run-length symbols of one tree.
void BlockCoder::ScanTree(Node* tree, int maxCode) {
    int previous = -1;
    int nextLength = tree[0].len;
    int count = 0;
    // A nonzero length that differs from the one before must be sent once itself before it can be
    // repeated, hence 7 = 1 + 6 and 4 = 1 + 3. After the same length the limits are 6 and 3.
    int maxCount = nextLength == 0 ? 138 : 7;
    int minCount = nextLength == 0 ? 3 : 4;
    // Differs from any real length, so the last run ends at maxCode. It stays in place for
    // SendTree, which reads it too.
    tree[maxCode + 1].len = 0xffff;  // guard
    for (int n = 0; n <= maxCode; ++n) {
        const int length = nextLength;
        nextLength = tree[n + 1].len;
        if (++count < maxCount && length == nextLength) continue;
        if (count < minCount) {
            bitLengthTree_[length].freq += static_cast<uint32_t>(count);
        } else if (length != 0) {
            if (length != previous) ++bitLengthTree_[length].freq;
            ++bitLengthTree_[kRepeatPrevious].freq;
        } else if (count <= 10) {
            ++bitLengthTree_[kRepeatZero3].freq;
        } else {
            ++bitLengthTree_[kRepeatZero11].freq;
        }
        count = 0;
        previous = length;
        if (nextLength == 0) maxCount = 138, minCount = 3;
        else if (length == nextLength) maxCount = 6, minCount = 3;
        else maxCount = 7, minCount = 4;
    }
}

// Makes the same choices as ScanTree, run for run, and must be changed together with it: a symbol
// that was not counted there may have no code here. Nine lengths of 8 go out as 8, a repeat of 6,
// then 8 and 8.
void BlockCoder::SendTree(const Node* tree, int maxCode, BitWriter* bits) {
    auto send = [&](int symbol) { bits->Put(bitLengthTree_[symbol].code, bitLengthTree_[symbol].len); };
    int previous = -1;
    int nextLength = tree[0].len;
    int count = 0;
    int maxCount = nextLength == 0 ? 138 : 7;
    int minCount = nextLength == 0 ? 3 : 4;
    for (int n = 0; n <= maxCode; ++n) {
        const int length = nextLength;
        nextLength = tree[n + 1].len;
        if (++count < maxCount && length == nextLength) continue;
        if (count < minCount) {
            do send(length);
            while (--count != 0);
        } else if (length != 0) {
            if (length != previous) {
                send(length);
                // The length just sent is one of the run. What is left is 3 to 6, which fits the
                // two extra bits once 3 is taken off.
                --count;
            }
            send(kRepeatPrevious);
            bits->Put(static_cast<uint32_t>(count - 3), 2);
        } else if (count <= 10) {
            send(kRepeatZero3);
            bits->Put(static_cast<uint32_t>(count - 3), 3);
        } else {
            send(kRepeatZero11);
            bits->Put(static_cast<uint32_t>(count - 11), 7);
        }
        count = 0;
        previous = length;
        if (nextLength == 0) maxCount = 138, minCount = 3;
        else if (length == nextLength) maxCount = 6, minCount = 3;
        else maxCount = 7, minCount = 4;
    }
}

int BlockCoder::BuildBitLengthTree() {
    // Both scans add to the same frequencies, since one bit length code serves both trees. They
    // need the lengths and highest codes of the finished trees.
    ScanTree(literalTree_, literalMaxCode_);
    ScanTree(distanceTree_, distanceMaxCode_);
    const TreeShape shape = {nullptr, kExtraBitLengthBits, 0, kBitLengthCodes, kMaxBitLengthBits};
    BuildTree(bitLengthTree_, shape);
    int maxIndex = kBitLengthCodes - 1;
    // The end of block code has a nonzero length, so one of the symbols 1 to 15 is in use and the
    // search stops before it gets down to the four that deflate requires.
    for (; maxIndex >= 3; --maxIndex)
        if (bitLengthTree_[kBitLengthOrder[maxIndex]].len != 0) break;
    // The header's share: three bits for each bit length sent and the three counts of
    // SendAllTrees. The coded lengths themselves were added by BuildTree.
    optimalLength_ += 3 * (static_cast<uint64_t>(maxIndex) + 1) + 5 + 5 + 4;
    return maxIndex;
}

void BlockCoder::SendAllTrees(int literalCodes, int distanceCodes, int bitLengthCodes, BitWriter* bits) {
    // None of the three can go negative: the end of block code makes at least 257 literal codes,
    // BuildTree forces two distance codes, and at least 4 bit lengths are sent.
    bits->Put(static_cast<uint32_t>(literalCodes - 257), 5);
    bits->Put(static_cast<uint32_t>(distanceCodes - 1), 5);
    bits->Put(static_cast<uint32_t>(bitLengthCodes - 4), 4);
    for (int rank = 0; rank < bitLengthCodes; ++rank) bits->Put(bitLengthTree_[kBitLengthOrder[rank]].len, 3);
    SendTree(literalTree_, literalCodes - 1, bits);
    SendTree(distanceTree_, distanceCodes - 1, bits);
}

void BlockCoder::CompressBlock(const Node* literalTree, const Node* distanceTree, BitWriter* bits) {
    const Tables& tables = CodeTables();
    // A literal takes at most 15 bits; a match 15 + 5 for its length and
    // 15 + 13 for its distance: 6 bytes. One spill a symbol keeps the run
    // under 56 bits.
    const size_t symbols = symbolBytes_ / kSymbolBytes;
    // The 2 extra bytes are for the end of block code, which has at most 15 bits.
    BitWriter::Run run = bits->BeginRun(6 * symbols + 2);
    const uint8_t* at = symbols_.data();
    for (const uint8_t* end = at + symbolBytes_; at != end; at += kSymbolBytes) {
        const Symbol symbol = GetSymbol(at);
        unsigned distance = symbol.distance;
        const unsigned lc = symbol.lengthOrLiteral;
        // A distance of 0 marks a literal. Otherwise lc is the match length less 3.
        if (distance == 0) {
            run.Add(literalTree[lc].code, literalTree[lc].len);
            run.Spill();
            continue;
        }
        // A code and the extra bits after it go in one Add: the extra
        // bits' value is below 2 to their count.
        const int code = tables.lengthCode[lc];
        const Node& length = literalTree[code + kLiterals + 1];
        // Length 20 comes as 17, which has code 12 with base 16 and two extra bits. The value 1
        // goes above the Huffman code's bits, so the code is sent first.
        run.Add(length.code | (lc - static_cast<unsigned>(tables.baseLength[code])) << length.len,
                length.len + kExtraLengthBits[code]);
        --distance;
        const int distanceCode = tables.DistanceCode(distance);
        const Node& far = distanceTree[distanceCode];
        run.Add(far.code | (distance - static_cast<unsigned>(tables.baseDistance[distanceCode])) << far.len,
                far.len + kExtraDistanceBits[distanceCode]);
        run.Spill();
    }
    run.Add(literalTree[kEndBlock].code, literalTree[kEndBlock].len);
    run.Spill();
    bits->EndRun(run);
}

BlockCoder::Kind BlockCoder::Choose(bool mayBeStored, size_t storedLength) {
    // Symbols taken over from a coder that did not count them as it went must be counted before
    // any tree is built.
    if (uncounted_) {
        CountSymbols();
        uncounted_ = false;
    }
    static const FixedNodes<Node> fixed;
    const TreeShape literalShape = {fixed.literal, kExtraLengthBits, kLiterals + 1, kLiteralCodes, kMaxBits};
    const TreeShape distanceShape = {fixed.distance, kExtraDistanceBits, 0, kDistanceCodes, kMaxBits};
    literalMaxCode_ = BuildTree(literalTree_, literalShape);
    distanceMaxCode_ = BuildTree(distanceTree_, distanceShape);
    maxBitLengthIndex_ = BuildBitLengthTree();
    // Three bits for the block header, and 7 to round up to whole bytes: 85 bits make (85 + 10) >>
    // 3 = 11 bytes.
    uint64_t optimalBytes = (optimalLength_ + 3 + 7) >> 3;
    const uint64_t staticBytes = (staticLength_ + 3 + 7) >> 3;
    if (staticBytes <= optimalBytes) optimalBytes = staticBytes;
    // The 4 bytes are the stored block's length and its complement. On a tie stored wins.
    if (storedLength + 4 <= optimalBytes && mayBeStored) return Kind::kStored;
    // optimalBytes is already the smaller of the two, so equality means that the fixed codes are
    // no larger. On a tie they win and no trees are sent.
    return staticBytes == optimalBytes ? Kind::kFixed : Kind::kDynamic;
}

// Must follow Choose for the same symbols, whose trees and highest codes it writes. For a stored
// block it writes nothing and only clears the counts, so it has to be called then too.
void BlockCoder::Code(Kind kind, bool last, BitWriter* bits) {
    static const FixedNodes<Node> fixed;
    const unsigned lastBit = last ? 1 : 0;
    if (kind == Kind::kFixed) {
        // The lowest bit marks the last block and the two above it give the type, 1 for fixed and
        // 2 for dynamic codes.
        bits->Put((1u << 1) + lastBit, 3);
        CompressBlock(fixed.literal, fixed.distance, bits);
    } else if (kind == Kind::kDynamic) {
        bits->Put((2u << 1) + lastBit, 3);
        SendAllTrees(literalMaxCode_ + 1, distanceMaxCode_ + 1, maxBitLengthIndex_ + 1, bits);
        CompressBlock(literalTree_, distanceTree_, bits);
    }
    ResetCounts();
}

void BlockCoder::PutStored(const uint8_t* stored, size_t storedLength, bool last, BitWriter* bits) {
    bits->Put(last ? 1 : 0, 3);  // type 0
    // The lengths of a stored block start on a byte boundary, and the data is appended as whole
    // bytes behind them.
    bits->AlignToByte();
    // The field has 16 bits, so the caller must keep a stored block to 65535 bytes. A length of 5
    // is written as 05 00 FA FF, low byte first.
    const unsigned length16 = static_cast<uint16_t>(storedLength);
    bits->Put(length16 & 0xff, 8);
    bits->Put(length16 >> 8, 8);
    bits->Put(~length16 & 0xff, 8);
    bits->Put((~length16 >> 8) & 0xff, 8);
    bits->bytes().insert(bits->bytes().end(), stored, stored + storedLength);
}

// A null stored means that the plain bytes are not at hand, which rules out a stored block. After
// the last block the final byte is filled up, so that whatever follows starts on a boundary.
void BlockCoder::Flush(const uint8_t* stored, size_t storedLength, bool last, BitWriter* bits) {
    const Kind kind = Choose(stored != nullptr, storedLength);
    if (kind == Kind::kStored) PutStored(stored, storedLength, last, bits);
    Code(kind, last, bits);
    if (last) bits->AlignToByte();
}

namespace {

// A copy whose stores go past the caches where the processor can: the lines
// are then no other core's to take back before they are written again.
void CopyPastTheCaches(uint8_t* to, const uint8_t* from, size_t length) {
#if defined(__SSE2__)
    // Streaming stores need a target aligned to 16 bytes, while the source may lie anywhere. Of 44
    // bytes, 32 are streamed and the last 12 copied plainly.
    if ((reinterpret_cast<uintptr_t>(to) & 15) == 0) {
        size_t at = 0;
        for (; at + 16 <= length; at += 16)
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + at),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at)));
        // Streaming stores are weakly ordered. The fence puts them ahead of any later store, such
        // as one telling another thread that the data is ready.
        _mm_sfence();
        std::memcpy(to + at, from + at, length - at);
        return;
    }
#endif
    std::memcpy(to, from, length);
}

}  // namespace

// This coder's own block must have been written before: its symbols are overwritten, while its bit
// length counts and size sums are taken to be zero, as ResetCounts left them.
void BlockCoder::TakeSymbols(BlockCoder* other) {
    CopyPastTheCaches(symbols_.data(), other->symbols_.data(), other->symbolBytes_);
    symbolBytes_ = other->symbolBytes_;
    // If the other coder did not count while gathering, the frequencies copied below are not
    // relied on, and Choose counts the symbols first.
    uncounted_ = !other->countAsTallied_;
    for (int n = 0; n < kLiteralCodes; ++n) literalTree_[n].freq = other->literalTree_[n].freq;
    for (int n = 0; n < kDistanceCodes; ++n) distanceTree_[n].freq = other->distanceTree_[n].freq;
    // Comes last, because it clears the very counts and symbol length that were just copied.
    other->ResetCounts();
}
