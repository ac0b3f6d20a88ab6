#include "row_filter.h"

#include <cstring>
#include <new>
#include <utility>

#include "image.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

struct FilterSums {
    uint64_t none = 0, sub = 0, up = 0, average = 0, paeth = 0;
};

// A filtered byte's weight: its distance from zero as a signed byte.
inline uint32_t Weight(uint32_t v) {
    v &= 0xFF;
    return v < 128 ? v : 256 - v;
}

inline int PaethPredictor(int a, int b, int c) {
    const int p = b - c;
    const int q = a - c;
    const int pa = p < 0 ? -p : p;
    const int pb = q < 0 ? -q : q;
    const int pc = p + q < 0 ? -(p + q) : p + q;
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

void AddScalar(const uint8_t* row, const uint8_t* previous, size_t from, size_t to,
               size_t bpp, FilterSums* sums) {
    for (size_t i = from; i < to; ++i) {
        // Left neighbours before the first pixel are the zero padding.
        const int x = row[i], b = previous[i];
        const int a = row[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(bpp)];
        const int c = previous[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(bpp)];
        sums->none += Weight(static_cast<uint32_t>(x));
        sums->sub += Weight(static_cast<uint32_t>(x - a));
        sums->up += Weight(static_cast<uint32_t>(x - b));
        sums->average += Weight(static_cast<uint32_t>(x - (a + b) / 2));
        sums->paeth += Weight(static_cast<uint32_t>(x - PaethPredictor(a, b, c)));
    }
}

#if defined(__SSE2__)

// Sum of the weights of 16 bytes, in two 64-bit lanes: v ^ 0x80 lies as far
// from 0x80 as v lies from zero as a signed byte.
inline __m128i WeightSum(__m128i v) {
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    return _mm_sad_epu8(_mm_xor_si128(v, bias), bias);
}

inline __m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

inline __m128i Select(__m128i mask, __m128i ifSet, __m128i ifClear) {
    return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, ifClear));
}

// The Paeth predictor on eight 16-bit lanes.
inline __m128i Paeth16(__m128i a, __m128i b, __m128i c) {
    const __m128i p = _mm_sub_epi16(b, c);
    const __m128i q = _mm_sub_epi16(a, c);
    const __m128i pa = Abs16(p);
    const __m128i pb = Abs16(q);
    const __m128i pc = Abs16(_mm_add_epi16(p, q));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i notB = _mm_cmpgt_epi16(pb, pc);
    return Select(notA, Select(notB, c, b), a);
}

inline uint64_t Total(__m128i lanes) {
    alignas(16) uint64_t parts[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(parts), lanes);
    return parts[0] + parts[1];
}

size_t AddBlocks(const uint8_t* row, const uint8_t* previous, size_t rowBytes, size_t bpp,
                 FilterSums* sums) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    __m128i none = zero, sub = zero, up = zero, average = zero, paeth = zero;
    size_t i = 0;
    for (; i + 16 <= rowBytes; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - bpp));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i - bpp));
        none = _mm_add_epi64(none, WeightSum(x));
        sub = _mm_add_epi64(sub, WeightSum(_mm_sub_epi8(x, a)));
        up = _mm_add_epi64(up, WeightSum(_mm_sub_epi8(x, b)));
        // (a + b) / 2 rounded down: the rounded-up average less the lost bit.
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        average = _mm_add_epi64(average, WeightSum(_mm_sub_epi8(x, mean)));
        const __m128i low = Paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                    _mm_unpacklo_epi8(c, zero));
        const __m128i high = Paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                     _mm_unpackhi_epi8(c, zero));
        paeth = _mm_add_epi64(paeth, WeightSum(_mm_sub_epi8(x, _mm_packus_epi16(low, high))));
    }
    sums->none += Total(none);
    sums->sub += Total(sub);
    sums->up += Total(up);
    sums->average += Total(average);
    sums->paeth += Total(paeth);
    return i;
}

// The row filtered with `type`, 16 bytes at a time, to `out`; returns how
// many bytes were written (whole blocks), the rest being left to the loop of
// one byte at a time.
size_t FilterBlocks(int type, const uint8_t* row, const uint8_t* previous, size_t rowBytes, size_t bpp,
                    uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    size_t i = 0;
    for (; i + 16 <= rowBytes; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - bpp));
        __m128i predicted = zero;
        if (type == 1) {
            predicted = a;
        } else if (type == 2) {
            predicted = b;
        } else if (type == 3) {
            predicted = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        } else if (type == 4) {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i - bpp));
            const __m128i low = Paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                        _mm_unpacklo_epi8(c, zero));
            const __m128i high = Paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                         _mm_unpackhi_epi8(c, zero));
            predicted = _mm_packus_epi16(low, high);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, predicted));
    }
    return i;
}

#else

size_t AddBlocks(const uint8_t*, const uint8_t*, size_t, size_t, FilterSums*) { return 0; }
size_t FilterBlocks(int, const uint8_t*, const uint8_t*, size_t, size_t, uint8_t*) { return 0; }

#endif

}  // namespace

int ChooseRowFilter(const uint8_t* row, const uint8_t* previous, size_t rowBytes,
                    size_t bytesPerPixel) {
    FilterSums sums;
    const size_t done = AddBlocks(row, previous, rowBytes, bytesPerPixel, &sums);
    AddScalar(row, previous, done, rowBytes, bytesPerPixel, &sums);
    // In libpng's order; a later filter must be strictly better.
    const uint64_t candidates[5] = {sums.none, sums.sub, sums.up, sums.average, sums.paeth};
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (candidates[f] < candidates[best]) best = f;
    return best;
}

