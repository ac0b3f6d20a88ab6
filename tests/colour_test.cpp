/*
 * Tests the colour table, its frequency sort, the counting of pixel values and the palette
 * reduction built on them. In a table the slots stay where they are while sorting moves the
 * pointers in `order` and writes each slot's new position into its `index`. The tests therefore
 * speak of two numberings, the slot a value was counted in and its rank by frequency. Small
 * hand-worked pictures fix exact bytes. Seeded random ones compare the fast routes with plain
 * ones: the sort with ReferenceSort, marking with FindColor, and pieces of pixels with single
 * pixels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "color_counter.h"
#include "record.h"

namespace {

// Sorts a fresh table whose slot i holds counts[i] and returns the slot
// numbers in sorted order, checking that every index equals its position.
std::vector<int> SortedSlots(const std::vector<uint32_t>& counts) {
    // The sort takes an inclusive range, hence `size - 1` below. Since InitColorTable refuses 0
    // and 257 slots, `counts` must hold 1 to 256 entries.
    ColorTable table;
    EXPECT_EQ(InitColorTable(&table, static_cast<int32_t>(counts.size())), 1);
    for (size_t i = 0; i < counts.size(); ++i) table.slots[i].count = counts[i];
    EXPECT_EQ(SortColorTable(&table, 0, table.size - 1), 1);
    std::vector<int> order;
    for (int32_t i = 0; i < table.size; ++i) {
        EXPECT_EQ(table.order[i]->index, i);
        // `order` points into the `slots` array, so the pointer difference is the slot's number.
        order.push_back(static_cast<int>(table.order[i] - table.slots.get()));
    }
    return order;
}

// The EXPECT only records a failed setup and still returns the image. Tests write pixels straight
// after this call, so they must ask for a type and size that InitImage accepts.
ImageData MakeImage(int16_t type, int32_t width, int32_t height, int32_t paletteCount) {
    ImageData image;
    EXPECT_EQ(InitImage(&image, type, width, height, paletteCount), 1);
    return image;
}

// Blue is the lowest byte in memory, so the quad 1, 2, 4, 9 reads as the key 0x09040201.
void SetQuad(uint8_t* at, uint8_t blue, uint8_t green, uint8_t red, uint8_t fourth = 0) {
    at[0] = blue, at[1] = green, at[2] = red, at[3] = fourth;
}

// The frequency sort written out step by step, with a fresh scratch array
// and renumbering at every partition: the reference the program's faster
// sort must match slot for slot.
void ReferenceSort(std::vector<ColorSlot*>& order, int first, int last) {
    // Both ends are inclusive. An empty side of a partition arrives as last = first - 1 and ends
    // here too.
    if (first >= last) return;
    bool ordered = true;
    for (int i = first + 1; i <= last && ordered; ++i) ordered = order[i - 1]->count >= order[i]->count;
    // Returning before any renumbering matters: a range that is already non-increasing, all ties
    // included, keeps its order and its old `index` values.
    if (ordered) return;
    const int n = last - first + 1;
    std::vector<ColorSlot*> scratch(n);
    const uint32_t a = order[last]->count, b = order[first]->count;
    const int m = (first + last) / 2;
    const uint32_t d = order[m]->count;
    int at;
    // Picks the position of the median of the first, middle and last counts. Ties decide which
    // slot is the pivot, and so the final order of equal counts. With counts 2, 0, 0 at first,
    // middle and last, b > a holds, b < d and a > d fail, and the middle is taken. With 3, 2, 3
    // the else branch finds b > d and takes the first.
    if (b > a) at = b < d ? first : a > d ? last : m;
    else at = a < d ? last : b > d ? first : m;
    // Counts not below the pivot's fill `scratch` from the front in their old order; smaller ones
    // fill it from the back and so end up reversed. One cell stays free between them for the
    // pivot.
    int front = 0, back = n - 1;
    for (int j = first; j <= last; ++j) {
        if (j == at) continue;
        if (order[j]->count < order[at]->count) scratch[back--] = order[j];
        else scratch[front++] = order[j];
    }
    // The pivot lands behind all slots with an equal count, so equal slots that followed it in the
    // range now precede it.
    scratch[front] = order[at];
    for (int l = 0; l < n; ++l) {
        // `index` is written at every partition, so a slot ends with the number from the last
        // partition that included it, which is its final position.
        scratch[l]->index = first + l;
        order[first + l] = scratch[l];
    }
    // The pivot at first + front is final and belongs to neither side, so each call works on a
    // shorter range and the recursion ends.
    ReferenceSort(order, first, first + front - 1);
    ReferenceSort(order, first + front + 1, last);
}

// Takes a copy, so the result still holds the old bytes after the image is changed in place.
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

}  // namespace

// Covers a table's life: refused sizes leave it without slots, a fresh table has colour i in slot
// i with count 0, and a freed one finds nothing.
TEST(ColorTable, InitialisesOnlyValidSizes) {
    ColorTable table;
    EXPECT_EQ(InitColorTable(&table, 0), 0);
    EXPECT_EQ(InitColorTable(&table, 257), 0);
    EXPECT_FALSE(table.slots);
    ASSERT_EQ(InitColorTable(&table, 256), 1);
    for (int32_t i = 0; i < 256; ++i) {
        EXPECT_EQ(table.slots[i].color, static_cast<uint32_t>(i));
        EXPECT_EQ(table.slots[i].count, 0u);
        EXPECT_EQ(table.slots[i].index, i);
        EXPECT_EQ(table.order[i], &table.slots[i]);
    }
    int32_t index = 1234;
    // The colours of a fresh table are 0 to 255, so 300 is absent. A failed search must leave the
    // caller's `index` as it was.
    EXPECT_EQ(FindColor(&table, 300, &index), 0);
    EXPECT_EQ(index, 1234);
    EXPECT_EQ(FindColor(&table, 17, &index), 1);
    EXPECT_EQ(index, 17);
    EXPECT_EQ(FreeColorTable(&table), 1);
    EXPECT_EQ(FindColor(&table, 17, &index), 0);
}

TEST(FrequencySort, TieBreakIsExact) {
    struct Case {
        const char* name;
        std::vector<uint32_t> counts;
        std::vector<int> order;
    };
    // In the worked example the first pivot is slot 3 (counts 2, 0, 0 at the three positions). No
    // count is below 0, so slot 3 moves to the end. The other seven then split around slot 0 with
    // count 2 into 1, 4, 6, 2 before it and 5, 7 after it, once each side is sorted.
    const Case cases[] = {
        {"worked example", {2, 5, 2, 0, 5, 1, 2, 0}, {1, 4, 6, 2, 0, 5, 7, 3}},
        {"equal at all three positions: middle", {2, 1, 2, 1, 2}, {0, 4, 2, 3, 1}},
        {"first and last equal above middle: first", {3, 2, 2, 3, 2, 3}, {3, 5, 0, 4, 2, 1}},
        {"first and middle equal below last: middle", {0, 1, 0, 0, 1, 3}, {5, 4, 1, 0, 3, 2}},
        {"last and middle equal below first: middle", {2, 0, 0, 3, 0}, {3, 0, 4, 1, 2}},
        {"median at first", {2, 3, 1}, {1, 0, 2}},
        {"median at last", {3, 1, 2}, {0, 2, 1}},
        {"single slot", {9}, {0}},
    };
    for (const Case& c : cases) EXPECT_EQ(SortedSlots(c.counts), c.order) << c.name;
}

TEST(FrequencySort, OrderedRangeIsLeftUntouched) {
    ColorTable table;
    ASSERT_EQ(InitColorTable(&table, 256), 1);
    for (int32_t i = 0; i < 256; ++i) {
        table.slots[i].count = 7;  // all equal
        // Numbers from 1000 up cannot be positions in a table of 256, so any renumbering would
        // show.
        table.slots[i].index = 1000 + i;
    }
    SortColorTable(&table, 0, 255);
    for (int32_t i = 0; i < 256; ++i) {
        EXPECT_EQ(table.order[i], &table.slots[i]);
        EXPECT_EQ(table.slots[i].index, 1000 + i);  // not even renumbered
    }
}

TEST(FrequencySort, EveryLargeTableEndsNonIncreasing) {
    std::mt19937 random(42);
    for (int round = 0; round < 50; ++round) {
        ColorTable table;
        ASSERT_EQ(InitColorTable(&table, 256), 1);
        // Counts stay below 1 + round % 9: rounds 0, 9, 18 and so on are all zeros, and the others
        // have at most nine distinct counts among 256 slots.
        for (int32_t i = 0; i < 256; ++i) table.slots[i].count = random() % (1 + round % 9);
        SortColorTable(&table, 0, 255);
        for (int32_t i = 1; i < 256; ++i) ASSERT_GE(table.order[i - 1]->count, table.order[i]->count);
    }
}

TEST(FrequencySort, MatchesTheStepByStepSort) {
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        // Tables as counting leaves them: some slots used, with few distinct
        // counts so that ties abound, and the rest free.
        const int used = 1 + static_cast<int>(random() % 256);
        const uint32_t spread = 1 + random() % (round % 4 == 0 ? 1000 : 4);
        std::vector<uint32_t> counts(256, 0);
        // Slots are drawn with repetition, so `used` is an upper limit. The added 1 keeps a drawn
        // slot from looking free.
        for (int u = 0; u < used; ++u) counts[random() % 256] = 1 + random() % spread;

        ColorTable fast, reference;
        ASSERT_EQ(InitColorTable(&fast, 256), 1);
        ASSERT_EQ(InitColorTable(&reference, 256), 1);
        for (int i = 0; i < 256; ++i) fast.slots[i].count = reference.slots[i].count = counts[i];
        SortColorTable(&fast, 0, 255);
        // Copies the pointers only. ReferenceSort rearranges this vector and leaves
        // `reference.order` alone, but it does write `index` into the slots of `reference`.
        std::vector<ColorSlot*> order(reference.order.get(), reference.order.get() + 256);
        ReferenceSort(order, 0, 255);
        for (int i = 0; i < 256; ++i) {
            // The two tables have their own slots, so slot numbers are compared rather than
            // pointers.
            ASSERT_EQ(fast.order[i] - fast.slots.get(), order[i] - reference.slots.get())
                << "round " << round << ", position " << i;
            ASSERT_EQ(fast.slots[i].index, reference.slots[i].index) << "round " << round;
        }
    }
}

TEST(ColourCounting, HomeSlotsAndProbing) {
    ImageData pal16 = MakeImage(IMAGE_PAL16, 2, 1, 0);
    // 0x0102 and 0x0003 share home slot 3; the later one moves on to slot 4.
    const uint8_t values[4] = {0x02, 0x01, 0x03, 0x00};
    // Pixels are stored low byte first: 02 01 is 0x0102 and 03 00 is 0x0003.
    std::memcpy(GetImageBits(&pal16), values, 4);
    ColorTable table;
    ASSERT_EQ(CountColors(&pal16, &table), 2);
    EXPECT_EQ(table.slots[3].color, 0x0102u);
    EXPECT_EQ(table.slots[4].color, 0x0003u);

    ImageData rgb = MakeImage(IMAGE_RGB, 2, 1, 0);
    SetQuad(GetImageBits(&rgb), 1, 2, 4);
    SetQuad(GetImageBits(&rgb) + 4, 1, 2, 4, 9);  // differs in the fourth byte only
    ColorTable quads;
    // The fourth byte is part of the key, so two quads with the same blue, green and red count as
    // two colours.
    ASSERT_EQ(CountColors(&rgb, &quads), 2);
    EXPECT_EQ(quads.slots[7].color, 0x00040201u);
    EXPECT_EQ(quads.slots[8].color, 0x09040201u);
}

TEST(ColourCounting, AtMost256DistinctQuads) {
    for (int distinct : {256, 257}) {
        ImageData rgb = MakeImage(IMAGE_RGB, distinct, 2, 0);
        // Two rows of `distinct` pixels make every value occur exactly twice. Value 256 has blue 0
        // and green 1, which keeps it apart from value 0.
        for (int i = 0; i < distinct * 2; ++i)
            SetQuad(GetImageBits(&rgb) + 4 * i, static_cast<uint8_t>(i % distinct),
                    static_cast<uint8_t>((i % distinct) >> 8), 0x55);
        ColorTable table;
        if (distinct == 256) {
            EXPECT_EQ(CountColors(&rgb, &table), 256);
            for (int32_t i = 0; i < 256; ++i) EXPECT_EQ(table.order[i]->count, 2u);
        } else {
            EXPECT_EQ(CountColors(&rgb, &table), 0);
            EXPECT_FALSE(table.slots);  // released
        }
    }
}

TEST(ColourCounting, DirectCountOfOneBytePixels) {
    ImageData pal8 = MakeImage(IMAGE_PAL8, 5, 3, 8);
    std::memset(GetImageBits(&pal8), 7, 15);
    ColorTable table;
    EXPECT_EQ(CountPal8Colors(&pal8, &table), 1);
    // A one-byte value is its own slot number, with no probing: all 5 * 3 pixels of value 7 are
    // counted in slot 7.
    EXPECT_EQ(table.slots[7].count, 15u);
    ImageData rgb = MakeImage(IMAGE_RGB, 1, 1, 0);
    EXPECT_EQ(CountPal8Colors(&rgb, &table), 0);
    EXPECT_EQ(CountPal8Colors(nullptr, &table), 0);
}

// Marking records, for every pixel, the slot its value was counted in: the
// slot FindColor's scan finds too. When counting gives up, the pixels are
// restored byte for byte, however late the 257th value comes.
TEST(ColourCounting, MarksNameEachPixelsSlotOrLeaveThePixelsAlone) {
    // Odd rounds use four-byte pixels and even rounds two-byte ones. A result of 0 from
    // CountColors means there were too many values.
    std::mt19937 random(7);
    for (int round = 0; round < 60; ++round) {
        const bool quads = round % 2 == 1;
        ImageData image = MakeImage(quads ? IMAGE_RGB : IMAGE_PAL16, 64, 8, 0);
        const int pixels = 64 * 8;
        // Small values collide with free slots' own numbers. From round 40 on
        // the pictures hold 250 values and then, in their last 12 pixels,
        // either 6 more (256 in all) or 12 more (the 257th comes late).
        const uint32_t scale = round % 3 == 0 ? 1 : 257;
        uint8_t* bits = GetImageBits(&image);
        for (int i = 0; i < pixels; ++i) {
            uint32_t value;
            if (round < 40)
                value = static_cast<uint32_t>(random() % (40 + round * 5));
            else if (i < pixels - 12)
                value = static_cast<uint32_t>(i % 250);
            else
                value = static_cast<uint32_t>(250 + (i - (pixels - 12)) % (round % 4 < 2 ? 6 : 12));
            // 257 is odd, so different values stay different even when a two-byte pixel keeps only
            // the low 16 bits of the product.
            value *= scale;
            for (int b = 0; b < image.bytesPerPixel; ++b)
                bits[image.bytesPerPixel * i + b] = static_cast<uint8_t>(value >> (8 * b));
        }
        // Marking overwrites the pixels, so their keys must be read from this copy afterwards.
        const std::vector<uint8_t> before = Bytes(bits, static_cast<size_t>(pixels) * image.bytesPerPixel);

        ColorTable counted, marked;
        const int32_t distinct = CountColors(&image, &counted);
        ASSERT_EQ(CountAndMarkColors(&image, &marked), distinct) << "round " << round;
        if (distinct == 0) {
            EXPECT_EQ(Bytes(bits, before.size()), before) << "round " << round;
            continue;
        }
        for (int i = 0; i < pixels; ++i) {
            const uint8_t* pixel = before.data() + static_cast<size_t>(i) * image.bytesPerPixel;
            const uint32_t key = quads ? LoadPixelKey<kQuadBytes>(pixel) : LoadPixelKey<2>(pixel);
            // Marks are packed one byte per pixel from the start of the pixel data, whatever the
            // pixel size was, hence bits[i] without a factor.
            const ColorSlot& slot = marked.slots[bits[i]];
            ASSERT_EQ(slot.color, key) << "round " << round << ", pixel " << i;
            int32_t scanned = -1;
            ASSERT_EQ(FindColor(&counted, key, &scanned), 1);
            // A mark names a slot, not a rank. The slot's `index` gives the rank, and it must
            // agree with the one found in the separately counted table.
            EXPECT_EQ(slot.index, scanned);
        }
    }
}

TEST(PaletteReduction, EightBitPaletteKeepsUsedEntriesByFrequency) {
    ImageData image = MakeImage(IMAGE_PAL8, 5, 1, 256);
    for (int i = 0; i < 256; ++i) SetQuad(GetImagePalette(&image) + 4 * i, static_cast<uint8_t>(i), 1, 2);
    const uint8_t pixels[5] = {0, 5, 5, 0, 5};
    std::memcpy(GetImageBits(&image), pixels, 5);
    // Value 5 occurs three times and value 0 twice, so 5 becomes index 0 and 0 becomes index 1.
    // The palette entries move along with them.
    ASSERT_EQ(OptimizePalette(&image), 1);
    EXPECT_EQ(image.type, IMAGE_PAL8);
    EXPECT_EQ(image.paletteCount, 2);
    EXPECT_EQ(Bytes(GetImagePalette(&image), 8), (std::vector<uint8_t>{5, 1, 2, 0, 0, 1, 2, 0}));
    EXPECT_EQ(Bytes(GetImageBits(&image), 5), (std::vector<uint8_t>{1, 0, 0, 1, 0}));
}

TEST(PaletteReduction, ValuesBeyondThePaletteBecomeBlack) {
    ImageData image = MakeImage(IMAGE_PAL8, 3, 1, 1);
    SetQuad(GetImagePalette(&image), 9, 9, 9);
    const uint8_t pixels[3] = {200, 0, 200};
    std::memcpy(GetImageBits(&image), pixels, 3);
    // The palette has one entry, so value 200 has no colour. It still counts as a value: with two
    // uses it takes index 0 as four zero bytes, ahead of the real entry.
    ASSERT_EQ(OptimizePalette(&image), 1);
    EXPECT_EQ(Bytes(GetImagePalette(&image), 8), (std::vector<uint8_t>{0, 0, 0, 0, 9, 9, 9, 0}));
    EXPECT_EQ(Bytes(GetImageBits(&image), 3), (std::vector<uint8_t>{0, 1, 0}));
}

TEST(PaletteReduction, TrueColourWithFewColoursBecomesIndexed) {
    ImageData image = MakeImage(IMAGE_RGB, 3, 1, 0);
    SetQuad(GetImageBits(&image), 1, 2, 3);
    SetQuad(GetImageBits(&image) + 4, 4, 5, 6, 7);
    SetQuad(GetImageBits(&image) + 8, 4, 5, 6, 7);
    ASSERT_EQ(OptimizePalette(&image), 1);
    EXPECT_EQ(image.type, IMAGE_PAL8);
    EXPECT_EQ(image.bytesPerPixel, 1);
    EXPECT_EQ(image.paletteCount, 2);
    // The quad used twice comes first, and all four of its bytes go into the palette, the fourth
    // included.
    EXPECT_EQ(Bytes(GetImagePalette(&image), 8), (std::vector<uint8_t>{4, 5, 6, 7, 1, 2, 3, 0}));
    EXPECT_EQ(Bytes(GetImageBits(&image), 3), (std::vector<uint8_t>{1, 0, 0}));
}

TEST(PaletteReduction, PicturesWithTooManyValuesAreLeftAlone) {
    ImageData rgb = MakeImage(IMAGE_RGB, 300, 1, 0);
    for (int i = 0; i < 300; ++i) SetQuad(GetImageBits(&rgb) + 4 * i, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0);
    const uint8_t* before = GetImageBits(&rgb);
    const std::vector<uint8_t> pixels = Bytes(before, 300 * 4);
    EXPECT_EQ(OptimizePalette(&rgb), 0);
    EXPECT_EQ(rgb.type, IMAGE_RGB);
    // Both checks are needed: the same address shows that the pixel buffer was not replaced, the
    // copied bytes that it was not altered.
    EXPECT_EQ(GetImageBits(&rgb), before);
    EXPECT_EQ(Bytes(before, 300 * 4), pixels);

    for (int distinct : {200, 257}) {
        ImageData pal16 = MakeImage(IMAGE_PAL16, distinct, 1, 300);
        for (int i = 0; i < distinct; ++i) {
            // With 200 values the pixels reach 199 * 3 = 597, beyond the 300 palette entries. The
            // new palette still has one entry per distinct pixel value, 200 in all.
            const uint16_t v = static_cast<uint16_t>(i * 3);
            std::memcpy(GetImageBits(&pal16) + 2 * i, &v, 2);
            SetQuad(GetImagePalette(&pal16) + 4 * (i % 300), static_cast<uint8_t>(i), 0, 0);
        }
        const int expected = distinct <= 256 ? 1 : 0;
        EXPECT_EQ(OptimizePalette(&pal16), expected) << distinct;
        EXPECT_EQ(pal16.type, expected ? IMAGE_PAL8 : IMAGE_PAL16) << distinct;
        EXPECT_EQ(pal16.paletteCount, expected ? distinct : 300) << distinct;
    }

    // A width of 0 is a valid image without pixels. There is nothing to reduce, so the answer is
    // 0, as it is for a null image.
    ImageData empty = MakeImage(IMAGE_RGB, 0, 4, 0);
    EXPECT_EQ(OptimizePalette(&empty), 0);
    EXPECT_EQ(OptimizePalette(nullptr), 0);
}

// Rows are counted and mapped in pieces of any length, and runs of equal
// pixels are skipped four at a time. Runs of every length, ending at every
// phase of those four, split across pieces anywhere, give the table and the
// indices that pixel-by-pixel counting gives.
TEST(ColourCounting, RunsAndPiecesGiveWhatPixelByPixelGives) {
    std::mt19937 random(11);
    for (int bytes : {2, 3, 4}) {
        for (size_t piece : {1, 3, 4, 5, 7, 64, 1000}) {
            // Runs of 1 to 20 pixels of up to 40 values; the bytes after
            // the last pixel stay readable for 3-byte pixels.
            std::vector<uint8_t> pixels;
            // Runs are added whole, so the picture may end up to 19 pixels beyond 6000, but always
            // at a pixel boundary.
            while (pixels.size() < 6000 * static_cast<size_t>(bytes)) {
                // The factor spreads a value over three bytes. For two-byte pixels the low half is
                // at most 39 * 0x0307 = 30225, so the 40 values remain distinct there.
                const uint32_t value = static_cast<uint32_t>(random() % 40) * 0x010307u;
                const int run = 1 + static_cast<int>(random() % 20);
                for (int r = 0; r < run; ++r)
                    for (int b = 0; b < bytes; ++b) pixels.push_back(static_cast<uint8_t>(value >> (8 * b)));
            }
            const size_t n = pixels.size() / static_cast<size_t>(bytes);
            pixels.push_back(0);
            ColorCounter inPieces(bytes);
            ColorCounter pixelByPixel(bytes);
            // The last piece is cut to the pixels left. A run that crosses a boundary reaches the
            // counter in two or more calls and must still add up to its full length.
            for (size_t at = 0; at < n; at += piece)
                ASSERT_TRUE(inPieces.Count(pixels.data() + at * bytes, std::min(piece, n - at)));
            for (size_t at = 0; at < n; ++at) ASSERT_TRUE(pixelByPixel.Count(pixels.data() + at * bytes, 1));
            ColorTable fast, slow;
            ASSERT_EQ(inPieces.FillTable(&fast), 1);
            ASSERT_EQ(pixelByPixel.FillTable(&slow), 1);
            for (int j = 0; j < kColorTableSlots; ++j) {
                // Slots are compared by number, not by rank: skipping runs must not change the
                // slot in which a value is counted.
                EXPECT_EQ(fast.slots[j].color, slow.slots[j].color) << bytes << " bytes, pieces of " << piece;
                EXPECT_EQ(fast.slots[j].count, slow.slots[j].count) << bytes << " bytes, pieces of " << piece;
            }
            // Each slot's own number as its new index: the map names slots.
            uint16_t bySlot[kColorTableSlots];
            // With this map each output byte is the slot of its pixel's value, so a pixel mapped
            // to another slot shows up directly.
            for (int j = 0; j < kColorTableSlots; ++j) bySlot[j] = static_cast<uint16_t>(j);
            std::vector<uint8_t> mapped(n), single(1);
            for (size_t at = 0; at < n; at += piece)
                ASSERT_TRUE(inPieces.MapPixels(pixels.data() + at * bytes, std::min(piece, n - at), bySlot,
                                               mapped.data() + at));
            for (size_t at = 0; at < n; ++at) {
                // Mapping follows counting on the same counter, which by then has met all these
                // values. One pixel per call leaves no run to skip, which gives the plain result
                // to compare with.
                ASSERT_TRUE(inPieces.MapPixels(pixels.data() + at * bytes, 1, bySlot, single.data()));
                ASSERT_EQ(mapped[at], single[0]) << bytes << " bytes, pieces of " << piece << ", pixel " << at;
            }
        }
    }
}
