#include "rows_ahead.h"

#include <cstring>
#include <new>
#include <utility>

#include "platform.h"
#include "stream_check.h"

namespace {

// About this much of the rows a batch, whole rows: as many as fit, or one
// row longer than that, so never less than half of it.
constexpr size_t kBatchBytes = 256 * 1024;
static_assert(RowsAhead::kLeastBatchBytes == kBatchBytes / 2, "whole rows fill more than half a batch");

}  // namespace

RowsAhead::~RowsAhead() {
    if (thread_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    JoinThread(thread_);
}

size_t RowsAhead::BatchBytes(size_t rowLength) {
    return (kBatchBytes / rowLength > 0 ? kBatchBytes / rowLength : 1) * rowLength;
}

size_t RowsAhead::BatchesFor(size_t rowLength, size_t heldBytes) {
    // Held bytes straddle one batch more than they fill.
    return heldBytes / BatchBytes(rowLength) + 2 + 2;
}

bool RowsAhead::Start(size_t heldBytes) {
    batchRows_ = BatchBytes(rows_.rowLength) / rows_.rowLength;
    const size_t batches = BatchesFor(rows_.rowLength, heldBytes);
    try {
        // Reserved, so that handing batches back and forth cannot fail.
        full_.reserve(batches);
        free_.reserve(batches);
    } catch (const std::bad_alloc&) {
        return false;
    }
    batches_.reset(new (std::nothrow) Batch[batches]);
    if (batches_ == nullptr) return false;
    for (size_t n = 0; n < batches; ++n) {
        Batch& batch = batches_[n];
        batch.bytes.reset(new (std::nothrow) uint8_t[batchRows_ * rows_.rowLength]);
        if (batch.bytes == nullptr) return false;
        free_.push_back(&batch);
    }
    thread_ = StartThread(RunThread, this);
    return thread_ != nullptr;
}

void RowsAhead::RunThread(void* context) { static_cast<RowsAhead*>(context)->Run(); }

void RowsAhead::Run() {
    for (;;) {
        Batch* batch = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !free_.empty(); });
            if (stopping_) return;
            batch = free_.back();
            free_.pop_back();
        }
        // Only this thread asks the caller's rows for more while it runs.
        size_t made = 0;
        while (made < batchRows_ && next_ < rows_.rows && rows_.Produce(batch->bytes.get() + made * rows_.rowLength)) {
            ++made;
            ++next_;
        }
        batch->length = made * rows_.rowLength;
        const bool last = next_ == rows_.rows || made < batchRows_;
        const uint32_t adler = static_cast<uint32_t>(adler32_z(adler_, batch->bytes.get(), batch->length));
        check_->AddData(batch->bytes.get(), batch->length);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            adler_ = adler;
            full_.push_back(batch);  // reserved for every batch
            if (last) ended_ = true;
        }
        changed_.notify_all();
        if (last) return;
    }
}

RowsAhead::Batch* RowsAhead::Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !full_.empty() || ended_; });
    if (full_.empty()) return nullptr;
    Batch* batch = full_.front();
    full_.erase(full_.begin());
    if (batch->length == 0) return nullptr;
    batch->users.store(1, std::memory_order_relaxed);
    return batch;
}

void RowsAhead::Release(Batch* batch) {
    // What each user read of it comes before the thread writes it again.
    if (batch->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(batch);  // reserved for every batch
    }
    changed_.notify_all();
}

uint32_t RowsAhead::adler() {
    std::lock_guard<std::mutex> lock(mutex_);
    return adler_;
}