void ApplyRowFilter(int type, const uint8_t* row, const uint8_t* previous, size_t rowBytes, size_t bytesPerPixel,
                    uint8_t* out) {
    // Left neighbours before the first pixel are the zero padding. Each
    // byte is predicted from the unfiltered bytes alone, so blocks of them
    // are filtered at once.
    const uint8_t* left = row - bytesPerPixel;
    const uint8_t* upperLeft = previous - bytesPerPixel;
    const size_t done = FilterBlocks(type, row, previous, rowBytes, bytesPerPixel, out);
    switch (type) {
        case 1:
            for (size_t i = done; i < rowBytes; ++i) out[i] = static_cast<uint8_t>(row[i] - left[i]);
            break;
        case 2:
            for (size_t i = done; i < rowBytes; ++i) out[i] = static_cast<uint8_t>(row[i] - previous[i]);
            break;
        case 3:
            for (size_t i = done; i < rowBytes; ++i)
                out[i] = static_cast<uint8_t>(row[i] - ((left[i] + previous[i]) >> 1));
            break;
        case 4:
            for (size_t i = done; i < rowBytes; ++i)
                out[i] = static_cast<uint8_t>(row[i] - PaethPredictor(left[i], previous[i], upperLeft[i]));
            break;
        default:
            for (size_t i = done; i < rowBytes; ++i) out[i] = row[i];
            break;
    }
}

void ConvertQuadsToRgb(const uint8_t* quads, int32_t width, uint8_t* out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__GNUC__)
    // Blue, green, red, fourth byte reversed and shifted is red, green, blue
    // and a zero, which the next pixel overwrites.
    for (int32_t x = 0; x < width; ++x, quads += kQuadBytes, out += 3) {
        uint32_t quad;
        std::memcpy(&quad, quads, sizeof quad);
        quad = __builtin_bswap32(quad) >> 8;
        std::memcpy(out, &quad, sizeof quad);
    }
#else
    for (int32_t x = 0; x < width; ++x, quads += kQuadBytes, out += 3) {
        out[0] = quads[kQuadRed];
        out[1] = quads[kQuadGreen];
        out[2] = quads[kQuadBlue];
    }
#endif
}

void ConvertBgrToRgb(const uint8_t* bgr, int32_t width, uint8_t* out) {
    int32_t x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__GNUC__)
    // Four bytes at a time while the fourth lies inside the row: reversed and
    // shifted they are red, green, blue and a byte the next pixel overwrites.
    for (; x + 1 < width; ++x, bgr += 3, out += 3) {
        uint32_t pixel;
        std::memcpy(&pixel, bgr, sizeof pixel);
        pixel = __builtin_bswap32(pixel) >> 8;
        std::memcpy(out, &pixel, sizeof pixel);
    }
#endif
    for (; x < width; ++x, bgr += 3, out += 3) {
        out[0] = bgr[2];
        out[1] = bgr[1];
        out[2] = bgr[0];
    }
}

void ConvertQuadsToRgba(const uint8_t* quads, int32_t width, uint8_t* out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Blue and red change places; green and alpha stay.
    for (int32_t x = 0; x < width; ++x, quads += kQuadBytes, out += 4) {
        uint32_t quad;
        std::memcpy(&quad, quads, sizeof quad);
        quad = (quad & 0xFF00FF00u) | (quad >> 16 & 0xFFu) | (quad & 0xFFu) << 16;
        std::memcpy(out, &quad, sizeof quad);
    }
#else
    for (int32_t x = 0; x < width; ++x, quads += kQuadBytes, out += 4) {
        out[0] = quads[kQuadRed];
        out[1] = quads[kQuadGreen];
        out[2] = quads[kQuadBlue];
        out[3] = quads[kQuadFourth];
    }
#endif
}

bool RgbRows::Prepare(int32_t width, int channels) {
    width_ = width;
    channels_ = channels == 4 ? 4 : 3;
    // One byte more behind each row, as pixels are stored four bytes at a time.
    const size_t span = kRowFilterPadding + static_cast<size_t>(width) * channels_ + 1;
    try {
        rows_.assign(2 * span, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Rows swap roles as they are made: `current_` is the row made last.
    current_ = rows_.data() + span + kRowFilterPadding;
    previous_ = rows_.data() + kRowFilterPadding;
    return true;
}

const uint8_t* RgbRows::Next(const uint8_t* bitmapRow, int bytesPerPixel) {
    std::swap(current_, previous_);
    if (channels_ == 4)
        ConvertQuadsToRgba(bitmapRow, width_, current_);
    else if (bytesPerPixel == 3)
        ConvertBgrToRgb(bitmapRow, width_, current_);
    else
        ConvertQuadsToRgb(bitmapRow, width_, current_);
    return current_;
}

int RgbRows::ChooseFilter() const {
    return ChooseRowFilter(current_, previous_, channels_ * static_cast<size_t>(width_), channels_);
}

void RgbRows::Filter(int type, uint8_t* out) const {
    ApplyRowFilter(type, current_, previous_, channels_ * static_cast<size_t>(width_), channels_, out);
}
