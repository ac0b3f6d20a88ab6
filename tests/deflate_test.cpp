// The compressor that reproduces zlib, against zlib itself: the same rows,
// given the same way, must give the same bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "block_coder.h"
#include "bmp_builder.h"
#include "deflate.h"
#include "lazy_deflate.h"
#include "parallel_idat.h"
#include "stream_check.h"
#include "zlib_agreement.h"
#include "run_tool.h"

// The comparisons mean something only with the zlib whose output is reproduced.
#define SKIP_UNLESS_THE_ZLIB_REPRODUCED()        \
    if (!ZlibReleaseWritesTheseBytes(zlibVersion())) \
    GTEST_SKIP() << "zlib " << zlibVersion() << " is not a release reproduced"

namespace {

struct Rows {
    std::string name;
    size_t rowLength;
    std::vector<uint8_t> data;  // whole rows
};

// zlib at level 6, fed as libpng feeds it: a row per call, then Z_FINISH.
std::vector<uint8_t> ZlibStream(const Rows& rows, DeflateStrategy strategy) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    deflateInit2(&z, 6, Z_DEFLATED, 15, 8, strategy == DEFLATE_FILTERED ? Z_FILTERED : Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out;
    uint8_t buffer[8192];
    auto drain = [&](const uint8_t* in, size_t length, int flush) {
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(length);
        int status;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            status = deflate(&z, flush);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_in != 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    };
    for (size_t at = 0; at < rows.data.size(); at += rows.rowLength) drain(&rows.data[at], rows.rowLength, Z_NO_FLUSH);
    drain(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// Where two streams first differ, for the failure message.
size_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t first = 0;
    while (first < a.size() && first < b.size() && a[first] == b[first]) ++first;
    return first;
}

Rows Make(const std::string& name, size_t rowLength, size_t rowCount, uint32_t seed,
          uint8_t (*byteAt)(size_t i, size_t row, size_t column, std::mt19937& random)) {
    Rows rows{name, rowLength, std::vector<uint8_t>(rowLength * rowCount)};
    std::mt19937 random(seed);
    for (size_t i = 0; i < rows.data.size(); ++i) rows.data[i] = byteAt(i, i / rowLength, i % rowLength, random);
    return rows;
}

std::vector<Rows> Corpus() {
    std::vector<Rows> corpus;
    using R = std::mt19937;
    // Incompressible: stored blocks.
    corpus.push_back(Make("noise", 5761, 40, 1, [](size_t, size_t, size_t, R& r) { return uint8_t(r()); }));
    // Long runs: matches of 258, block closed by the symbol count far past the window.
    corpus.push_back(Make("one colour", 3001, 600, 2, [](size_t, size_t, size_t, R&) { return uint8_t(7); }));
    // A smooth photo-like gradient with a little noise, as filtered rows look.
    corpus.push_back(Make("gradient", 1921 * 3, 60, 3, [](size_t, size_t row, size_t column, R& r) {
        return uint8_t(column == 0 ? 1 : (row + column / 3) / 4 + (r() % 3));
    }));
    // Few symbols, much repetition at every distance: chains hit their limits.
    corpus.push_back(Make("four values", 997, 300, 4, [](size_t, size_t, size_t, R& r) { return uint8_t(r() % 4); }));
    corpus.push_back(Make("two values", 64, 4000, 5, [](size_t, size_t, size_t, R& r) { return uint8_t(r() % 2); }));
    // A screenshot: flat areas and repeated patterns at short and long distances.
    corpus.push_back(Make("screenshot", 4097, 120, 6, [](size_t, size_t row, size_t column, R& r) {
        if ((row / 16 + column / 40) % 5 == 0) return uint8_t(r() % 200);
        return uint8_t((column % 12 < 6) ? 0xff : (row % 7) * 30);
    }));
    // Text-like: words from a small vocabulary (matches of 3 to 5 far and near).
    corpus.push_back(Make("words", 777, 200, 7, [](size_t, size_t, size_t column, R& r) {
        static const char* letters = "etaoin shrdlu";
        return uint8_t(column % 9 == 0 ? ' ' : letters[r() % 13]);
    }));
    // Copies of earlier bytes of every length at every distance, some with a
    // changed byte: matches that the lazy step replaces by longer ones a byte
    // later, matches of 3 nearer and farther than 4096, and chains cut at
    // 128 or at 32 candidates.
    for (size_t rowLength : {7u, 1021u, 65536u}) {
        Rows copies{"copies, rows of " + std::to_string(rowLength), rowLength, {}};
        std::mt19937 random(12 + static_cast<uint32_t>(rowLength));
        std::vector<uint8_t>& d = copies.data;
        const size_t total = 1u << 20;
        while (d.size() < total) {
            const unsigned kind = random() % 8;
            if (kind < 3 || d.size() < 64) {
                for (unsigned n = 1 + random() % 40; n > 0; --n) d.push_back(uint8_t(kind == 0 ? random() % 4 : random()));
                continue;
            }
            // Distances at the edges: the farthest a match of 3 may be, and
            // the farthest any match may be.
            static const size_t kEdges[] = {4095, 4096, 4097, 32505, 32506, 32507};
            const size_t distance = kind == 7 ? kEdges[random() % 6]
                                              : 1 + random() % (kind == 3 ? 32 : kind == 4 ? 300 : std::min<size_t>(d.size(), 40000));
            const size_t length = kind == 5 || kind == 7 ? 3 + random() % 4 : 3 + random() % (kind == 6 ? 20 : 300);
            const size_t from = d.size() - std::min(distance, d.size());
            for (size_t n = 0; n < length; ++n) d.push_back(d[from + n]);
            if (random() % 4 == 0) d.back() ^= 1;
        }
        d.resize(total - total % rowLength);
        corpus.push_back(copies);
    }
    // Rows of 65535 bytes leave the parse at position 65274 when zlib first
    // needs input, which slides the window there and puts position 32768 at
    // window position 0. A string copied from 32768 to 65274, whose hash no
    // string between them shares, is then the head of its chain exactly
    // 32506 bytes back, the farthest a match may be: zlib does not search
    // it, as window position 0 marks the end of a chain.
    for (uint32_t seed = 30;; ++seed) {
        Rows rows = Make("far head at a slide", 65535, 3, seed, [](size_t, size_t, size_t, R& r) { return uint8_t(r()); });
        std::vector<uint8_t>& d = rows.data;
        std::copy(d.begin() + 32768, d.begin() + 32768 + 40, d.begin() + 65274);
        auto hash = [&d](size_t p) { return ((d[p] << 10) ^ (d[p + 1] << 5) ^ d[p + 2]) & 0x7fff; };
        bool shared = false;
        for (size_t p = 32769; p < 65274; ++p) shared = shared || hash(p) == hash(32768);
        if (shared) continue;
        corpus.push_back(rows);
        break;
    }
    // Tiny pictures, and sizes around the window and the block size.
    corpus.push_back(Make("one byte", 1, 1, 8, [](size_t, size_t, size_t, R&) { return uint8_t(0); }));
    corpus.push_back(Make("three rows", 2, 3, 9, [](size_t, size_t, size_t, R& r) { return uint8_t(r() % 3); }));
    for (size_t length : {32506u, 32768u, 65274u, 65536u, 65537u, 98304u + 5u}) {
        corpus.push_back(Make("noise " + std::to_string(length), length, 1, 10,
                              [](size_t, size_t, size_t, R& r) { return uint8_t(r()); }));
        corpus.push_back(Make("runs " + std::to_string(length), length, 1, 11, [](size_t i, size_t, size_t, R& r) {
            return uint8_t((i / 300) % 3 == 0 ? r() : 0);
        }));
    }
    return corpus;
}

}  // namespace

TEST(DeflateLikeZlib, EveryCorpusStreamIsByteIdentical) {
    SKIP_UNLESS_THE_ZLIB_REPRODUCED();
    for (const Rows& rows : Corpus()) {
        for (DeflateStrategy strategy : {DEFLATE_DEFAULT, DEFLATE_FILTERED}) {
            std::vector<uint8_t> ours;
            ASSERT_TRUE(DeflateRowsLikeZlib(rows.data.data(), rows.rowLength, rows.data.size() / rows.rowLength,
                                            strategy, &ours));
            const std::vector<uint8_t> zlib = ZlibStream(rows, strategy);
            EXPECT_TRUE(ours == zlib) << rows.name << ", strategy " << strategy << ": " << ours.size() << " vs "
                                      << zlib.size() << " bytes, first difference at " << FirstDifference(ours, zlib);
        }
    }
}

namespace {

// The rows, of which only the first `rowsGiven` can be had.
class LimitedRows : public DeflateRows {
public:
    LimitedRows(const Rows& rows, size_t rowsGiven)
        : DeflateRows(rows.rowLength, rows.data.size() / rows.rowLength), rows_(rows), rowsLeft_(rowsGiven) {}
    bool Produce(uint8_t* row) override {
        if (rowsLeft_-- == 0) return false;
        std::memcpy(row, &rows_.data[next_], rowLength);
        next_ += rowLength;
        return true;
    }

private:
    const Rows& rows_;
    size_t next_ = 0;
    size_t rowsLeft_;
};

// A sink that takes `room` bytes of stream and refuses the write that
// would go past them.
class LimitedSink : public DeflateSink {
public:
    explicit LimitedSink(size_t room) : room_(room) {}
    bool Write(const uint8_t*, size_t length) override {
        if (length > room_) return false;
        room_ -= length;
        return true;
    }

private:
    size_t room_;
};

// The parallel compressor on the same rows, fed as the PNG writer feeds it.
// With `rowsGiven`, the rows run out after that many.
int RunParallel(const Rows& rows, DeflateStrategy strategy, unsigned threads, size_t segment, DeflateSink& sink,
                int16_t* code, bool zlibWhereFaster = false, size_t rowsGiven = SIZE_MAX,
                DeflateSearch search = DeflateSearch::kChosen) {
    LimitedRows input(rows, rowsGiven);
    DeflateSettings settings;
    settings.threads = threads;
    settings.segmentBytes = segment;
    settings.search = search;
    if (zlibWhereFaster) settings.threadsFor = IdatThreadsThatPay;
    return DeflateRowsInParallel(input, strategy, settings, sink, code);
}

std::vector<uint8_t> ParallelStream(const Rows& rows, DeflateStrategy strategy, unsigned threads, size_t segment,
                                    bool zlibWhereFaster = false, DeflateSearch search = DeflateSearch::kChosen) {
    std::vector<uint8_t> out;
    DeflateToVector sink(&out);
    int16_t code = 0;
    EXPECT_EQ(RunParallel(rows, strategy, threads, segment, sink, &code, zlibWhereFaster, SIZE_MAX, search), 1)
        << rows.name << " code " << code;
    return out;
}

// Both ways of searching, each tried on every stream.
constexpr DeflateSearch kBothSearches[] = {DeflateSearch::kEveryString, DeflateSearch::kSameFourBytes};
const char* NameOf(DeflateSearch search) {
    return search == DeflateSearch::kSameFourBytes ? "by four bytes" : "every string";
}

}  // namespace

// The probe of the running zlib holds zlib's stream for its rows to the
// print of the stream the program's compressor writes for them: the
// compressor, on one thread and on several, in segments of several sizes,
// writes exactly that stream, and so does the zlib the tests run with.
TEST(ZlibProbe, TheCompressorWritesTheStreamTheProbeExpects) {
    const Rows probe{"the probe", kProbeRowBytes, ProbeRows()};
    ASSERT_EQ(probe.data.size(), kProbeRowBytes * kProbeRows);
    for (DeflateStrategy strategy : {DEFLATE_DEFAULT, DEFLATE_FILTERED}) {
        for (unsigned threads : {1u, 3u}) {
            for (size_t segment : {1024u, 4096u, 65536u}) {
                const StreamPrint print = PrintOf(ParallelStream(probe, strategy, threads, segment));
                EXPECT_TRUE(print == ProbesPrint(strategy))
                    << "strategy " << strategy << ", " << threads << " threads, segments of " << segment << ": "
                    << print.length << " bytes, crc 0x" << std::hex << print.crc << ", adler 0x" << print.adler;
            }
        }
        if (ZlibReleaseWritesTheseBytes(zlibVersion())) {
            EXPECT_TRUE(PrintOf(ZlibStream(probe, strategy)) == ProbesPrint(strategy)) << "strategy " << strategy;
        }
    }
}

// Segments of every size the joining can meet: a few KiB (joins every few
// thousand bytes, blocks and window slides across many segments), the
// window's size, and the size the program uses; one thread (everything on
// the calling thread) up to the most the program starts, more than most
// machines have.
TEST(DeflateInParallel, EveryCorpusStreamIsByteIdenticalToZlib) {
    SKIP_UNLESS_THE_ZLIB_REPRODUCED();
    const struct {
        unsigned threads;
        size_t segment;
    } settings[] = {{1, 4096}, {3, 5000}, {2, 65536}, {8, kDeflateSegmentBytes}, {64, 4096}, {17, kDeflateSegmentBytes}};
    for (const Rows& rows : Corpus()) {
        for (DeflateStrategy strategy : {DEFLATE_DEFAULT, DEFLATE_FILTERED}) {
            const std::vector<uint8_t> zlib = ZlibStream(rows, strategy);
            for (const auto& s : settings) {
                for (DeflateSearch search : kBothSearches) {
                    const std::vector<uint8_t> ours = ParallelStream(rows, strategy, s.threads, s.segment, false, search);
                    EXPECT_TRUE(ours == zlib) << rows.name << ", strategy " << strategy << ", " << s.threads
                                              << " threads, segments of " << s.segment << ", " << NameOf(search)
                                              << ": " << ours.size() << " vs " << zlib.size()
                                              << " bytes, first difference at " << FirstDifference(ours, zlib);
                }
            }
        }
    }
}

namespace {

// The stream zlib compresses with a window slide that wipes a chain's head
// (at position 65274 for rows of 257 bytes, and wherever else `bites` puts
// one), inside a run of zeros whose phase the byte at `phaseAt` sets, so that
// the parses on both sides of a segment boundary never meet in the overlap
// and the earlier one must go on through the later segment. Few-valued
// noise from `noiseFrom` on. The string bitten is "1 2 3", which zlib drops
// as a match so far back, or with `long_` "1 2 3 4 5 6 7 8", which it takes:
// where the window slides, zlib then sends literals and the segment's own
// parse a match.
Rows FarHeadInARun(size_t rowLength, size_t rowCount, size_t phaseAt, std::vector<size_t> bites, size_t noiseFrom,
                   bool long_ = false) {
    Rows rows{"far head at a slide in a run, rows of " + std::to_string(rowLength) + ", phase byte at " +
                  std::to_string(phaseAt),
              rowLength, std::vector<uint8_t>(rowLength * rowCount, 0)};
    std::vector<uint8_t>& d = rows.data;
    auto plant = [&d](size_t at, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            if (at < d.size()) d[at++] = b;
    };
    for (size_t bite : bites) {
        // The chain's head for "1 2 3" at the bite is exactly 32506 back.
        if (long_) {
            plant(bite - 32506 - 2, {5, 6, 1, 2, 3, 4, 5, 6, 7, 8, 9});
            plant(bite, {1, 2, 3, 4, 5, 6, 7, 8});
        } else {
            plant(bite - 32506 - 2, {5, 6, 1, 2, 3, 7, 8});
            plant(bite, {1, 2, 3});
        }
    }
    plant(phaseAt, {4});
    std::mt19937 random(static_cast<uint32_t>(phaseAt));
    for (size_t i = noiseFrom; i < d.size(); ++i) d[i] = uint8_t(random() % 5);
    return rows;
}

}  // namespace

// Where two neighbouring parses never meet, the earlier one is parsed on
// through the later segment; a window slide that changes a search (a far
// head) may come before that bridge, inside it, or after it, and bridges may
// follow one another. Every order, against zlib, with segments of several
// sizes so that the boundaries fall before, on and after the slide.
TEST(DeflateInParallel, BridgesAndFarHeadsInEveryOrderAreByteIdenticalToZlib) {
    SKIP_UNLESS_THE_ZLIB_REPRODUCED();
    std::vector<Rows> streams;
    for (size_t phaseAt : {100000u, 120000u, 125000u, 128999u, 131500u})
        streams.push_back(FarHeadInARun(257, 1167, phaseAt, {65274}, 140000));
    // Rows of 1285 bytes slide the window at the same places.
    streams.push_back(FarHeadInARun(1285, 400, 120000, {65274}, 140000));
    // Rows of 257: the window holds 65535 bytes when the parse reaches the
    // slide at 65274, so the run's last match ends at the first loop top that
    // is not quiet; there the slide changes which match is sent.
    streams.push_back(FarHeadInARun(257, 1167, 100000, {65274}, 140000, true));
    // A run through several segments: bridges in a row, and a second slide.
    streams.push_back(FarHeadInARun(257, 2000, 200000, {65274, 130548}, 400000));
    for (const Rows& rows : streams) {
        for (DeflateStrategy strategy : {DEFLATE_DEFAULT, DEFLATE_FILTERED}) {
            const std::vector<uint8_t> zlib = ZlibStream(rows, strategy);
            for (size_t segment : {4096u, 20000u, 32768u, 49152u, 65536u, 98304u, 131072u}) {
                for (unsigned threads : {1u, 3u}) {
                    for (DeflateSearch search : kBothSearches) {
                        const std::vector<uint8_t> ours = ParallelStream(rows, strategy, threads, segment, false, search);
                        EXPECT_TRUE(ours == zlib) << rows.name << ", strategy " << strategy << ", " << threads
                                                  << " threads, segments of " << segment << ", " << NameOf(search)
                                                  << ": first difference at " << FirstDifference(ours, zlib) << " of "
                                                  << zlib.size();
                    }
                }
            }
        }
    }
}

namespace {

uint32_t BigEndian(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The IDAT data of a PNG file, joined, and its header's width and colour type.
struct IdatData {
    std::vector<uint8_t> stream;
    uint32_t width = 0;
    uint32_t height = 0;
    int colourType = -1;
};

IdatData ReadIdat(const std::vector<uint8_t>& png) {
    IdatData idat;
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = BigEndian(&png[at]);
        const std::string type(png.begin() + at + 4, png.begin() + at + 8);
        const uint8_t* data = &png[at + 8];
        if (type == "IHDR") {
            idat.width = BigEndian(data);
            idat.height = BigEndian(data + 4);
            idat.colourType = data[9];
        }
        if (type == "IDAT") idat.stream.insert(idat.stream.end(), data, data + length);
        at += 12 + length;
    }
    return idat;
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& stream) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    inflateInit(&z);
    std::vector<uint8_t> out;
    uint8_t buffer[65536];
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int status;
    do {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (status == Z_OK);
    inflateEnd(&z);
    return out;
}

}  // namespace

// What libpng hands zlib is one filtered row at a time, with the filtered
// strategy for true colour (all filters) and the default one for palettes
// (no filter): the pictures the program writes, decompressed and compressed
// again this way, give back their IDAT data byte for byte.
TEST(DeflateLikeZlib, ThePngsTheProgramWritesAreReproduced) {
    SKIP_UNLESS_THE_ZLIB_REPRODUCED();
    struct Case {
        const char* name;
        int bitCount;
        int32_t width, height;
        uint32_t (*pixel)(int32_t x, int32_t y, std::mt19937& random);
    };
    const Case cases[] = {
        {"photo-like", 24, 640, 200,
         [](int32_t x, int32_t y, std::mt19937& r) {
             return uint32_t(((x + y) / 3 + r() % 5) & 0xff) << 16 | uint32_t((x * 2 + r() % 3) & 0xff) << 8 |
                    uint32_t((y + r() % 7) & 0xff);
         }},
        {"noise", 32, 300, 100, [](int32_t, int32_t, std::mt19937& r) { return uint32_t(r()); }},
        {"screenshot of 200 colours", 24, 1000, 120,
         [](int32_t x, int32_t y, std::mt19937&) { return uint32_t(((x / 7) * 13 + (y / 5) * 7) % 200) * 0x010203u; }},
        {"8-bit picture", 8, 777, 90, [](int32_t x, int32_t y, std::mt19937& r) {
             return uint32_t((x / 9 + y / 4) % 40 + (r() % 16 == 0 ? 100 : 0));
         }},
    };
    for (const Case& c : cases) {
        BmpSpec bitmap;
        bitmap.bitCount = c.bitCount;
        bitmap.width = c.width;
        bitmap.height = c.height;
        if (c.bitCount == 8)
            for (uint32_t i = 0; i < 256; ++i) bitmap.palette.push_back(i * 0x010101u);
        std::mt19937 random(21);
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x) bitmap.pixels.push_back(c.pixel(x, y, random));
        TempDir dir;
        WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
        RunResult run = RunMorvalin({"pic.bmp"}, dir.path());
        ASSERT_EQ(run.exitStatus, 1) << c.name << run.out;
        const IdatData idat = ReadIdat(ReadFile(dir / "pic.png"));
        const bool palette = idat.colourType == 3;
        const size_t rowLength = 1 + size_t(idat.width) * (palette ? 1 : 3);
        const std::vector<uint8_t> rows = Inflate(idat.stream);
        ASSERT_EQ(rows.size(), rowLength * idat.height) << c.name;
        std::vector<uint8_t> ours;
        ASSERT_TRUE(DeflateRowsLikeZlib(rows.data(), rowLength, idat.height,
                                        palette ? DEFLATE_DEFAULT : DEFLATE_FILTERED, &ours));
        EXPECT_TRUE(ours == idat.stream) << c.name << (palette ? " (palette)" : " (true colour)") << ": "
                                         << ours.size() << " vs " << idat.stream.size() << " bytes";
    }
}

