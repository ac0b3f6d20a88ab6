// A picture's rows made on a thread of their own, ahead of the calling
// thread, which takes them in batches: making the rows (reading the bitmap,
// filtering true colour as libpng would) is work the calling thread, which
// walks and codes what the other threads parse, need not do itself. The
// thread also keeps the rows' checksum, and hands each batch to the check
// before the calling thread can take it: no stream can code a row before
// the check has it. A batch taken is lent on to the threads that copy
// segments out of it, and is made again once the last of them, the calling
// thread among them, lets it go: the calling thread copies no row itself.
#pragma once

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "deflate.h"
#include "segment_parser.h"

struct PlatformThread;
class StreamCheck;

class RowsAhead {
public:
    // Rows from `firstRow` on, their checksum going on from `adler`, each
    // batch added to `check` as it is made.
    RowsAhead(DeflateRows& rows, size_t firstRow, uint32_t adler, StreamCheck* check)
        : rows_(rows), check_(check), next_(firstRow), adler_(adler) {}
    // Stops the thread, between two rows, and waits for it.
    ~RowsAhead();
    RowsAhead(const RowsAhead&) = delete;
    RowsAhead& operator=(const RowsAhead&) = delete;

    struct Batch {
        std::unique_ptr<uint8_t[]> bytes;
        size_t length = 0;  // 0: the rows ran out here
        std::atomic<int> users{0};  // those who still read it, once taken
    };

    // The bytes of one batch of rows of `rowLength`: whole rows, about 256
    // KiB, and never fewer than kLeastBatchBytes.
    static size_t BatchBytes(size_t rowLength);
    static constexpr size_t kLeastBatchBytes = 128 * 1024;
    // The batches made for a caller that holds up to `heldBytes` of rows at
    // once (its own and those it lent): those it holds, one it is about to
    // take and one the thread fills meanwhile.
    static size_t BatchesFor(size_t rowLength, size_t heldBytes);
    // The memory its batches take, at most, where segments of 64 KiB are
    // held (rows longer than a batch are rare: a picture over 87,000 pixels
    // wide).
    static constexpr size_t kSpace = 4 * 256 * 1024;

    // Starts the thread, with the batches for a caller holding up to
    // `heldBytes` of rows; false when there is no thread or no memory for
    // them, and the caller makes the rows itself.
    bool Start(size_t heldBytes);
    // The next batch of rows, with the caller as its one user: null when
    // the rows' producer had no more to give.
    Batch* Take();
    // One more user of a batch taken, before the caller lets it go.
    static void Lend(Batch* batch) { batch->users.fetch_add(1, std::memory_order_relaxed); }
    // A user is done with `batch`, on whichever thread: the last gives it
    // back to be made again.
    void Release(Batch* batch);
    // The checksum of every row, once the last batch was taken.
    uint32_t adler();

private:
    static void RunThread(void* context);
    void Run();

    DeflateRows& rows_;
    StreamCheck* check_;
    size_t next_;       // the next row the thread makes
    uint32_t adler_;    // guarded by mutex_ once the thread runs
    size_t batchRows_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<Batch[]> batches_;  // never moved while the thread runs
    std::vector<Batch*> full_;  // made, oldest first
    std::vector<Batch*> free_;
    bool stopping_ = false;
    bool ended_ = false;  // the thread made its last batch, or failed
    PlatformThread* thread_ = nullptr;
};
