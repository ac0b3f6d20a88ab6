#include "stream_check.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "deflate.h"
#include "platform.h"
#include "zlib_rows.h"

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kInflatedBytes = 64 * 1024;
// Data waiting for the stream that codes it, in chunks, beyond which the
// writer waits while the check's thread inflates. Data of a highly
// compressible picture is made far faster than its stream is inflated, and
// would otherwise pile up without end. The writer never waits for stream
// that is not there yet (a block can code 4.2 MB of data), so the bound
// only sets the pace; at 8 MB it holds a whole block, and a picture of one
// colour converts as fast as without a bound. Where the address space left
// would not hold that much, less: down to 8 chunks.
constexpr size_t kMostDataChunks = 128;
constexpr size_t kFewestDataChunks = 8;
// What the rest of the run may still need beside the data waiting.
constexpr size_t kBesideTheData = 2 * 1024 * 1024;

// inflate's state and its 32 KiB window, which zlib allocates on the first
// call that needs it: taken when the check starts, so that a check running
// short of memory halfway cannot fail a stream.
constexpr size_t kInflaterBytes = 48 * 1024;

}  // namespace

StreamCheck::~StreamCheck() {
    StopThread();
    StopHelpers();
    if (inflaterReady_) inflateEnd(&inflater_);
}

// Lets the thread inflate what it was given, then ends it.
void StreamCheck::StopThread() {
    if (thread_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    streamReady_.notify_one();
    JoinThread(thread_);
    thread_ = nullptr;
}

bool StreamCheck::Start() {
    inflated_.reset(new (std::nothrow) uint8_t[kInflatedBytes]);
    inflaterMemory_.reset(new (std::nothrow) uint8_t[kInflaterBytes]);
    if (inflated_ == nullptr || inflaterMemory_ == nullptr) return false;
    inflaterArena_.regions[0] = {inflaterMemory_.get(), kInflaterBytes, 0};
    PlaceZlibStreamIn(&inflater_, &inflaterArena_);
    if (inflateInit(&inflater_) != Z_OK) return false;
    inflaterReady_ = true;
    // Without a thread of its own the check runs as the stream is written.
    thread_ = StartThread(RunThread, this);
    return true;
}

void StreamCheck::BoundWaitingData() {
    std::lock_guard<std::mutex> lock(mutex_);
    mostDataChunks_ = kMostDataChunks;
    while (mostDataChunks_ > kFewestDataChunks && !AddressSpaceLeftFor(mostDataChunks_ * kChunkBytes + kBesideTheData))
        mostDataChunks_ /= 2;
}

void StreamCheck::AddData(const uint8_t* data, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting is only worth it while the thread has stream to inflate, or
    // stream is still to come from a thread that holds it: the stream not
    // yet written may need this data made first.
    dataTaken_.wait(lock, [this] {
        return Failed() || data_.size() + rangeBytes_ / kChunkBytes < mostDataChunks_ || !StreamToCome();
    });
    AppendOrWait(&data_, data, length, &lock);
    dataAdded_ += length;
}

void StreamCheck::AddStream(const uint8_t* data, size_t length) {
    if (ranges_) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (; length > 0 && streamAdded_ < sizeof header_; --length) header_[streamAdded_++] = *data++;
        const size_t skip = collectFrom_ > streamAdded_ ? static_cast<size_t>(collectFrom_ - streamAdded_) : 0;
        try {
            if (length > skip) collecting_.stream.insert(collecting_.stream.end(), data + skip, data + length);
        } catch (const std::bad_alloc&) {
            Fail(DEFLATE_ERROR_MEMORY);
        }
        streamAdded_ += length;
        return;
    }
    if (thread_ == nullptr) {
        if (!Failed()) Inflate(data, length);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        AppendOrWait(&stream_, data, length, &lock);
    }
    streamReady_.notify_one();
}

bool StreamCheck::StreamToCome() const {
    return !stream_.empty() || inflating_ || streamExpected_.load(std::memory_order_relaxed) > 0 || rangesOut_ > 0;
}

void StreamCheck::ExpectStream(bool more) {
    // More stream to come only makes a waiting thread's case better: it
    // needs no lock (the walk says so for every block) and wakes no one.
    if (more) {
        streamExpected_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streamExpected_.fetch_sub(1, std::memory_order_relaxed);
    }
    dataTaken_.notify_all();
}

void StreamCheck::AppendOrWait(std::deque<Chunk>* fifo, const uint8_t* data, size_t length,
                               std::unique_lock<std::mutex>* lock) {
    while (!Failed()) {
        const size_t appended = Append(fifo, data, length);
        data += appended;
        length -= appended;
        if (length == 0) return;
        // No memory for another chunk: the bytes wait for the thread to
        // free one, where it has stream to inflate or stream is still to
        // come from a thread that holds it, so that a memory limit slows
        // the check down instead of failing it.
        if (!StreamToCome()) {
            Fail(DEFLATE_ERROR_MEMORY);
            return;
        }
        streamReady_.notify_one();
        const size_t finished = rangesFinished_;  // a range inflated frees its memory
        dataTaken_.wait(*lock, [this, finished] {
            return Failed() || !spare_.empty() || !StreamToCome() || rangesFinished_ != finished;
        });
    }
}