// A sink that refuses the stream ends the compression at once, with every
// thread stopped and every buffer freed (the sanitizer build checks the
// latter), wherever the refusal comes.
TEST(DeflateInParallel, ASinkThatFailsStopsEverything) {
    const Rows rows = Make("gradient", 3001, 400, 3, [](size_t, size_t row, size_t column, std::mt19937& r) {
        return uint8_t((row + column / 3) / 4 + (r() % 3));
    });
    for (size_t acceptedBytes : {0u, 1u, 5000u, 100000u}) {
        LimitedSink sink(acceptedBytes);
        int16_t code = 0;
        EXPECT_EQ(RunParallel(rows, DEFLATE_FILTERED, 3, 8192, sink, &code), 0) << acceptedBytes;
        EXPECT_EQ(code, DEFLATE_ERROR_SINK) << acceptedBytes;
    }
}

// Where a sample of the first 16 KiB shows zlib alone to be faster, zlib
// writes the stream from the rows already made and the ones still to come,
// whatever their length; elsewhere the threads do. The bytes are zlib's
// either way, and a sink or rows that fail stop either.
TEST(DeflateInParallel, ZlibAloneWhereFasterWritesTheSameStream) {
    SKIP_UNLESS_THE_ZLIB_REPRODUCED();
    std::vector<Rows> corpus = Corpus();
    // Streams the sample judges both ways, in rows shorter and longer than it.
    corpus.push_back(Make("one value", 3001, 400, 1, [](size_t, size_t, size_t, std::mt19937&) { return uint8_t(9); }));
    corpus.push_back(Make("one value, long rows", 20001, 60, 1,
                          [](size_t, size_t, size_t, std::mt19937&) { return uint8_t(9); }));
    corpus.push_back(Make("noise", 3001, 400, 2, [](size_t, size_t, size_t, std::mt19937& r) { return uint8_t(r()); }));
    for (const Rows& rows : corpus)
        for (DeflateStrategy strategy : {DEFLATE_DEFAULT, DEFLATE_FILTERED})
            EXPECT_TRUE(ParallelStream(rows, strategy, 2, kDeflateSegmentBytes, true) == ZlibStream(rows, strategy))
                << rows.name << ", strategy " << strategy;

    const Rows& easy = corpus[corpus.size() - 3];
    LimitedSink refusing(0);
    int16_t code = 0;
    EXPECT_EQ(RunParallel(easy, DEFLATE_DEFAULT, 2, kDeflateSegmentBytes, refusing, &code, true), 0);
    EXPECT_EQ(code, DEFLATE_ERROR_SINK);
    LimitedSink taking(SIZE_MAX);
    for (size_t rowsGiven : {size_t(2), size_t(100)}) {
        code = 0;
        EXPECT_EQ(RunParallel(easy, DEFLATE_DEFAULT, 2, kDeflateSegmentBytes, taking, &code, true, rowsGiven), 0);
        EXPECT_EQ(code, DEFLATE_ERROR_ROWS) << rowsGiven << " rows";
    }
}

