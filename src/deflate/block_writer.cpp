#include "block_writer.h"

#include <new>
#include <utility>

#include "platform.h"
#include "zlib_settings.h"

namespace {

// Blocks the walk may close ahead of the threads coding them, for each
// thread, beside the one it fills and one more.
constexpr size_t kBlocksPerThread = 2;

// The most a block's bits take (six bytes a symbol, see
// BlockCoder::CompressBlock, and its trees), and the most of the stream a
// block that may be sent stored covers, all of it in zlib's window. Each
// block's buffers are reserved with it, so that a thread coding it later
// asks for no memory that the parsing threads may have taken since.
constexpr size_t kCodedBytes = 2 * BlockCoder::kSymbolCapacity + 1024;
constexpr size_t kStoredBytes = 2 * kWindowSize;

size_t BlocksFor(unsigned threads) { return 2 + kBlocksPerThread * threads; }

}  // namespace

void BlockWriter::Stop() {
    if (threads_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    closedReady_.notify_all();
    for (PlatformThread* thread : threads_) JoinThread(thread);
    threads_.clear();
    failure_ = DEFLATE_ERROR_SINK;  // whatever was still closed is not sent
}

bool BlockWriter::Prepare() {
    try {
        filling_.reset(new Block);
        filling_->stored.reserve(kStoredBytes);
        out_.reserve(kCodedBytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

size_t BlockWriter::ThreadSpace(unsigned threads) {
    const size_t blockSpace = sizeof(Block) + BlockCoder::kSymbolCapacity + kCodedBytes + kStoredBytes;
    return threads * kThreadStackBytes + BlocksFor(threads) * blockSpace;
}

bool BlockWriter::StartThreads(StreamCheck* check, unsigned threads) {
    check_ = check;
    blocks_ = BlocksFor(threads);
    apart_ = threads > 1;
    try {
        threads_.reserve(threads);
        order_.reserve(blocks_);
        free_.reserve(blocks_);
        while (free_.size() + 1 < blocks_) {
            free_.emplace_back(new Block);
            free_.back()->stored.reserve(kStoredBytes);
        }
        if (apart_) {
            filling_->bytes.reserve(kCodedBytes);
            for (std::unique_ptr<Block>& block : free_) block->bytes.reserve(kCodedBytes);
        }
    } catch (const std::bad_alloc&) {
        free_.clear();
        return false;
    }
    for (unsigned n = 0; n < threads; ++n) {
        PlatformThread* thread = ::StartThread(RunThread, this);
        if (thread == nullptr) break;
        threads_.push_back(thread);  // reserved: cannot throw
    }
    if (threads_.empty()) free_.clear();
    if (threads_.size() > 1) tally_.CountWhenCoded();
    return !threads_.empty();
}

int BlockWriter::Close(const uint8_t* stored, size_t storedLength, bool last, uint32_t adler, int16_t* code) {
    Block& block = *filling_;
    block.storedLength = storedLength;
    block.mayBeStored = stored != nullptr;
    block.last = last;
    block.adler = adler;
    if (threads_.empty()) {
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
    // The check learns of the block before any thread can take it, and
    // outside the lock the coding threads wait for.
    check_->ExpectStream(true);
    std::unique_lock<std::mutex> lock(mutex_);
    int16_t failure = failure_;
    try {
        if (failure == 0) closed_.push_back(std::move(filling_));
    } catch (const std::bad_alloc&) {
        failure = DEFLATE_ERROR_MEMORY;
    }
    if (failure != 0) {
        // Not handed over: no thread will add its stream.
        lock.unlock();
        check_->ExpectStream(false);
        *code = failure;
        return 0;
    }
    // Each side is woken only when it waits: a wake-up costs the walk more
    // than most blocks take to hand over. A coding thread is woken once
    // the lock is let go, so that it does not wake only to wait for it.
    bool wake = codersWaiting_ > 0;
    if (!last) {
        if (free_.empty() || failure_ != 0) {
            if (wake) closedReady_.notify_one();  // the wait lets go of the lock
            wake = false;
            walkerWaits_ = true;
            blockFree_.wait(lock, [this] { return !free_.empty() || failure_ != 0; });
            walkerWaits_ = false;
            if (failure_ != 0) {
                *code = failure_;
                return 0;
            }
        }
        TakeFreeBlock();
    }
    lock.unlock();
    if (wake) closedReady_.notify_one();
    return 1;
}

void BlockWriter::TakeFreeBlock() {
    filling_ = std::move(free_.back());
    free_.pop_back();
}

int BlockWriter::Finish(int16_t* code) {
    if (!threads_.empty()) {
        std::unique_lock<std::mutex> lock(mutex_);
        walkerWaits_ = true;
        blockFree_.wait(lock, [this] { return (closed_.empty() && order_.empty() && !joining_) || failure_ != 0; });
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
        ++codersWaiting_;
        closedReady_.wait(lock, [this] { return stopping_ || !closed_.empty(); });
        --codersWaiting_;
        if (stopping_) return;
        order_.push_back(std::move(closed_.front()));  // reserved for every block
        closed_.pop_front();
        Block* block = order_.back().get();
        // After a failure the blocks are only given back, so that the walk
        // never waits for one.
        const bool failed = failure_ != 0;
        lock.unlock();
        if (!failed) {
            if (apart_)
                CodeApart(block);
            else
                block->failure = Write(block, block->mayBeStored ? block->stored.data() : nullptr);
        }
        lock.lock();
        block->coded = true;
        if (!joining_) JoinCoded(&lock);
    }
}

void BlockWriter::CodeApart(Block* block) {
    try {
        block->bytes.clear();
        block->kind = block->coder.Choose(block->mayBeStored, block->storedLength);
        block->coder.Code(block->kind, block->last, &block->bits);
        block->bits.TakeTail(&block->tail, &block->tailCount);
    } catch (const std::bad_alloc&) {
        block->failure = DEFLATE_ERROR_MEMORY;
    }
}

void BlockWriter::JoinCoded(std::unique_lock<std::mutex>* lock) {
    joining_ = true;
    while (!order_.empty() && order_.front()->coded) {
        std::unique_ptr<Block> block = std::move(order_.front());
        order_.erase(order_.begin());
        const bool send = failure_ == 0 && !stopping_ && block->failure == 0;
        lock->unlock();
        int16_t failure = block->failure;
        if (send && apart_) failure = Join(block.get());
        check_->ExpectStream(false);
        lock->lock();
        if (failure != 0 && failure_ == 0) failure_ = failure;
        block->coded = false;
        block->failure = 0;
        free_.push_back(std::move(block));  // reserved for every block
    }
    joining_ = false;
    // A walk that waits for a block is woken once half of them are free
    // again, or once nothing more waits to be coded: a wake-up for each
    // block cost the calling thread about 6% of its time.
    if (walkerWaits_ && (free_.size() >= blocks_ / 2 || closed_.empty() || failure_ != 0)) blockFree_.notify_all();
}

int16_t BlockWriter::MarkBlock(const Block& block) {
    const int16_t failure = Send();
    if (failure != 0 || check_ == nullptr) return failure;
    uint64_t unsent = 0;
    const int count = bits_.Unsent(&unsent);
    check_->MarkBlock(unsent, count, dataWritten_);
    dataWritten_ += block.storedLength;
    return 0;
}

int16_t BlockWriter::Join(Block* block) {
    if (const int16_t failure = MarkBlock(*block)) return failure;
    try {
        if (block->kind == BlockCoder::Kind::kStored)
            BlockCoder::PutStored(block->stored.data(), block->storedLength, block->last, &bits_);
        else
            bits_.Append(block->bytes.data(), block->bytes.size(), block->tail, block->tailCount);
        if (block->last) {
            bits_.AlignToByte();
            for (int shift = 24; shift >= 0; shift -= 8) bits_.bytes().push_back(static_cast<uint8_t>(block->adler >> shift));
        }
    } catch (const std::bad_alloc&) {
        return DEFLATE_ERROR_MEMORY;
    }
    return Send();
}

int16_t BlockWriter::Write(Block* block, const uint8_t* stored) {
    if (const int16_t failure = MarkBlock(*block)) return failure;
    try {
        block->coder.Flush(stored, block->storedLength, block->last, &bits_);
        UninitializedBytes& bytes = bits_.bytes();  // whole words still waiting join the output
        if (block->last)
            for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(block->adler >> shift));
    } catch (const std::bad_alloc&) {
        return DEFLATE_ERROR_MEMORY;
    }
    return Send();
}

int16_t BlockWriter::Send() {
    UninitializedBytes& bytes = bits_.bytes();
    if (!bytes.empty() && !sink_.Write(bytes.data(), bytes.size())) return DEFLATE_ERROR_SINK;
    bytes.clear();
    return 0;
}