int StreamCheck::Finish(int16_t* code) {
    StopThread();
    if (ranges_) {
        if (!FinishRanges() && !Failed()) Fail(DEFLATE_ERROR_CHECK);
    } else if (!Failed()) {
        std::lock_guard<std::mutex> lock(mutex_);
        bool dataLeft = false;
        for (const Chunk& chunk : data_) dataLeft = dataLeft || chunk.begin != chunk.end;
        if (!ended_ || dataLeft) Fail(DEFLATE_ERROR_CHECK);
    }
    const int16_t failure = failure_.load();
    if (failure == 0) return 1;
    *code = failure;
    return 0;
}

void StreamCheck::RunThread(void* context) { static_cast<StreamCheck*>(context)->Run(); }

void StreamCheck::Run() {
    for (;;) {
        Chunk chunk;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            streamReady_.wait(lock, [this] { return finishing_ || !stream_.empty(); });
            if (stream_.empty()) return;
            chunk = std::move(stream_.front());
            stream_.pop_front();
            inflating_ = true;
        }
        if (!Failed()) Inflate(chunk.bytes.get() + chunk.begin, chunk.end - chunk.begin);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Recycle(&chunk);
            inflating_ = false;
        }
        // Both the thread adding the stream and the one adding the data may
        // wait, each for its own reason: a wake-up for one only could leave
        // the other asleep once nothing is left to wake it.
        dataTaken_.notify_all();
    }
}

void StreamCheck::Inflate(const uint8_t* stream, size_t length) {
    while (length > 0 && !Failed()) {
        // zlib counts its input in 32 bits.
        const size_t part = length < (1u << 30) ? length : (1u << 30);
        inflater_.next_in = const_cast<Bytef*>(stream);
        inflater_.avail_in = static_cast<uInt>(part);
        stream += part;
        length -= part;
        while (!Failed()) {
            if (ended_) {
                // Bytes after the stream's end are not part of it.
                if (inflater_.avail_in != 0) Fail(DEFLATE_ERROR_CHECK);
                break;
            }
            inflater_.next_out = inflated_.get();
            inflater_.avail_out = static_cast<uInt>(kInflatedBytes);
            const int result = inflate(&inflater_, Z_NO_FLUSH);
            const size_t produced = kInflatedBytes - inflater_.avail_out;
            if (result == Z_STREAM_END) {
                ended_ = true;
            } else if (result != Z_OK && !(result == Z_BUF_ERROR && produced == 0)) {
                Fail(result == Z_MEM_ERROR ? DEFLATE_ERROR_MEMORY : DEFLATE_ERROR_CHECK);
                break;
            }
            if (produced > 0) Compare(inflated_.get(), produced);
            if (!ended_ && inflater_.avail_in == 0 && inflater_.avail_out != 0) break;
        }
    }
}

void StreamCheck::Compare(const uint8_t* inflated, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (length > 0 && !Failed()) {
        if (data_.empty() || data_.front().begin == data_.front().end) {
            Fail(DEFLATE_ERROR_CHECK);  // more inflated than there is data
            return;
        }
        Chunk& front = data_.front();
        const size_t n = length < front.end - front.begin ? length : front.end - front.begin;
        if (std::memcmp(front.bytes.get() + front.begin, inflated, n) != 0) {
            Fail(DEFLATE_ERROR_CHECK);
            return;
        }
        front.begin += n;
        inflated += n;
        length -= n;
        if (front.begin == front.end) {
            if (data_.size() > 1) {
                Recycle(&front);
                data_.pop_front();
            } else {
                front.begin = front.end = 0;  // the one chunk being filled
            }
        }
    }
}

// With the mutex held. The bytes appended: fewer than `length` when
// memory for a chunk ran out.
size_t StreamCheck::Append(std::deque<Chunk>* fifo, const uint8_t* data, size_t length) {
    size_t appended = 0;
    try {
        while (appended < length) {
            if (fifo->empty() || fifo->back().end == kChunkBytes) {
                Chunk chunk;
                if (!spare_.empty()) {
                    chunk = std::move(spare_.back());
                    spare_.pop_back();
                } else {
                    chunk.bytes.reset(new (std::nothrow) uint8_t[kChunkBytes]);
                    if (chunk.bytes == nullptr) return appended;
                }
                chunk.begin = chunk.end = 0;
                fifo->push_back(std::move(chunk));
            }
            Chunk& back = fifo->back();
            const size_t n = std::min(length - appended, kChunkBytes - back.end);
            std::memcpy(back.bytes.get() + back.end, data + appended, n);
            back.end += n;
            appended += n;
        }
    } catch (const std::bad_alloc&) {
    }
    return appended;
}

// With the mutex held.
void StreamCheck::Recycle(Chunk* chunk) {
    try {
        spare_.push_back(std::move(*chunk));
    } catch (const std::bad_alloc&) {
        // The chunk is freed instead.
    }
}

void StreamCheck::Fail(int16_t code) {
    int16_t none = 0;
    failure_.compare_exchange_strong(none, code);
    dataTaken_.notify_all();
}