namespace {

// Whether the running zlib writes the threads' bytes, answered slowly as a
// probe is, once for each question (a second asker waits for the first's
// answer, as for the program's probe): whether a thread other than the
// calling one asked, and whether any stream was written before the answer.
std::atomic<bool> gAnswered{false};
std::atomic<bool> gAskedElsewhere{false};
std::thread::id gCallingThread;
template <bool kAnswer>
bool SlowAnswer() {
    if (std::this_thread::get_id() != gCallingThread) gAskedElsewhere = true;
    static const bool answer = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        gAnswered = true;
        return kAnswer;
    }();
    return answer;
}

class SinkAfterTheAnswer : public DeflateSink {
public:
    explicit SinkAfterTheAnswer(std::vector<uint8_t>* out) : out_(out) {}
    bool Write(const uint8_t* bytes, size_t length) override {
        if (!gAnswered) early = true;
        out_->insert(out_->end(), bytes, bytes + length);
        return true;
    }
    bool early = false;

private:
    std::vector<uint8_t>* out_;
};

}  // namespace

// The question of whether the running zlib writes the threads' bytes is
// answered by the first parsing thread while the calling thread starts the
// others, and nothing is written before its answer: no, and zlib alone
// writes the stream from the rows kept; yes, and the threads do. zlib's
// bytes either way.
TEST(DeflateInParallel, TheZlibIsAskedAboutBesideTheStartAndAnsweredBeforeAnyStream) {
    SKIP_UNLESS_THE_ZLIB_REPRODUCED();
    const Rows rows = Make("gradient", 3001, 400, 3, [](size_t, size_t row, size_t column, std::mt19937& r) {
        return uint8_t((row + column / 3) / 4 + (r() % 3));
    });
    for (const bool allowed : {false, true}) {
        gAnswered = false;
        gAskedElsewhere = false;
        gCallingThread = std::this_thread::get_id();
        std::vector<uint8_t> out;
        SinkAfterTheAnswer sink(&out);
        LimitedRows input(rows, SIZE_MAX);
        DeflateSettings settings;
        settings.threads = 4;
        settings.segmentBytes = 65536;
        settings.threadsAllowed = allowed ? SlowAnswer<true> : SlowAnswer<false>;
        int16_t code = 0;
        EXPECT_EQ(DeflateRowsInParallel(input, DEFLATE_FILTERED, settings, sink, &code), 1) << allowed;
        EXPECT_FALSE(sink.early) << "stream written before the answer, allowed " << allowed;
        EXPECT_TRUE(gAskedElsewhere) << "asked on the calling thread alone, allowed " << allowed;
        EXPECT_TRUE(out == ZlibStream(rows, DEFLATE_FILTERED)) << allowed;
    }
}

