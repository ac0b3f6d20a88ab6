// The check in ranges of whole blocks, each inflated on a thread of its
// own: where the stream is written faster than one processor inflates it.
//
// A range begins at a block's first bit, with the data that block begins to
// code; it is inflated as raw deflate from that bit (the bits of its first
// byte before it fed in first), with the 32 KiB of data before it as the
// window, must give exactly its data, and must end exactly at the bit where
// the next range begins, at a block's end and without the final block. The
// last must end with the final block, its data and the stream's checksum.
// Since inflate starts a block with nothing but the bit position and the
// window, ranges that each pass chain into a stream that inflates, from its
// first bit, to the whole data: the same proof as inflating it in one go.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "deflate.h"
#include "platform.h"
#include "stream_check.h"
#include "zlib_settings.h"

namespace {

// The data a range codes at least: a range more is a window of the data
// copied again and a little set-up. Towards the stream's end ranges are
// made smaller, down to a quarter of this, so that the last, inflated
// after the last block is written, is short.
constexpr size_t kRangeData = 256 * 1024;
constexpr size_t kSmallestRange = kRangeData / 4;
constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kInflatedBytes = 64 * 1024;
constexpr size_t kInflaterBytes = 48 * 1024;

}  // namespace

bool StreamCheck::StartRanges(unsigned helpers, size_t totalData) {
    ranges_ = true;
    totalData_ = totalData;
    collecting_ = Range{};
    collecting_.bitBegin = 8 * sizeof header_;
    collectFrom_ = sizeof header_;
    try {
        helpers_.reserve(helpers);
        results_.reserve(64);
    } catch (const std::bad_alloc&) {
        ranges_ = false;
        return false;
    }
    for (unsigned n = 0; n < helpers; ++n) {
        std::unique_ptr<Helper> helper(new (std::nothrow) Helper);
        if (helper == nullptr) break;
        helper->check = this;
        helper->memory.reset(new (std::nothrow) uint8_t[kInflaterBytes]);
        helper->inflated.reset(new (std::nothrow) uint8_t[kInflatedBytes]);
        if (helper->memory == nullptr || helper->inflated == nullptr) break;
        helper->arena.regions[0] = {helper->memory.get(), kInflaterBytes, 0};
        PlaceZlibStreamIn(&helper->inflater, &helper->arena);
        if (inflateInit2(&helper->inflater, -15) != Z_OK) break;
        // inflate takes its window on the first call that needs it: made
        // now, so that a helper short of memory halfway cannot fail a range.
        if (inflateSetDictionary(&helper->inflater, header_, 1) != Z_OK ||
            inflateReset(&helper->inflater) != Z_OK) {
            inflateEnd(&helper->inflater);
            break;
        }
        Helper* running = helper.get();
        helpers_.push_back(std::move(helper));  // reserved: cannot throw
        running->thread = StartThread(RunHelper, running);
        if (running->thread == nullptr) {
            inflateEnd(&running->inflater);
            helpers_.pop_back();
            break;
        }
    }
    if (helpers_.empty()) ranges_ = false;
    return ranges_;
}

void StreamCheck::StopHelpers() {
    if (helpers_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    streamReady_.notify_all();
    for (std::unique_ptr<Helper>& helper : helpers_) {
        JoinThread(helper->thread);
        inflateEnd(&helper->inflater);
    }
    helpers_.clear();
}

void StreamCheck::RunHelper(void* context) {
    Helper* helper = static_cast<Helper*>(context);
    helper->check->Help(helper);
}

void StreamCheck::Help(Helper* helper) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        streamReady_.wait(lock, [this] { return finishing_ || !waitingRanges_.empty(); });
        if (waitingRanges_.empty()) return;
        std::unique_ptr<Range> range = std::move(waitingRanges_.front());
        waitingRanges_.pop_front();
        const bool failed = Failed();
        lock.unlock();
        RangeResult result;
        const bool passed = failed || InflateRange(helper, *range, &result);
        const size_t index = range->index;
        const size_t held = RangeBytes(*range);
        range.reset();
        lock.lock();
        if (!passed) Fail(DEFLATE_ERROR_CHECK);
        results_[index] = result;
        rangeBytes_ -= held;
        --rangesOut_;
        ++rangesFinished_;
        dataTaken_.notify_all();
    }
}

