// The proof that a stream written on several cores is right: it is
// inflated as it is written and compared, byte for byte, with the data it
// was made from, on a thread of its own where one can be started and on the
// caller's otherwise; or, where one thread would fall behind, in ranges of
// whole blocks on several (stream_ranges.cpp).
#pragma once

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "zlib_rows.h"

struct PlatformThread;

class StreamCheck {
public:
    StreamCheck() = default;
    ~StreamCheck();
    StreamCheck(const StreamCheck&) = delete;
    StreamCheck& operator=(const StreamCheck&) = delete;

    // Sets up zlib's inflate state and the thread; false when memory runs out.
    bool Start();
    // Instead of Start: the stream is checked in ranges of blocks, each
    // inflated on one of `helpers` threads from the bit where it begins,
    // with the 32 KiB of data before it as the window; true when at least
    // one helper started. The stream's writer marks where its blocks begin
    // (MarkBlock).
    // `totalData` is the data's length, where known (0 where not): ranges
    // are made smaller towards its end.
    bool StartRanges(unsigned helpers, size_t totalData);
    // Holds less data waiting than the 8 MB that sets the pace, where the
    // address space left now would not hold that much: called once the
    // other threads have their memory.
    void BoundWaitingData();
    // The data, in order, each byte before any of the stream that codes it.
    void AddData(const uint8_t* data, size_t length);
    // The zlib stream, in order.
    void AddStream(const uint8_t* data, size_t length);
    // Another thread will add stream for a block it holds (`more`), or has
    // added it (or never will): data that finds no memory waits for such
    // stream too, which frees the data it codes once inflated.
    void ExpectStream(bool more);
    // The stream's writer is about to write a block that codes the data
    // from `dataPosition` on: the stream has `unsentCount` bits more than
    // it added so far, `unsent` (least significant first), and the block
    // begins after them. Only where the stream is checked in ranges.
    void MarkBlock(uint64_t unsent, int unsentCount, size_t dataPosition);
    // True once a difference, or a lack of memory to look for one, is known.
    bool Failed() const { return failure_.load(std::memory_order_relaxed) != 0; }
    // Waits for the check to end. 1 when the stream inflated to exactly the
    // data and ended there; 0 with DEFLATE_ERROR_CHECK for any difference,
    // DEFLATE_ERROR_MEMORY when there was no memory to check it.
    int Finish(int16_t* code);

private:
    struct Chunk {
        std::unique_ptr<uint8_t[]> bytes;
        size_t begin = 0;
        size_t end = 0;
    };
    static void RunThread(void* context);
    void Run();
    void StopThread();
    void Inflate(const uint8_t* stream, size_t length);
    void Compare(const uint8_t* inflated, size_t length);
    size_t Append(std::deque<Chunk>* fifo, const uint8_t* data, size_t length);
    void AppendOrWait(std::deque<Chunk>* fifo, const uint8_t* data, size_t length, std::unique_lock<std::mutex>* lock);
    // The thread has stream to inflate, or another thread will add some:
    // data waiting may still be taken.
    bool StreamToCome() const;
    void Recycle(Chunk* chunk);
    void Fail(int16_t code);

    // A range of whole blocks, inflated on its own.
    struct Range {
        size_t index = 0;
        uint64_t bitBegin = 0;  // where its first block begins
        uint64_t bitEnd = 0;    // where the next range begins; the stream's end for the last
        size_t dataBegin = 0;
        size_t dataEnd = 0;
        bool last = false;
        std::vector<uint8_t> stream;  // from the byte bitBegin is in
        std::unique_ptr<uint8_t[]> data;  // the window before dataBegin, then the range's data
        size_t window = 0;                // bytes of the window
    };
    // What inflating a range found: the checksum of its data, and after
    // the last block the stream's four bytes.
    struct RangeResult {
        uint32_t adler = 1;
        size_t length = 0;
        uint8_t trailer[4] = {};
    };
    struct Helper {
        StreamCheck* check;
        z_stream inflater{};
        std::unique_ptr<uint8_t[]> memory;
        ZlibArena arena;
        std::unique_ptr<uint8_t[]> inflated;
        PlatformThread* thread = nullptr;
    };
    static void RunHelper(void* context);
    void Help(Helper* helper);
    // With the mutex held: ends the range being collected at `bitEnd` and
    // `dataEnd`, with `tail` the bytes from the stream added so far up to
    // the byte bitEnd is in, and hands it to a helper.
    void CloseRange(uint64_t bitEnd, size_t dataEnd, const uint8_t* tail, size_t tailLength, bool last);
    // 1 when the range inflated to exactly its data and ended where it
    // should; its result in *result.
    bool InflateRange(Helper* helper, const Range& range, RangeResult* result);
    void StopHelpers();
    // With the mutex held: forgets the data before `position`.
    void DropDataBefore(size_t position);
    void CopyData(size_t from, size_t to, uint8_t* out) const;
    static size_t RangeBytes(const Range& range);
    int FinishRanges();

    std::mutex mutex_;
    std::condition_variable streamReady_;
    // The thread took some of the data or stream, or failed: waited for by
    // the threads adding either.
    std::condition_variable dataTaken_;
    std::deque<Chunk> data_;    // data not yet matched by the inflated stream
    std::deque<Chunk> stream_;  // stream not yet inflated (only with a thread)
    std::vector<Chunk> spare_;
    bool finishing_ = false;
    bool inflating_ = false;  // the thread holds stream it took from stream_
    std::atomic<size_t> streamExpected_{0};  // blocks another thread will add stream for
    // The data that may wait while the thread has stream, in chunks; fewer
    // once BoundWaitingData finds the address space short.
    size_t mostDataChunks_ = 128;
    std::atomic<int16_t> failure_{0};

    z_stream inflater_{};
    bool inflaterReady_ = false;
    bool ended_ = false;  // the stream's end and check value were read
    std::unique_ptr<uint8_t[]> inflated_;
    std::unique_ptr<uint8_t[]> inflaterMemory_;  // where inflate's buffers are
    ZlibArena inflaterArena_;
    PlatformThread* thread_ = nullptr;

    // Checked in ranges (StartRanges), with the mutex held.
    bool ranges_ = false;
    std::vector<std::unique_ptr<Helper>> helpers_;
    Range collecting_;  // the range whose stream is being added
    std::deque<std::unique_ptr<Range>> waitingRanges_;
    size_t rangesOut_ = 0;   // waiting or being inflated
    size_t rangeBytes_ = 0;  // the memory they hold
    std::vector<RangeResult> results_;
    size_t rangesFinished_ = 0;
    uint64_t streamAdded_ = 0;
    uint64_t collectFrom_ = 0;  // the first byte of the stream collecting_ holds
    uint8_t header_[2] = {};
    size_t dataBase_ = 0;  // the position of the first byte data_ holds
    size_t dataAdded_ = 0;
    size_t totalData_ = 0;
};