namespace {

// Where a zlib stream's blocks begin: the bit, and the data before it, as
// inflate finds them.
struct BlockStart {
    uint64_t bit;
    size_t data;
};

std::vector<BlockStart> BlockStarts(const std::vector<uint8_t>& stream) {
    std::vector<BlockStart> starts;
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    std::vector<uint8_t> out(1 << 16);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    size_t produced = 0;
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int status = inflate(&z, Z_BLOCK);
        produced += out.size() - z.avail_out;
        if (status == Z_STREAM_END || status != Z_OK) break;
        if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0) {
            const uint64_t bit = 8 * uint64_t{z.total_in} - static_cast<uint64_t>(z.data_type & 7);
            if (starts.empty() || starts.back().bit != bit) starts.push_back(BlockStart{bit, produced});
        }
    }
    inflateEnd(&z);
    return starts;
}

// The check in ranges fed as the stream's writer feeds it: the data first,
// then the stream, each block's start marked with the bits before it that
// are not sent yet.
int CheckInRanges(const std::vector<uint8_t>& data, const std::vector<uint8_t>& stream,
                  const std::vector<BlockStart>& starts, int16_t* code) {
    StreamCheck check;
    if (!check.StartRanges(2, data.size())) return -1;
    for (size_t at = 0; at < data.size(); at += 1000) check.AddData(&data[at], std::min<size_t>(1000, data.size() - at));
    size_t sent = 0;
    for (const BlockStart& start : starts) {
        const size_t whole = static_cast<size_t>(start.bit / 8);
        const int bits = static_cast<int>(start.bit % 8);
        if (whole > stream.size()) break;
        if (whole > sent) check.AddStream(&stream[sent], whole - sent);
        sent = std::max(sent, whole);
        const uint64_t unsent = bits == 0 || whole >= stream.size() ? 0 : stream[whole] & ((1u << bits) - 1);
        check.MarkBlock(unsent, bits, start.data);
    }
    if (stream.size() > sent) check.AddStream(&stream[sent], stream.size() - sent);
    return check.Finish(code);
}

}  // namespace