size_t StreamCheck::RangeBytes(const Range& range) {
    return range.stream.capacity() + range.window + (range.dataEnd - range.dataBegin);
}

void StreamCheck::MarkBlock(uint64_t unsent, int unsentCount, size_t dataPosition) {
    if (!ranges_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t left = totalData_ > dataPosition ? totalData_ - dataPosition : 0;
    const size_t wanted = totalData_ == 0 ? kRangeData : std::max(kSmallestRange, std::min(kRangeData, left / 4));
    if (Failed() || dataPosition - collecting_.dataBegin < wanted) return;
    uint8_t tail[8];
    const size_t tailLength = static_cast<size_t>(unsentCount + 7) / 8;
    for (size_t n = 0; n < tailLength; ++n) tail[n] = static_cast<uint8_t>(unsent >> (8 * n));
    CloseRange(8 * streamAdded_ + static_cast<uint64_t>(unsentCount), dataPosition, tail, tailLength, false);
}

void StreamCheck::CloseRange(uint64_t bitEnd, size_t dataEnd, const uint8_t* tail, size_t tailLength, bool last) {
    std::unique_ptr<Range> range(new (std::nothrow) Range);
    if (range == nullptr) {
        Fail(DEFLATE_ERROR_MEMORY);
        return;
    }
    *range = std::move(collecting_);
    range->index = results_.size();
    range->bitEnd = bitEnd;
    range->dataEnd = dataEnd;
    range->last = last;
    range->window = std::min(range->dataBegin, size_t{kWindowSize});
    // The data is given before the stream that codes it: a range whose data
    // is not all here, or no longer, is a stream that does not code it.
    if (dataEnd < range->dataBegin || dataEnd > dataAdded_ || range->dataBegin - range->window < dataBase_) {
        Fail(DEFLATE_ERROR_CHECK);
        return;
    }
    try {
        // The bytes not added yet, from the range's first on.
        for (size_t n = 0; n < tailLength; ++n)
            if (streamAdded_ + n >= collectFrom_) range->stream.push_back(tail[n]);
        range->data.reset(new uint8_t[range->window + (dataEnd - range->dataBegin)]);
        results_.emplace_back();
        waitingRanges_.push_back(std::move(range));
    } catch (const std::bad_alloc&) {
        Fail(DEFLATE_ERROR_MEMORY);
        return;
    }
    Range& closed = *waitingRanges_.back();
    CopyData(closed.dataBegin - closed.window, dataEnd, closed.data.get());
    rangeBytes_ += RangeBytes(closed);
    ++rangesOut_;
    // The next range begins where this one ends, in the same byte.
    collecting_ = Range{};
    collecting_.bitBegin = bitEnd;
    collecting_.dataBegin = dataEnd;
    collectFrom_ = bitEnd / 8;
    DropDataBefore(dataEnd - std::min(dataEnd, size_t{kWindowSize}));
    streamReady_.notify_one();
}

void StreamCheck::CopyData(size_t from, size_t to, uint8_t* out) const {
    size_t chunk = (from - dataBase_) / kChunkBytes;
    size_t offset = (from - dataBase_) % kChunkBytes;
    while (from < to) {
        const size_t n = std::min(to - from, kChunkBytes - offset);
        std::memcpy(out, data_[chunk].bytes.get() + offset, n);
        out += n;
        from += n;
        ++chunk;
        offset = 0;
    }
}

void StreamCheck::DropDataBefore(size_t position) {
    // Every chunk but the last is full: data is only appended here.
    while (data_.size() > 1 && dataBase_ + kChunkBytes <= position) {
        Recycle(&data_.front());
        data_.pop_front();
        dataBase_ += kChunkBytes;
    }
}

bool StreamCheck::InflateRange(Helper* helper, const Range& range, RangeResult* result) {
    z_stream& z = helper->inflater;
    if (inflateReset(&z) != Z_OK) return false;
    if (range.window > 0 && inflateSetDictionary(&z, range.data.get(), static_cast<uInt>(range.window)) != Z_OK)
        return false;
    const uint8_t* in = range.stream.data();
    size_t inLength = range.stream.size();
    uint64_t inAt = range.bitBegin / 8;  // the stream byte `in` points to
    const int skip = static_cast<int>(range.bitBegin % 8);
    if (skip > 0) {
        if (inLength == 0 || inflatePrime(&z, 8 - skip, in[0] >> skip) != Z_OK) return false;
        ++in;
        --inLength;
        ++inAt;
    }
    if (inLength > UINT32_MAX) return false;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(inLength);
    const uint8_t* expected = range.data.get() + range.window;
    const size_t expectedLength = range.dataEnd - range.dataBegin;
    size_t produced = 0;
    for (;;) {
        z.next_out = helper->inflated.get();
        z.avail_out = static_cast<uInt>(kInflatedBytes);
        const int status = inflate(&z, range.last ? Z_NO_FLUSH : Z_BLOCK);
        const size_t n = kInflatedBytes - z.avail_out;
        if (n > expectedLength - produced || std::memcmp(expected + produced, helper->inflated.get(), n) != 0)
            return false;
        produced += n;
        if (status == Z_STREAM_END) {
            if (!range.last) return false;  // a final block before the range's end
            break;
        }
        if (status != Z_OK) return false;  // a wrong stream, or one that ran out
        if (range.last || (z.data_type & 128) == 0) continue;
        // At a block's end: where the next bit is, from the bytes taken and
        // the bits inflate holds of them (fewer than 8; more would be a
        // report this check cannot read).
        if ((z.data_type & 64) != 0 || (z.data_type & 0x38) != 0) return false;
        const uint64_t position = 8 * (inAt + (inLength - z.avail_in)) - static_cast<uint64_t>(z.data_type & 7);
        if (position > range.bitEnd) return false;
        if (position == range.bitEnd) break;
    }
    if (produced != expectedLength) return false;
    if (range.last) {
        if (z.avail_in != sizeof result->trailer) return false;
        std::memcpy(result->trailer, z.next_in, sizeof result->trailer);
    }
    result->adler = static_cast<uint32_t>(adler32_z(1, expected, expectedLength));
    result->length = expectedLength;
    return true;
}

int StreamCheck::FinishRanges() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!Failed()) CloseRange(8 * streamAdded_, dataAdded_, nullptr, 0, true);
    dataTaken_.wait(lock, [this] { return rangesOut_ == 0 || Failed(); });
    lock.unlock();
    StopHelpers();
    lock.lock();
    if (Failed()) return 0;
    // A zlib header for a window of 32 KiB and no dictionary, as inflate
    // would take it.
    const unsigned header = unsigned{header_[0]} << 8 | header_[1];
    if (streamAdded_ < sizeof header_ || (header_[0] & 0x0f) != Z_DEFLATED || (header_[0] >> 4) != 7 ||
        header % 31 != 0 || (header_[1] & 0x20) != 0)
        return 0;
    uLong adler = adler32(0, Z_NULL, 0);
    size_t length = 0;
    for (const RangeResult& result : results_) {
        adler = adler32_combine(adler, result.adler, static_cast<z_off_t>(result.length));
        length += result.length;
    }
    const RangeResult& last = results_.back();
    const uint32_t trailer = uint32_t{last.trailer[0]} << 24 | uint32_t{last.trailer[1]} << 16 |
                             uint32_t{last.trailer[2]} << 8 | last.trailer[3];
    return length == dataAdded_ && trailer == static_cast<uint32_t>(adler);
}
