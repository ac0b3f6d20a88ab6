// Blocks the walk has closed, coded and sent in order: on threads of their
// own where the walk has threads to keep up with, so that the calling
// thread walks while the blocks before are coded; on the calling thread
// otherwise. The coding of a block depends on that block alone: with more
// than one thread, each codes a block into bits of its own from a byte's
// first bit, and the blocks are joined in order, shifted to where the
// stream stands in its byte.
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
    // Tells `check` where each block begins (StreamCheck::MarkBlock), as it
    // is written, on whichever thread.
    void MarkBlocksFor(StreamCheck* check) { check_ = check; }
    // The address space `threads` coding threads and their blocks take.
    static size_t ThreadSpace(unsigned threads);
    // Codes the blocks on `threads` threads of their own from now on, or
    // as many of them as can be had; false (the calling thread codes them)
    // when there is no thread or no memory. `check`, where the stream goes,
    // is told of the blocks the threads hold.
    bool StartThreads(StreamCheck* check, unsigned threads);

    // The block the walk tallies into: its own, handed over when closed
    // where a thread codes the blocks.
    BlockCoder& filling() { return threads_.empty() ? filling_->coder : tally_; }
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
        // Coded apart from the stream (with more than one thread): its bits
        // from a byte's first bit, whole bytes and a tail, waiting to be
        // joined; a stored block is left to the join.
        BlockCoder::Kind kind = BlockCoder::Kind::kDynamic;
        UninitializedBytes bytes;
        BitWriter bits{&bytes};
        uint32_t tail = 0;
        int tailCount = 0;
        bool coded = false;  // guarded by mutex_
        int16_t failure = 0;
    };
    static void RunThread(void* context);
    void Run();
    // Codes and sends one block, whose bytes `stored` holds (or null); the
    // failure's code, or 0.
    int16_t Write(Block* block, const uint8_t* stored);
    // Codes a block into its own bits (more than one thread).
    void CodeApart(Block* block);
    // With the mutex held, by the one thread joining: sends the blocks
    // coded at the front of the order and gives them back.
    void JoinCoded(std::unique_lock<std::mutex>* lock);
    // Adds a coded block's bits to the stream and sends them; the
    // failure's code, or 0.
    int16_t Join(Block* block);
    // Sends the stream's whole bytes; the failure's code, or 0.
    int16_t Send();
    // With the mutex held: a free block becomes the one the walk fills.
    void TakeFreeBlock();
    // Tells the check where the block about to be written begins, in the
    // stream and in the data.
    int16_t MarkBlock(const Block& block);

    DeflateSink& sink_;
    StreamCheck* check_ = nullptr;
    size_t dataWritten_ = 0;  // the data the blocks written code
    UninitializedBytes out_;
    BitWriter bits_;
    std::unique_ptr<Block> filling_;
    BlockCoder tally_;  // where the walk tallies while threads code
    std::mutex mutex_;
    std::condition_variable closedReady_;  // a block closed, or stopping
    std::condition_variable blockFree_;    // a block given back, or a failure
    std::deque<std::unique_ptr<Block>> closed_;  // waiting for a thread, in order
    // Taken by a thread, in the order closed, until sent; reserved for
    // every block, as free_ is.
    std::vector<std::unique_ptr<Block>> order_;
    std::vector<std::unique_ptr<Block>> free_;
    size_t blocks_ = 0;  // blocks in all, the one filling among them
    bool apart_ = false;  // blocks are coded apart and joined
    size_t codersWaiting_ = 0;
    bool joining_ = false;  // a thread is sending blocks taken from order_
    bool walkerWaits_ = false;
    bool stopping_ = false;
    int16_t failure_ = 0;
    std::vector<PlatformThread*> threads_;
};
