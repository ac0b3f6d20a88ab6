// Blocks the walk has closed, coded and sent in order: on a thread of their
// own where the walk has threads to keep up with, so that the calling
// thread walks while the blocks before are coded; on the calling thread
// otherwise. The coding of a block depends on that block alone; one thread
// codes them all, in order, into one bit stream, so no join is needed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "block_coder.h"
#include "deflate.h"
#include "stream_check.h"

struct PlatformThread;

class BlockWriter {
public:
    explicit BlockWriter(DeflateSink& sink) : sink_(sink), bits_(&out_) {}
    ~BlockWriter() { Stop(); }
    // Stops the thread, once the block it codes is sent, and waits for it;
    // nothing more is sent.
    void Stop();
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // The block for the first symbols; false when there is no memory.
    bool Prepare();
    // The address space the thread and its blocks take.
    static size_t ThreadSpace();
    // Codes the blocks on a thread of their own from now on; false (the
    // calling thread codes them) when there is no thread or no memory.
    // `check`, where the stream goes, is told of the blocks the thread holds.
    bool StartThread(StreamCheck* check);

    // The block the walk tallies into: its own, handed over when closed
    // where a thread codes the blocks.
    BlockCoder& filling() { return thread_ != nullptr ? tally_ : filling_->coder; }
    // Closes the filling block: `stored` holds its bytes, or is null when
    // they have left the window; after the last block the stream ends with
    // `adler`. 0 with the reason (DEFLATE_ERROR_SINK or _MEMORY) when this
    // or an earlier block could not be written.
    int Close(const uint8_t* stored, size_t storedLength, bool last, uint32_t adler, int16_t* code);
    // Waits until every block closed is sent; 1, or 0 with the reason.
    int Finish(int16_t* code);

private:
    struct Block {
        BlockCoder coder;
        std::vector<uint8_t> stored;  // its bytes, where it may be sent stored
        size_t storedLength = 0;
        bool mayBeStored = false;
        bool last = false;
        uint32_t adler = 0;
    };
    static void RunThread(void* context);
    void Run();
    // Codes and sends one block, whose bytes `stored` holds (or null); the
    // failure's code, or 0.
    int16_t Write(Block* block, const uint8_t* stored);

    DeflateSink& sink_;
    StreamCheck* check_ = nullptr;
    UninitializedBytes out_;
    BitWriter bits_;
    std::unique_ptr<Block> filling_;
    BlockCoder tally_;  // where the walk tallies while a thread codes
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Block>> closed_;  // waiting for the thread, in order
    std::vector<std::unique_ptr<Block>> free_;
    bool writing_ = false;  // the thread holds a block
    bool writerWaits_ = false;
    bool walkerWaits_ = false;
    bool stopping_ = false;
    int16_t failure_ = 0;
    PlatformThread* thread_ = nullptr;
};