// Checked in ranges of blocks on several threads, each from the bit its
// first block begins at, the check still passes only the stream of exactly
// the data: a bit changed in any range, in the byte two ranges share, in
// the header or the checksum, a range marked a bit early or late or at the
// wrong data, a stream or data cut short or run on, all fail it.
TEST(StreamCheck, InRangesPassesOnlyAStreamOfExactlyTheData) {
    std::vector<uint8_t> data(1500000);
    std::mt19937 random(4);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 700 + random() % 4);
    uLongf packedLength = compressBound(uLong(data.size()));
    std::vector<uint8_t> stream(packedLength);
    ASSERT_EQ(compress2(stream.data(), &packedLength, data.data(), uLong(data.size()), 6), Z_OK);
    stream.resize(packedLength);
    const std::vector<BlockStart> starts = BlockStarts(stream);
    ASSERT_GT(starts.size(), 20u);
    // A block start whose bit is inside a byte, about half way: the range
    // boundary nearest it falls in a shared byte.
    size_t middle = starts.size() / 2;
    while (middle + 1 < starts.size() && starts[middle].bit % 8 == 0) ++middle;
    ASSERT_NE(starts[middle].bit % 8, 0u);

    struct Case {
        std::string name;
        std::vector<uint8_t> data;
        std::vector<uint8_t> stream;
        std::vector<BlockStart> starts;
        bool passes;
    };
    std::vector<Case> cases;
    cases.push_back({"the stream of the data", data, stream, starts, true});
    auto flipped = [&](size_t byte, uint8_t mask) {
        std::vector<uint8_t> s = stream;
        s[byte] ^= mask;
        return s;
    };
    cases.push_back({"a bit changed in the first range", data, flipped(stream.size() / 20, 0x04), starts, false});
    cases.push_back({"a bit changed in the middle", data, flipped(stream.size() / 2, 0x20), starts, false});
    cases.push_back({"a bit changed in the last range", data, flipped(stream.size() - 40, 0x01), starts, false});
    for (size_t n = 0; n < starts.size(); ++n) {
        const uint64_t bit = starts[n].bit;
        if (bit % 8 == 0 || n < middle) continue;
        // Below and above the boundary in the byte it shares.
        cases.push_back({"a bit changed before a block's start in its byte", data,
                         flipped(static_cast<size_t>(bit / 8), uint8_t(1u << (bit % 8 - 1))), starts, false});
        cases.push_back({"a bit changed after a block's start in its byte", data,
                         flipped(static_cast<size_t>(bit / 8), uint8_t(1u << (bit % 8))), starts, false});
        break;
    }
    // A block marked final before the stream's end, wherever it falls in
    // its range: the blocks from the middle on, one at a time, so that one
    // of them is the last of a range.
    for (size_t n = middle; n < middle + 12 && n + 1 < starts.size(); ++n) {
        const uint64_t bit = starts[n].bit;
        cases.push_back({"the block at bit " + std::to_string(bit) + " marked final", data,
                         flipped(static_cast<size_t>(bit / 8), uint8_t(1u << (bit % 8))), starts, false});
    }
    cases.push_back({"the header changed", data, flipped(1, 0x01), starts, false});
    cases.push_back({"the check value changed", data, flipped(stream.size() - 2, 0x80), starts, false});
    cases.push_back({"the check value cut off", data, std::vector<uint8_t>(stream.begin(), stream.end() - 1), starts,
                     false});
    std::vector<uint8_t> longer = stream;
    longer.push_back(0);
    cases.push_back({"a byte after the end", data, longer, starts, false});
    cases.push_back({"a byte of data fewer", std::vector<uint8_t>(data.begin(), data.end() - 1), stream, starts, false});
    std::vector<uint8_t> more = data;
    more.push_back(1);
    cases.push_back({"a byte of data more", more, stream, starts, false});
    for (const int shift : {-1, 1}) {
        // Every start from the middle on marked a bit off: the range that
        // closes there does not end where it is said to.
        std::vector<BlockStart> off = starts;
        for (size_t n = middle; n < off.size(); ++n) off[n].bit = uint64_t(int64_t(off[n].bit) + shift);
        cases.push_back({"the starts marked a bit " + std::string(shift < 0 ? "early" : "late"), data, stream, off,
                         false});
    }
    std::vector<BlockStart> wrongData = starts;
    for (size_t n = middle; n < wrongData.size(); ++n) ++wrongData[n].data;
    cases.push_back({"the starts marked at the wrong data", data, stream, wrongData, false});
    for (const Case& c : cases) {
        int16_t code = 0;
        const int passed = CheckInRanges(c.data, c.stream, c.starts, &code);
        ASSERT_NE(passed, -1) << "no thread to check on";
        EXPECT_EQ(passed, c.passes ? 1 : 0) << c.name;
        if (!c.passes) {
            EXPECT_EQ(code, DEFLATE_ERROR_CHECK) << c.name;
        }
    }
}

