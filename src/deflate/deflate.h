// A zlib stream that is byte for byte what zlib 1.2.13 writes at level 6
// (window 15, memory level 8) when it is given the data one row at a time
// with Z_NO_FLUSH and then Z_FINISH, as libpng gives it a picture's rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

// The zlib releases that write this very stream at every setting libpng
// uses: 1.2.11, 1.2.12, 1.2.13, 1.3 and 1.3.1, named exactly (a build with a
// suffix, such as zlib-ng's "1.3.1.zlib-ng", writes other bytes).
inline bool ZlibReleaseWritesTheseBytes(const char* version) {
    for (const char* release : {"1.2.11", "1.2.12", "1.2.13", "1.3", "1.3.1"})
        if (std::strcmp(release, version) == 0) return true;
    return false;
}

enum DeflateStrategy : int16_t {
    DEFLATE_DEFAULT = 0,   // zlib's Z_DEFAULT_STRATEGY: unfiltered rows
    DEFLATE_FILTERED = 1,  // zlib's Z_FILTERED: filtered rows; matches of 5 or less dropped
};

// ---- The stream compressed on several cores.

// The caller's rows, asked for in order on the calling thread.
class DeflateRows {
public:
    DeflateRows(size_t rowLength, size_t rows) : rowLength(rowLength), rows(rows) {}
    virtual ~DeflateRows() = default;
    // Writes the next row of rowLength bytes to `row`; false when there is
    // none to be had, which ends the compression with DEFLATE_ERROR_ROWS.
    virtual bool Produce(uint8_t* row) = 0;

    const size_t rowLength;
    const size_t rows;
};

// Where the stream goes, on the calling thread.
class DeflateSink {
public:
    virtual ~DeflateSink() = default;
    // False to stop: the compression ends with DEFLATE_ERROR_SINK.
    virtual bool Write(const uint8_t* data, size_t length) = 0;
};

// Rows that are all in memory already, one after another.
class DeflateRowsInMemory : public DeflateRows {
public:
    DeflateRowsInMemory(const uint8_t* data, size_t rowLength, size_t rows)
        : DeflateRows(rowLength, rows), data_(data) {}
    bool Produce(uint8_t* row) override {
        if (next_ == rows) return false;
        std::memcpy(row, data_ + next_++ * rowLength, rowLength);
        return true;
    }

private:
    const uint8_t* data_;
    size_t next_ = 0;
};

// The stream kept in memory; refused when memory runs out.
class DeflateToVector : public DeflateSink {
public:
    explicit DeflateToVector(std::vector<uint8_t>* stream) : stream_(stream) {}
    bool Write(const uint8_t* data, size_t length) override {
        try {
            stream_->insert(stream_->end(), data, data + length);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

private:
    std::vector<uint8_t>* stream_;
};

constexpr size_t kDeflateSegmentBytes = 64 * 1024;

// What a parse of the stream's first 16 KiB says of it, for the caller's
// choice of threads: the compressor measures, the caller decides.
struct DeflateSample {
    double zlibNanosecondsPerByte = 0;  // zlib's time at level 6, estimated
    double symbolsPerByte = 0;          // literals and matches zlib sends a byte
    double stringsSparedPerByte = 0;    // strings zlib's searches compare that searches by four bytes do not
    bool byQuads = false;               // the threads search by four bytes
    double parseNanosecondsPerByte = 0; // the threads' parse, estimated: zlib's time, or less by four bytes
    size_t streamBytes = 0;             // the whole stream's
    DeflateStrategy strategy = DEFLATE_DEFAULT;
};

enum class DeflateSearch {
    kChosen,
    // Every string of zlib's chains compared, as zlib does.
    kEveryString,
    // Past the first match, only strings sharing its first four bytes:
    // cheaper where most strings of a chain share three bytes and not four
    // (photographs), dearer where the parse mostly enters strings in the
    // chains (long matches).
    kSameFourBytes,
};

// The threads beside the parsing ones (the calling thread's walk aside):
// the coding, the check and the rows, and a second coding thread. Where the
// processors hold the threads the stream is worth and this many more, two
// threads code the blocks, and two check them where one would fall behind.
constexpr unsigned kDeflateHelpingThreads = 4;

struct DeflateSettings {
    unsigned threads = 1;                        // the calling thread and threads - 1 more
    size_t segmentBytes = kDeflateSegmentBytes;  // stream bytes parsed as one piece of work
    // Where present, the stream's first 16 KiB are parsed on the calling
    // thread before any other starts, and this says how many of `threads`
    // the stream is worth: 0, zlib alone writes it on the calling thread.
    unsigned (*threadsFor)(const DeflateSample& sample, unsigned threads) = nullptr;
    // Asked once the stream is found worth the threads, by the first thread
    // to start (while the calling thread starts the others), or by the
    // calling thread where none starts, and answered before any of the
    // stream is written; false: zlib alone writes it. Its answers must be
    // safe to ask for from two threads at once. May be absent.
    bool (*threadsAllowed)() = nullptr;
    // The memory the process may still fill before it is killed (a control
    // group's limit), asked only when threads are about to start: no more
    // start than fit in it. Absent, or SIZE_MAX: no such limit.
    size_t (*memoryLeft)() = nullptr;
    // How the threads search for matches: both find zlib's, at different
    // costs; by default the stream's first 16 KiB say which is cheaper
    // (parsed for it even where the threads were asked for). Tests choose.
    DeflateSearch search = DeflateSearch::kChosen;
};

constexpr int16_t DEFLATE_ERROR_MEMORY = 1;  // out of memory, or no room for the sizes
constexpr int16_t DEFLATE_ERROR_SINK = 2;    // the sink refused the stream
constexpr int16_t DEFLATE_ERROR_CHECK = 3;   // the stream did not inflate to the rows
constexpr int16_t DEFLATE_ERROR_ROWS = 4;    // the rows' producer had no row to give
constexpr int16_t DEFLATE_ERROR_SIZE = 5;    // no rows, or more bytes than a size holds

// Writes that stream for the rows, while holding only a few segments of
// them at a time. Every byte the sink gets is
// also inflated and compared with the rows, or comes from zlib itself (see
// threadsFor); 1 is returned only when the whole stream inflated
// to exactly the rows. Otherwise 0 with the reason in
// *errorCode; the sink may then have received part of the stream, or all of
// a stream that is wrong, and the caller must not keep it.
[[nodiscard]] int DeflateRowsInParallel(DeflateRows& rows, DeflateStrategy strategy,
                                        const DeflateSettings& settings, DeflateSink& sink,
                                        int16_t* errorCode);

// The same rows through the running zlib at libpng's settings, one deflate()
// call a row and then Z_FINISH, as libpng compresses a picture: the first
// `readyRows` rows from `ready`, the rest from `rows.Produce`. The stream is
// zlib's own, whatever zlib it is. 1, or 0 with the reason in *errorCode.
[[nodiscard]] int DeflateRowsWithZlib(const uint8_t* ready, size_t readyRows, DeflateRows& rows,
                                      DeflateStrategy strategy, DeflateSink& sink, int16_t* errorCode);
