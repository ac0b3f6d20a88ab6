// The proof that a stream written on several cores is right: it is
// inflated as it is written and compared, byte for byte, with the data it
// was made from, on a thread of its own where one can be started and on the
// caller's otherwise.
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

    std::mutex mutex_;
    std::condition_variable streamReady_;
    std::condition_variable dataTaken_;  // the thread took some of the data, or failed
    std::deque<Chunk> data_;    // data not yet matched by the inflated stream
    std::deque<Chunk> stream_;  // stream not yet inflated (only with a thread)
    std::vector<Chunk> spare_;
    bool finishing_ = false;
    bool inflating_ = false;  // the thread holds stream it took from stream_
    size_t streamExpected_ = 0;  // blocks another thread will add stream for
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
};