// Blocks coded on several threads are joined bit by bit: a string written
// apart from a byte's first bit and appended is the string written in place,
// wherever in a byte the stream stands, of whole words and odd bytes, with a
// tail of every length.
TEST(BitWriter, AStringAppendedAtAnyBitIsTheStringWrittenThere) {
    std::mt19937 random(1);
    for (int before = 0; before < 40; ++before) {
        for (size_t bytes : {0u, 1u, 7u, 8u, 9u, 23u, 64u}) {
            for (int tail = 0; tail < 8; ++tail) {
                std::vector<uint32_t> bits(static_cast<size_t>(before) + 8 * bytes + static_cast<size_t>(tail) + 5);
                for (uint32_t& bit : bits) bit = random() & 1;
                UninitializedBytes direct;
                BitWriter inPlace(&direct);
                for (uint32_t bit : bits) inPlace.Put(bit, 1);
                inPlace.AlignToByte();

                UninitializedBytes apartBytes;
                BitWriter apart(&apartBytes);
                const size_t stringEnd = bits.size() - 5;
                for (size_t n = static_cast<size_t>(before); n < stringEnd; ++n) apart.Put(bits[n], 1);
                uint32_t tailBits = 0;
                int tailCount = -1;
                apart.TakeTail(&tailBits, &tailCount);
                ASSERT_EQ(apartBytes.size(), bytes);
                ASSERT_EQ(tailCount, tail);

                UninitializedBytes joinedBytes;
                BitWriter joined(&joinedBytes);
                for (int n = 0; n < before; ++n) joined.Put(bits[static_cast<size_t>(n)], 1);
                joined.Append(apartBytes.data(), apartBytes.size(), tailBits, tailCount);
                for (size_t n = stringEnd; n < bits.size(); ++n) joined.Put(bits[n], 1);
                joined.AlignToByte();
                EXPECT_TRUE(joinedBytes == direct)
                    << before << " bits before, " << bytes << " bytes and " << tail << " bits appended";
            }
        }
    }
}

