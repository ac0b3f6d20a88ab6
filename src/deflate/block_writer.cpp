#include "block_writer.h"

#include <new>
#include <utility>

#include "platform.h"

namespace {

// Blocks the walk may close ahead of the thread coding them.
constexpr size_t kBlocks = 4;

// A block and room for its bytes.
constexpr size_t kBlockSpace = 160 * 1024;

}  // namespace

void BlockWriter::Stop() {
    if (thread_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    JoinThread(thread_);
    thread_ = nullptr;
    failure_ = DEFLATE_ERROR_SINK;  // whatever was still closed is not sent
}

bool BlockWriter::Prepare() {
    try {
        filling_.reset(new Block);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

size_t BlockWriter::ThreadSpace() { return kThreadStackBytes + kBlocks * kBlockSpace; }

bool BlockWriter::StartThread(StreamCheck* check) {
    check_ = check;
    try {
        free_.reserve(kBlocks);
        while (free_.size() + 1 < kBlocks) free_.emplace_back(new Block);
    } catch (const std::bad_alloc&) {
        free_.clear();
        return false;
    }
    thread_ = ::StartThread(RunThread, this);
    if (thread_ == nullptr) free_.clear();
    return thread_ != nullptr;
}

int BlockWriter::Close(const uint8_t* stored, size_t storedLength, bool last, uint32_t adler, int16_t* code) {
    Block& block = *filling_;
    block.storedLength = storedLength;
    block.mayBeStored = stored != nullptr;
    block.last = last;
    block.adler = adler;
    if (thread_ == nullptr) {
        // Coded at once, from the window itself.
        const int16_t failure = Write(&block, stored);
        if (failure != 0) {
            *code = failure;
            return 0;
        }
        return 1;
    }
    block.coder.TakeSymbols(&tally_);
    try {
        // The window moves on while the block waits: a copy of its bytes.
        if (stored != nullptr) block.stored.assign(stored, stored + storedLength);
    } catch (const std::bad_alloc&) {
        *code = DEFLATE_ERROR_MEMORY;
        return 0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (failure_ != 0) {
        *code = failure_;
        return 0;
    }
    try {
        closed_.push_back(std::move(filling_));
    } catch (const std::bad_alloc&) {
        *code = DEFLATE_ERROR_MEMORY;
        return 0;
    }
    check_->ExpectStream(true);
    // Each side is woken only when it waits: a wake-up costs the walk more
    // than most blocks take to hand over.
    if (writerWaits_) changed_.notify_all();
    if (last) return 1;
    walkerWaits_ = true;
    changed_.wait(lock, [this] { return !free_.empty() || failure_ != 0; });
    walkerWaits_ = false;
    if (failure_ != 0) {
        *code = failure_;
        return 0;
    }
    filling_ = std::move(free_.back());
    free_.pop_back();
    return 1;
}

int BlockWriter::Finish(int16_t* code) {
    if (thread_ != nullptr) {
        std::unique_lock<std::mutex> lock(mutex_);
        walkerWaits_ = true;
        changed_.wait(lock, [this] { return (closed_.empty() && !writing_) || failure_ != 0; });
        walkerWaits_ = false;
        if (failure_ != 0) {
            *code = failure_;
            return 0;
        }
    }
    return 1;
}

void BlockWriter::RunThread(void* context) { static_cast<BlockWriter*>(context)->Run(); }

void BlockWriter::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        writerWaits_ = true;
        changed_.wait(lock, [this] { return stopping_ || !closed_.empty(); });
        writerWaits_ = false;
        if (stopping_) return;
        std::unique_ptr<Block> block = std::move(closed_.front());
        closed_.pop_front();
        writing_ = true;
        const bool failed = failure_ != 0;
        lock.unlock();
        // After a failure the blocks are only given back, so that the walk
        // never waits for one.
        const int16_t failure = failed ? 0 : Write(block.get(), block->mayBeStored ? block->stored.data() : nullptr);
        check_->ExpectStream(false);
        lock.lock();
        writing_ = false;
        if (failure != 0 && failure_ == 0) failure_ = failure;
        free_.push_back(std::move(block));  // reserved for every block
        // A walk that waits for a block is woken once half of them are free
        // again, or once nothing more waits to be coded: a wake-up for each
        // block cost the calling thread about 6% of its time.
        if (walkerWaits_ && (free_.size() >= kBlocks / 2 || closed_.empty() || failure_ != 0)) changed_.notify_all();
    }
}

int16_t BlockWriter::Write(Block* block, const uint8_t* stored) {
    try {
        block->coder.Flush(stored, block->storedLength, block->last, &bits_);
        UninitializedBytes& bytes = bits_.bytes();  // whole words still waiting join the output
        if (block->last)
            for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(block->adler >> shift));
    } catch (const std::bad_alloc&) {
        return DEFLATE_ERROR_MEMORY;
    }
    if (!out_.empty() && !sink_.Write(out_.data(), out_.size())) return DEFLATE_ERROR_SINK;
    out_.clear();
    return 0;
}