// The check passes a stream only when it inflates to exactly the data and
// ends where the data does, whichever way the two differ.
TEST(StreamCheck, PassesOnlyAStreamOfExactlyTheData) {
    std::vector<uint8_t> data(300001);
    std::mt19937 random(3);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 700 + random() % 4);
    uLongf packedLength = compressBound(uLong(data.size() - 1));
    std::vector<uint8_t> stream(packedLength);
    ASSERT_EQ(compress2(stream.data(), &packedLength, data.data(), uLong(data.size() - 1), 6), Z_OK);
    stream.resize(packedLength);

    struct Case {
        const char* name;
        size_t dataBytes;
        std::vector<uint8_t> stream;
        int16_t code;  // 0: passes
    };
    std::vector<uint8_t> flipped = stream;
    flipped[flipped.size() / 2] ^= 0x10;
    std::vector<uint8_t> longer = stream;
    longer.push_back(0);
    const std::vector<Case> cases = {
        {"the stream of the data", data.size() - 1, stream, 0},
        {"one bit changed", data.size() - 1, flipped, DEFLATE_ERROR_CHECK},
        {"the check value cut off", data.size() - 1, std::vector<uint8_t>(stream.begin(), stream.end() - 1),
         DEFLATE_ERROR_CHECK},
        {"a byte after the end", data.size() - 1, longer, DEFLATE_ERROR_CHECK},
        {"a byte of data more", data.size(), stream, DEFLATE_ERROR_CHECK},
        {"a byte of data fewer", data.size() - 2, stream, DEFLATE_ERROR_CHECK},
    };
    for (const Case& c : cases) {
        StreamCheck check;
        ASSERT_TRUE(check.Start());
        for (size_t at = 0; at < c.dataBytes; at += 1000) check.AddData(&data[at], std::min<size_t>(1000, c.dataBytes - at));
        for (size_t at = 0; at < c.stream.size(); at += 777)
            check.AddStream(&c.stream[at], std::min<size_t>(777, c.stream.size() - at));
        int16_t code = 0;
        EXPECT_EQ(check.Finish(&code), c.code == 0 ? 1 : 0) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
}
