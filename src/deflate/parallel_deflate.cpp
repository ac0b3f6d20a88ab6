// The stream cut into segments that threads parse at once, then joined
// into the one parse zlib makes and coded into blocks on the calling thread.
//
// Each segment is parsed from a fresh state, having first entered the 32 KiB
// before it in the hash chains, and its parse runs on a little into the next
// segment. Where the two parses first stand at the same position in the same
// state they agree from there on, and the next segment's symbols are taken
// from that position. If they never meet in the overlap, the earlier parse
// simply goes on through the next segment. Blocks are closed, and sent
// stored or coded, exactly where zlib closes them, which is a matter of
// counting symbols and of replaying when zlib's window slides.
//
// doc/deflate.md is the essay to read first: zlib's names for the parse's
// state and ours, how a segment's parse can differ from zlib's and where
// each difference is handled, the join's transitions, and the proof before
// a stream is kept.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "block_coder.h"
#include "block_writer.h"
#include "deflate.h"
#include "failure.h"
#include "platform.h"
#include "rows_ahead.h"
#include "segment_parser.h"
#include "size_math.h"
#include "stream_check.h"
#include "symbols.h"
#include "window_replay.h"
#include "zlib_agreement.h"
#include "zlib_rows.h"
#include "zlib_settings.h"

namespace {

constexpr size_t kOverlap = 2048;
// Searching by four bytes: where the sample spares more than this many of
// zlib's strings a byte; what each spares; what the tables cost a byte.
constexpr double kQuadsFromSpared = 1.2;
constexpr double kSparedNanoseconds = 2.5;
constexpr double kQuadEntryNanosecondsPerByte = 3.0;
// A parse stopping at the end of its overlap may stand up to 258 bytes past
// it and search up to 258 bytes further.
constexpr size_t kDataMargin = 600;
constexpr size_t kSmallestSegment = 1024;
// Far heads a piece has room for before its parse must allocate: they are
// rare (a search whose chain begins exactly 32506 bytes back), and a parse
// on a thread that allocates may find no memory left under a limit.
constexpr size_t kFarHeadsReserved = 256;

// Rows a segment copies from the batches of the thread making them, lent
// to the thread that parses it, which copies them first: the calling thread
// then copies none.
struct LentRows {
    struct Part {
        const uint8_t* from;
        size_t length;
        uint8_t* to;
        RowsAhead::Batch* batch;
    };
    RowsAhead* lender = nullptr;
    std::vector<Part> parts;  // reserved for the most a segment's bytes straddle
};

// Copies what `lent` holds and lets its batches go, on whichever thread.
void CopyLent(LentRows* lent) {
    for (const LentRows::Part& part : lent->parts) {
        std::memcpy(part.to, part.from, part.length);
        lent->lender->Release(part.batch);
    }
    lent->parts.clear();
}

struct Piece {
    SegmentJob job;
    LentRows lent;  // copied into the job's data before it is parsed
    // Set under WorkQueue::mutex, and read without it by the calling
    // thread, which then finds most pieces parsed without taking the lock
    // the parsing threads share.
    std::atomic<bool> done{false};
};

// Segments waiting for a thread, and the threads.
class WorkQueue {
public:
    ~WorkQueue() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        workReady_.notify_all();
        for (PlatformThread* thread : threads_) JoinThread(thread);
    }

    // Starts a thread for each of the parser tables given, made on the
    // calling thread so that a thread without its memory never starts (and
    // the threads, which allocate nothing else, need no heap of their own);
    // fewer, even none, when the system has no more threads to give, as the
    // calling thread works too. The first thread asks `first` (where given)
    // before it takes any work, while the calling thread starts the others.
    // Returns how many started.
    unsigned Start(std::vector<ParserScratch>* tables, bool (*first)()) {
        try {
            threads_.reserve(tables->size());
            workers_.reserve(tables->size());
        } catch (const std::bad_alloc&) {
            return 0;
        }
        for (ParserScratch& scratch : *tables) {
            workers_.push_back(Worker{this, std::move(scratch), workers_.empty() ? first : nullptr});  // reserved
            PlatformThread* thread = StartThread(RunWorker, &workers_.back());
            if (thread == nullptr) {
                workers_.pop_back();
                break;
            }
            threads_.push_back(thread);
        }
        return static_cast<unsigned>(threads_.size());
    }

    // Queues `piece`; with `last`, no more come, and each thread leaves as
    // soon as it finds the queue empty: at the end the calling thread then
    // has no thread to wake, only threads gone to join.
    void Submit(Piece* piece, bool last) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(piece);
            closing_ = closing_ || last;
        }
        if (last)
            workReady_.notify_all();  // the threads asleep leave (none is, mostly: nothing to do)
        else
            workReady_.notify_one();
    }

    // Waits until `piece` is parsed, parsing waiting segments meanwhile:
    // with one thread to help, or none, whatever waits; with more, only the
    // piece it waits for, should no thread have taken it yet (the walk and
    // the coding are the calling thread's own work, which no other thread
    // can take, and a segment parsed meanwhile holds them up).
    void WaitFor(Piece* piece, ParserScratch* scratch) {
        if (piece->done.load(std::memory_order_acquire)) return;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!piece->done.load(std::memory_order_relaxed)) {
            if (!queue_.empty() && (threads_.size() < 2 || queue_.front() == piece)) {
                Piece* work = queue_.front();
                queue_.pop_front();
                lock.unlock();
                Parse(work, scratch);
                lock.lock();
                work->done.store(true, std::memory_order_release);
                continue;
            }
            awaited_ = piece;
            done_.wait(lock);
            awaited_ = nullptr;
        }
    }

private:
    struct Worker {
        WorkQueue* queue;
        ParserScratch scratch;
        bool (*first)();  // asked before any work, its answer not needed here
    };

    static void Parse(Piece* piece, ParserScratch* scratch) {
        if (!piece->lent.parts.empty()) CopyLent(&piece->lent);
        ParseSegment(&piece->job, scratch, piece->job.begin, kFreshState, 0, SIZE_MAX);
    }

    static void RunWorker(void* context) {
        Worker* worker = static_cast<Worker*>(context);
        if (worker->first != nullptr) worker->first();
        worker->queue->Work(&worker->scratch);
    }

    void Work(ParserScratch* scratch) {
        Piece* piece = nullptr;
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (piece != nullptr) {
                piece->done.store(true, std::memory_order_release);
                // Only the piece the calling thread waits for wakes it, once
                // the lock is let go, so that it does not wake only to wait
                // for the lock; the next piece is taken in the same hold.
                const bool wake = piece == awaited_;
                piece = nullptr;
                if (wake) {
                    lock.unlock();
                    done_.notify_one();
                    lock.lock();
                }
            }
            workReady_.wait(lock, [this] { return stopping_ || closing_ || !queue_.empty(); });
            if (stopping_ || queue_.empty()) return;
            piece = queue_.front();
            queue_.pop_front();
            lock.unlock();
            Parse(piece, scratch);
        }
    }

    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable done_;
    const Piece* awaited_ = nullptr;  // the piece the calling thread waits for
    std::deque<Piece*> queue_;
    bool stopping_ = false;
    bool closing_ = false;  // the last piece is queued
    std::vector<Worker> workers_;  // reserved before the first starts: never moved while they run
    std::vector<PlatformThread*> threads_;
};

// The address space each thread's stack takes, with its guard page; and
// what the run may still map once the threads have theirs (the rows and the
// stream waiting for the check, the writer's buffers).
constexpr size_t kStackSpace = kThreadStackBytes + 64 * 1024;
constexpr size_t kRunGrowth = 2 * 1024 * 1024;
// Parsing threads from which two threads code the blocks, where the
// threads were asked for.
constexpr unsigned kParsersForTwoCoders = 4;
// The threads that check the stream in ranges, and what each takes beside
// its stack (its inflater and output); and the symbols a byte from which
// one thread checking an unfiltered stream falls behind.
constexpr unsigned kRangeHelpers = 2;
constexpr size_t kRangeHelperSpace = 128 * 1024;
constexpr double kSymbolsThatOutrunACheck = 0.3;
// What the thread making the rows takes of the address space (its stack,
// its batches), with the run's growth and a megabyte more beside it: it
// starts only where that is left, after the parsing threads took theirs.
constexpr size_t kRowsAheadSpace = kRunGrowth + 1024 * 1024 + kThreadStackBytes + RowsAhead::kSpace;

// The rows, made as segments need them; only the bytes segments still to
// come will copy are kept.
class Producer {
public:
    // With `keepAll`, every row is kept until the check starts: zlib may yet
    // be handed the stream from its first byte. `heldBytes` is the most of
    // the rows held at once: a segment's, and those lent to the segments
    // waiting for a thread.
    Producer(DeflateRows& rows, StreamCheck* check, bool keepAll, size_t heldBytes)
        : rows_(rows), check_(check), keepAll_(keepAll), heldBytes_(heldBytes) {}

    // The rows made so far and all to come go to the check from now on;
    // with `ahead`, the rows to come are made on a thread of their own,
    // where one can be started.
    void StartChecking(bool ahead) {
        check_->AddData(buffer_.data(), produced_ - base_);
        checking_ = true;
        keepAll_ = false;
        if (!ahead || produced_ == rows_.rowLength * rows_.rows || !AddressSpaceLeftFor(kRowsAheadSpace)) return;
        const size_t batches = RowsAhead::BatchesFor(rows_.rowLength, heldBytes_);
        try {
            held_.reserve(batches);  // never more than the thread makes
        } catch (const std::bad_alloc&) {
            return;
        }
        ahead_.reset(new (std::nothrow) RowsAhead(rows_, produced_ / rows_.rowLength, adler_, check_));
        if (ahead_ != nullptr && !ahead_->Start(heldBytes_)) ahead_.reset();
    }

    // Makes rows until the stream is known up to `end`; false when the
    // caller has no row to give.
    bool Need(size_t end) {
        if (produced_ >= end) return true;
        if (ahead_ != nullptr) {
            while (produced_ < end) {
                Held held;
                held.position = produced_;
                held.batch = ahead_->Take();  // the check has it already
                if (held.batch == nullptr) return false;
                produced_ += held.batch->length;
                held_.push_back(held);  // reserved for every batch
            }
            return true;
        }
        const size_t from = produced_ - base_;
        const size_t rows = (end - produced_ + rows_.rowLength - 1) / rows_.rowLength;
        buffer_.resize(from + rows * rows_.rowLength);
        for (size_t at = from; at < buffer_.size(); at += rows_.rowLength)
            if (!rows_.Produce(&buffer_[at])) return false;
        // The new rows go to the check and the checksum at once: narrow
        // pictures have many short rows.
        const size_t length = buffer_.size() - from;
        if (checking_) check_->AddData(&buffer_[from], length);
        adler_ = static_cast<uint32_t>(adler32_z(adler_, &buffer_[from], length));
        produced_ += length;
        return true;
    }
    // Copies the `length` bytes from `position` on, made already, to `out`;
    // with `lent`, the parts that lie in the batches of the thread making
    // the rows are instead lent to whoever copies them later (CopyLent).
    void Copy(size_t position, size_t length, uint8_t* out, LentRows* lent = nullptr) {
        const size_t kept = base_ + buffer_.size();
        if (position < kept) {
            const size_t n = std::min(length, kept - position);
            std::memcpy(out, &buffer_[position - base_], n);
            out += n;
            position += n;
            length -= n;
        }
        for (const Held& held : held_) {
            if (length == 0) break;
            const size_t heldEnd = held.position + held.batch->length;
            if (heldEnd <= position) continue;
            const size_t n = std::min(length, heldEnd - position);
            const uint8_t* from = held.batch->bytes.get() + (position - held.position);
            if (lent != nullptr) {
                RowsAhead::Lend(held.batch);
                lent->parts.push_back(LentRows::Part{from, n, out, held.batch});  // reserved for a segment
            } else {
                std::memcpy(out, from, n);
            }
            out += n;
            position += n;
            length -= n;
        }
        if (lent != nullptr) lent->lender = ahead_.get();
    }
    // Whether segments may have their rows lent (CopyLent) from now on.
    bool Lends() const { return ahead_ != nullptr; }
    // Forgets the bytes before `position`.
    void Drop(size_t position) {
        if (keepAll_) return;
        if (ahead_ != nullptr) {
            size_t done = 0;
            while (done < held_.size() && held_[done].position + held_[done].batch->length <= position)
                ahead_->Release(held_[done++].batch);
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(done));
        }
        const size_t n = std::min(position, base_ + buffer_.size()) - std::min(position, base_);
        if (n == 0 || n < buffer_.size() / 2) return;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        base_ += n;
    }
    uint32_t adler() { return ahead_ != nullptr ? ahead_->adler() : adler_; }
    // The rows made so far, from the first; only while every row is kept.
    const uint8_t* rows() const { return buffer_.data(); }
    size_t rowsMade() const { return produced_ / rows_.rowLength; }

private:
    struct Held {
        size_t position = 0;  // of its first byte
        RowsAhead::Batch* batch = nullptr;
    };

    DeflateRows& rows_;
    StreamCheck* check_;
    // The rows made on the calling thread: before the check starts, and
    // after it where no thread makes them. Each row is written in full.
    UninitializedBytes buffer_;
    size_t base_ = 0;  // the position of buffer_'s first byte
    size_t produced_ = 0;
    uint32_t adler_ = 1;
    bool keepAll_;
    size_t heldBytes_;
    bool checking_ = false;
    std::unique_ptr<RowsAhead> ahead_;  // the thread making the rows, once checking
    std::vector<Held> held_;  // its batches taken and still copied from, oldest first
};

// Where the true parse passes from one segment's symbols to the next one's.
struct Join {
    size_t position = 0;      // a loop top at which both parses stand in the same state
    LoopState state = kFreshState;
    size_t currentSymbol = 0;  // symbols of the earlier segment sent before it
    size_t nextSymbol = 0;     // symbols of the later segment sent before it
};

// The stream bytes of the last few windows, kept for blocks sent stored.
class RecentBytes {
public:
    // Room for them, had before the threads take what memory is left: a
    // block that may be sent stored lies in zlib's window of two, and the
    // bytes before the oldest it may need are forgotten four windows at a
    // time.
    bool Reserve() {
        try {
            bytes_.reserve(kRoom);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // Keeps the bytes up to `position`, taken from `segment`'s data where
    // they are not kept yet, and forgets those before `oldestNeeded` once
    // they are four windows or would take more than the room. False when
    // memory runs out.
    bool KeepUpTo(size_t position, const SegmentJob* segment, size_t oldestNeeded) {
        const size_t end = base_ + bytes_.size();
        if (position <= end) return true;
        const size_t forget = oldestNeeded < end ? oldestNeeded : end;
        if (forget > base_ && (forget > base_ + 4 * kWindowSize || position - base_ > bytes_.capacity())) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(forget - base_));
            base_ = forget;
        }
        try {
            const uint8_t* from = segment->data.get() + (end - segment->base);
            bytes_.insert(bytes_.end(), from, from + (position - end));
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    const uint8_t* At(size_t position) const { return bytes_.data() + (position - base_); }

private:
    static constexpr size_t kRoom = 8 * kWindowSize;
    std::vector<uint8_t> bytes_;
    size_t base_ = 0;
};

// A parse redone from a far head at a loop top of the true parse: whose,
// where, and from which of its records. No owner: nothing was redone.
struct Redone {
    SegmentJob* owner = nullptr;
    size_t top = 0;
    LoopTop from;
};

class Stitcher {
public:
    Stitcher(const DeflateRows& rows, DeflateSink& sink, ParserScratch* scratch)
        : replay_(rows.rowLength, rows.rows), total_(rows.rowLength * rows.rows), sink_(sink), scratch_(scratch),
          writer_(sink) {}

    // Whether the stitcher has the block its first symbols go into, and
    // the buffer, of `symbolBytes`, into which a parse goes on through a
    // later segment: had before the threads take what memory is left.
    bool Ready(size_t symbolBytes) {
        try {
            spareSymbols_.resize(symbolBytes);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return recent_.Reserve() && writer_.Prepare();
    }
    void StopWriting() { writer_.Stop(); }
    // The blocks are coded and sent on `threads` threads of their own from
    // now on, where they can be had; else on the calling thread.
    void WriteOnThreads(StreamCheck* check, unsigned threads) { writer_.StartThreads(check, threads); }
    // Tells `check` where each block begins, as it is written.
    void MarkBlocksFor(StreamCheck* check) { writer_.MarkBlocksFor(check); }

    bool Start() {
        static const uint8_t kHeader[2] = {0x78, 0x9c};  // 32 KiB window, deflate, level 6
        Visit(0);
        return sink_.Write(kHeader, sizeof kHeader);
    }

    // Codes the symbols of `current` the true parse takes, up to where it
    // passes to `next` (null for the last segment). 0 with the reason.
    int Walk(SegmentJob* current, SegmentJob* next, int16_t* code) {
        current_ = current;
        next_ = next;
        if (current->failed || (next != nullptr && next->failed)) return Fail(code, DEFLATE_ERROR_MEMORY);
        FindJoin();
        if (next != nullptr && next->failed) return Fail(code, DEFLATE_ERROR_MEMORY);
        size_t sent = in_.nextSymbol;  // symbols of `current` coded so far
        // The position the walk stands at: the loop top, or the byte before
        // it when that byte is still waiting to be sent.
        size_t at = in_.state.match_available ? in_.position - 1 : in_.position;
        while (sent < out_join_.currentSymbol) {
            sent = WalkQuietly(*current, sent, &at);
            if (sent == out_join_.currentSymbol) break;
            const Symbol symbol = GetSymbol(&current->symbols[kSymbolBytes * sent]);
            const unsigned distance = symbol.distance;
            const size_t length = symbol.Span();
            const Redone before = VisitTop(at + 1);
            if (before.owner != nullptr) {
                if (!Resume(before, &sent, &at, code)) return 0;
                continue;
            }
            // zlib tallies a byte left waiting at the end without closing the block.
            const bool blockFull = writer_.filling().Tally(distance, symbol.lengthOrLiteral);
            if (blockFull && !(distance == 0 && at + 1 == total_) && !FlushBlock(at + length, false, code)) return 0;
            at += length;
            ++sent;
            if (distance == 0) continue;
            const Redone after = VisitTop(at);
            if (after.owner != nullptr && !Resume(after, &sent, &at, code)) return 0;
        }
        // Every loop top before the join has been visited: the earlier parse
        // is final, and the later segment may be parsed on from its end.
        if (bridgePending_) Bridge();
        if (next != nullptr && next->failed) return Fail(code, DEFLATE_ERROR_MEMORY);
        if (!recent_.KeepUpTo(out_join_.position, current_, replay_.base())) return Fail(code, DEFLATE_ERROR_MEMORY);
        current_ = next_ = nullptr;  // their segments go now
        in_.position = out_join_.position;
        in_.state = out_join_.state;
        in_.nextSymbol = out_join_.nextSymbol;
        return 1;
    }

    int Finish(uint32_t adler, int16_t* code) {
        Visit(total_);
        adler_ = adler;
        return FlushBlock(total_, true, code) && writer_.Finish(code);
    }

private:
    // Tallies the symbols from `sent` on that need nothing but their tally:
    // every loop top they pass is quiet, and none fills the block. Returns
    // the first symbol that needs more, or the join's.
    size_t WalkQuietly(const SegmentJob& current, size_t sent, size_t* at) {
        const size_t lastQuiet = replay_.LastQuiet();
        BlockCoder& block = writer_.filling();
        const size_t room = block.SymbolsBeforeFull();
        const size_t end = out_join_.currentSymbol - sent < room ? out_join_.currentSymbol : sent + room;
        size_t position = *at;
        const uint8_t* symbols = &current.symbols[kSymbolBytes * sent];
        // The loop top before a symbol is one past the walk's position, and
        // after a match the walk's position itself: both are quiet where the
        // symbol's end is (a literal ends one past the position), and the
        // ends only grow. So a run of symbols is quiet where its last ends
        // quietly: runs are taken whole while they do, their lengths added
        // up without a branch on each symbol (4 times faster than the test
        // of each, whose kind no processor foresees), and the symbols of
        // the run that does not are tested one by one.
        constexpr size_t kRun = 16;
        size_t quiet = 0;
        while (quiet + kRun <= end - sent) {
            // Another core wrote them: asked for ahead of the reading.
            __builtin_prefetch(symbols + kSymbolBytes * quiet + 1536);
            __builtin_prefetch(symbols + kSymbolBytes * quiet + 1536 + 64);
            const size_t next = position + SpanOfSymbols(symbols + kSymbolBytes * quiet, kRun);
            if (next > lastQuiet) break;
            position = next;
            quiet += kRun;
        }
        block.TallyAll(symbols, quiet);
        const size_t taken = block.TallyWhile(symbols + kSymbolBytes * quiet, end - sent - quiet, [&](Symbol symbol) {
            if (position + 1 > lastQuiet) return false;
            const size_t next = position + symbol.Span();
            if (symbol.IsMatch() && next > lastQuiet) return false;
            position = next;
            return true;
        });
        *at = position;
        return sent + quiet + taken;
    }

    // The first position of the overlap where both parses agree; without
    // one, the earlier parse goes on through the later segment.
    void FindJoin() {
        SegmentJob& current = *current_;
        bridgePending_ = false;
        if (next_ == nullptr) {
            out_join_ = Join{total_, LoopState(), current.symbolCount, 0};
            return;
        }
        SegmentJob& next = *next_;
        // Both record the overlap's loop tops, which have the same length.
        const size_t overlap = std::min(current.tail.size(), next.head.size());
        for (size_t k = 0; k < overlap; ++k) {
            const LoopTop& a = current.tail[k];
            if (a.SameState(next.head[k])) {
                out_join_ = Join{current.end + k, a.state, a.symbol, next.head[k].symbol};
                return;
            }
        }
        // The bridge waits until the walk has passed every loop top before
        // the stop: a far head there may still change where the parse stops.
        bridgePending_ = true;
        out_join_ = Join{current.stopPosition, current.stopState, current.symbolCount, 0};
    }

    // The later segment, still its own parse from its beginning, parsed
    // again from the earlier parse's final stop and state. Its symbols then
    // begin at that stop, and everything it records (tail, far heads) is
    // numbered from there; its head, recorded by a parse it no longer has,
    // is cleared, as nothing may join it again.
    void Bridge() {
        bridgePending_ = false;
        ContinueInto(next_);
        std::fill(next_->head.begin(), next_->head.end(), LoopTop{});
    }

    // The earlier parse goes on through `next` until it joins next's own
    // parse after a match both sent; next's symbols from there are kept.
    void ContinueInto(SegmentJob* next) {
        SegmentJob& current = *current_;
        SegmentResult own = next->TakeResult();
        next->symbols.swap(spareSymbols_);  // a buffer of the right size, written before it is read
        ParseSegment(next, scratch_, current.stopPosition, current.stopState, 0, SIZE_MAX, &own);
        if (!next->failed && next->joined) Splice(next, own);
        spareSymbols_.swap(own.symbols);
    }

    // `next` parsed up to where it joined `own`, its first parse: own's
    // symbols, records and end from there on.
    void Splice(SegmentJob* next, const SegmentResult& own) {
        try {
            const size_t join = next->stopPosition;
            const size_t bridged = next->symbolCount;
            const size_t kept = own.symbolCount - next->joinSymbol;
            // The buffers are sized for a segment's parse: a bridge and what
            // it keeps fit, but never write past one.
            next->symbols.resize(std::max(next->symbols.size(), kSymbolBytes * (bridged + kept)));
            std::memcpy(&next->symbols[kSymbolBytes * bridged], &own.symbols[kSymbolBytes * next->joinSymbol],
                        kSymbolBytes * kept);
            next->symbolCount = bridged + kept;
            auto shifted = [&](LoopTop top) {
                top.symbol = static_cast<uint32_t>(top.symbol - next->joinSymbol + bridged);
                return top;
            };
            for (size_t k = 0; k < next->tail.size(); ++k)
                if (next->end + k >= join) next->tail[k] = own.tail[k].recorded ? shifted(own.tail[k]) : LoopTop{};
            for (const FarHead& far : own.farHeads)
                if (far.position >= join) next->farHeads.push_back(FarHead{far.position, shifted(far.top)});
            next->stopPosition = own.stopPosition;
            next->stopState = own.stopState;
        } catch (const std::bad_alloc&) {
            next->failed = true;
        }
    }

    // A loop top of the true parse, where the window's replay says that
    // zlib may have skipped a search there (not quiet): see Visit.
    Redone VisitTop(size_t top) { return replay_.Quiet(top) ? Redone{} : Visit(top); }

    // A loop top of the true parse. Where zlib skipped a search there that
    // the segment's parse made, that parse is redone from there, and what
    // was redone is returned. Visiting a loop top again changes nothing.
    Redone Visit(size_t top) {
        if (!replay_.Visit(top) || top - replay_.base() != kMaxDistance) return Redone{};
        SegmentJob* owner = top >= out_join_.position && next_ != nullptr ? next_ : current_;
        if (owner == nullptr) return Redone{};
        if (owner == next_ && bridgePending_) {
            Bridge();
            if (next_->failed) return Redone{};
        }
        for (const FarHead& far : owner->farHeads) {
            if (far.position != top) continue;
            const Redone redone{owner, top, far.top};  // the parse below rewrites the list
            ParseSegment(owner, scratch_, top, redone.from.state, redone.from.symbol, top);
            return redone;
        }
        return Redone{};
    }

    // After a parse was redone: where the walk goes on, when it was the
    // segment being walked.
    int Resume(const Redone& redone, size_t* sent, size_t* at, int16_t* code) {
        if (redone.owner->failed) return Fail(code, DEFLATE_ERROR_MEMORY);
        if (redone.owner == current_) {
            *sent = redone.from.symbol;
            *at = redone.from.state.match_available ? redone.top - 1 : redone.top;
            FindJoin();
        }
        return 1;
    }

    int FlushBlock(size_t end, bool last, int16_t* code) {
        const uint8_t* stored = nullptr;
        if (blockStart_ >= replay_.base()) {
            if (!recent_.KeepUpTo(end, current_, replay_.base())) return Fail(code, DEFLATE_ERROR_MEMORY);
            stored = recent_.At(blockStart_);
        }
        if (!writer_.Close(stored, end - blockStart_, last, adler_, code)) return 0;
        blockStart_ = end;
        return 1;
    }

    WindowReplay replay_;
    size_t total_;
    UninitializedBytes spareSymbols_;  // a segment's, while another parse replaces them
    DeflateSink& sink_;
    ParserScratch* scratch_;
    BlockWriter writer_;
    uint32_t adler_ = 0;  // the rows' checksum, once the last block is closed
    RecentBytes recent_;
    size_t blockStart_ = 0;
    SegmentJob* current_ = nullptr;
    SegmentJob* next_ = nullptr;
    Join in_;
    Join out_join_;
    bool bridgePending_ = false;  // no join in the overlap: the later segment is to be parsed on
};

// The stream on its way to the caller's sink, through the check.
class CheckedSink : public DeflateSink {
public:
    CheckedSink(DeflateSink& sink, StreamCheck* check) : sink_(sink), check_(check) {}
    bool Write(const uint8_t* data, size_t length) override {
        check_->AddStream(data, length);
        return sink_.Write(data, length);
    }

private:
    DeflateSink& sink_;
    StreamCheck* check_;
};

// The pieces of work in flight, made and handed to the threads in order.
class Pieces {
public:
    Pieces(const DeflateRows& rows, DeflateStrategy strategy, const DeflateSettings& settings, Producer* producer)
        : strategy_(strategy), producer_(producer), total_(rows.rowLength * rows.rows) {
        segment_ = settings.segmentBytes > kSmallestSegment ? settings.segmentBytes : kSmallestSegment;
        overlap_ = segment_ / 4 < kOverlap ? segment_ / 4 : kOverlap;
        count_ = (total_ + segment_ - 1) / segment_;
    }

    size_t count() const { return count_; }
    size_t submitted() const { return submitted_; }
    Piece* operator[](size_t n) const { return queue_[n].get(); }
    size_t waiting() const { return queue_.size(); }

    // Memory for one more piece in flight, among the spares; false when
    // there is none to be had.
    bool AddSpare() {
        std::unique_ptr<Piece> piece(new (std::nothrow) Piece);
        if (piece == nullptr) return false;
        SegmentJob& job = piece->job;
        job.data.reset(new (std::nothrow) uint8_t[kWindowSize + segment_ + overlap_ + kDataMargin + kSegmentPadding]);
        if (job.data == nullptr) return false;
        try {
            // The records are sized here too, so that the threads parsing
            // the piece need no memory of their own.
            job.symbols.resize(symbolBytes());
            // Only reserved: the thread that parses the piece fills them,
            // so that the calling thread does not touch their pages first.
            job.head.reserve(overlap_);
            job.tail.reserve(overlap_);
            job.farHeads.reserve(kFarHeadsReserved);
            // The most batches of rows a segment's bytes straddle.
            piece->lent.parts.reserve((kWindowSize + segment_ + overlap_ + kDataMargin) / RowsAhead::kLeastBatchBytes +
                                      2);
            spare_.push_back(std::move(piece));
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    bool HasSpare() const { return !spare_.empty(); }
    // Searches by four bytes from the next piece on.
    void SearchByQuads(bool byQuads) { byQuads_ = byQuads; }
    bool byQuads() const { return byQuads_; }
    // A piece's symbol buffer: a symbol at most for every position its
    // parse passes.
    size_t symbolBytes() const { return kSymbolBytes * (segment_ + overlap_ + kDataMargin); }
    // Gives a spare piece's memory back.
    void DropSpare() { spare_.pop_back(); }

    // The next segment's bytes, handed to `work` in a spare piece; 0 with
    // the reason.
    int SubmitNext(WorkQueue* work, int16_t* code) {
        // Pieces are used again, so that their memory is touched once.
        std::unique_ptr<Piece> piece = std::move(spare_.back());
        spare_.pop_back();
        piece->done.store(false, std::memory_order_relaxed);
        SegmentJob& job = piece->job;
        job.failed = false;
        job.begin = submitted_ * segment_;
        job.end = job.begin + segment_ < total_ ? job.begin + segment_ : total_;
        job.total = total_;
        job.overlap = overlap_;
        job.strategy = strategy_;
        job.byQuads = byQuads_;
        job.base = job.begin - (job.begin < kWindowSize ? job.begin : kWindowSize);
        const size_t dataEnd = job.end + overlap_ + kDataMargin < total_ ? job.end + overlap_ + kDataMargin : total_;
        job.length = dataEnd - job.base;
        if (!producer_->Need(dataEnd)) return Fail(code, DEFLATE_ERROR_ROWS);
        producer_->Copy(job.base, job.length, job.data.get(), producer_->Lends() ? &piece->lent : nullptr);
        std::memset(job.data.get() + job.length, 0, kSegmentPadding);
        producer_->Drop(job.end - (job.end < kWindowSize ? job.end : kWindowSize));
        queue_.push_back(std::move(piece));
        ++submitted_;
        work->Submit(queue_.back().get(), submitted_ == count_);
        return 1;
    }

    // The first piece is walked: it goes to the spares.
    void Retire() {
        spare_.push_back(std::move(queue_.front()));
        queue_.pop_front();
    }

private:
    DeflateStrategy strategy_;
    bool byQuads_ = false;
    Producer* producer_;
    size_t total_;
    size_t segment_ = 0;
    size_t overlap_ = 0;
    size_t count_ = 0;
    size_t submitted_ = 0;
    std::deque<std::unique_ptr<Piece>> queue_;
    std::vector<std::unique_ptr<Piece>> spare_;
};

// The cost of the stream to zlib, estimated from a parse of its first 16
// KiB on the calling thread, before any other thread starts: small, so that
// pictures zlib does in a few milliseconds pay little for the question. 1
// with the estimate in *sample, or 0 with the reason when the rows or
// memory ran out.
//
// zlib's time is estimated from that parse: about 3 ns a byte (hashing), 20
// a symbol (lazy evaluation, coding) and 3.5 for each string its searches
// compare (measured on a 2 GHz Xeon at level 6: 3 ns a byte for one colour,
// 24 for noise, 95 to 145 for photographs).
int SampleStream(const DeflateRows& rows, DeflateStrategy strategy, Producer* producer, ParserScratch* scratch,
                 DeflateSample* estimate, int16_t* code) {
    constexpr size_t kSampleBytes = 16 * 1024;
    const size_t total = rows.rowLength * rows.rows;
    SegmentJob sample;
    sample.end = sample.total = total < kSampleBytes ? total : kSampleBytes;
    sample.strategy = strategy;
    sample.counted = true;
    sample.length = sample.end;
    sample.data.reset(new (std::nothrow) uint8_t[sample.length + kSegmentPadding]);
    if (sample.data == nullptr) return Fail(code, DEFLATE_ERROR_MEMORY);
    if (!producer->Need(sample.end)) return Fail(code, DEFLATE_ERROR_ROWS);
    producer->Copy(0, sample.length, sample.data.get());
    std::memset(sample.data.get() + sample.length, 0, kSegmentPadding);
    ParseSegment(&sample, scratch, 0, kFreshState, 0, SIZE_MAX);
    if (sample.failed) return Fail(code, DEFLATE_ERROR_MEMORY);
    const double bytes = static_cast<double>(sample.end);
    const double nanoseconds = 3.0 * bytes + 20.0 * static_cast<double>(sample.symbolCount) +
                               3.5 * static_cast<double>(sample.candidates);
    estimate->zlibNanosecondsPerByte = nanoseconds / bytes;
    estimate->parseNanosecondsPerByte = estimate->zlibNanosecondsPerByte;
    estimate->symbolsPerByte = static_cast<double>(sample.symbolCount) / bytes;
    estimate->stringsSparedPerByte = static_cast<double>(sample.candidates - sample.quadCandidates) / bytes;
    estimate->streamBytes = total;
    estimate->strategy = strategy;
    return 1;
}

// What one more parsing thread costs the run in memory it fills (its
// tables, the piece it parses, the stream and rows that piece keeps waiting,
// the pages of its stack it uses), measured at 0.5 to 0.7 MB, 0.9 to 1.0
// with the tables of four bytes and the check in ranges; and what the
// run fills besides, 3 MB for a 12-megapixel photo on the calling thread
// alone, and about 1.3 MB more for the threads that make the rows and code
// the blocks.
constexpr size_t kFilledPerThread = 1024 * 1024;
constexpr size_t kFilledByTheRun = 5 * 1024 * 1024;
constexpr size_t kSecondHelpersFilled = 2 * 1024 * 1024;
// Parser tables for as many of `wanted` threads as the memory left allows,
// each with one more piece among the spares, all made on the calling
// thread: at most as many as fit in `memoryLeft` (a control group's limit,
// past which the process is killed, not refused), and no more than the
// address space left takes with their stacks and the run's growth, each
// beside `reserved` bytes another thread is to take meanwhile.
std::vector<ParserScratch> TablesForThreads(unsigned wanted, size_t memoryLeft, size_t reserved, bool byQuads,
                                            Pieces* pieces) {
    size_t fit = wanted;
    const size_t beside = kFilledByTheRun + reserved;
    if (memoryLeft != SIZE_MAX)
        fit = memoryLeft > beside ? std::min(fit, (memoryLeft - beside) / kFilledPerThread) : 0;
    std::vector<ParserScratch> tables;
    try {
        tables.reserve(fit);
    } catch (const std::bad_alloc&) {
        return tables;
    }
    while (tables.size() < fit) {
        ParserScratch scratch;
        if (!AllocateParserScratch(&scratch, byQuads) || !pieces->AddSpare()) break;
        tables.push_back(std::move(scratch));  // reserved: cannot throw
    }
    while (!tables.empty() && !AddressSpaceLeftFor(kRunGrowth + reserved + tables.size() * kStackSpace)) {
        tables.pop_back();
        pieces->DropSpare();
    }
    return tables;
}

// How a compression ended: its stream written and checked, failed, or left
// to zlib before anything was sent (zlib is to write it from the rows the
// producer kept).
enum class Compressed { kWritten, kFailed, kZlibInstead };

Compressed Failed(int16_t* code, int16_t reason) {
    Fail(code, reason);
    return Compressed::kFailed;
}

// What one compression works with.
struct Run {
    const DeflateRows& rows;
    DeflateStrategy strategy;
    const DeflateSettings& settings;
    DeflateSink& sink;
    Producer* producer;
    StreamCheck* check;
    ParserScratch* scratch;  // the calling thread's parser tables
};

// The threads' stream, or zlib instead where the sample or the memory says so.
Compressed Compress(const Run& run, int16_t* code) {
    const DeflateRows& rows = run.rows;
    const DeflateStrategy strategy = run.strategy;
    const DeflateSettings& settings = run.settings;
    Producer* producer = run.producer;
    StreamCheck* check = run.check;
    const unsigned threads = settings.threads > 0 ? settings.threads : 1;

    ParserScratch& scratch = *run.scratch;
    Pieces pieces(rows, strategy, settings, producer);
    WorkQueue work;  // after the pieces: its threads are joined before they go
    unsigned useful = threads;
    DeflateSample sample;
    if (settings.threadsFor != nullptr || settings.search == DeflateSearch::kChosen) {
        if (!SampleStream(rows, strategy, producer, &scratch, &sample, code)) return Compressed::kFailed;
    }
    // Searching by four bytes enters each string in two more tables, and
    // spares about 2.5 ns for each string of zlib's chains it does not
    // compare (a 12-megapixel photograph: 7.5 a byte spared, 43 ns a byte
    // of parse down to 27.5). Where the parse mostly enters strings, the
    // tables cost up to 3.4 ns a byte (a picture of one colour on 3
    // threads: 13.4 s, where every string took 8.0), about 3.0 on
    // photographs. The first 16 KiB spare fewer than the picture: 1.27
    // strings a byte for a 1080p photograph that spares 3.8 (0.87 of the
    // time by four bytes), 1.01 for an 8-bit one, which four bytes do not
    // make faster (1.00-1.01 of the time).
    sample.byQuads = settings.search == DeflateSearch::kSameFourBytes ||
                     (settings.search == DeflateSearch::kChosen && sample.stringsSparedPerByte > kQuadsFromSpared);
    if (sample.byQuads)
        sample.parseNanosecondsPerByte -= kSparedNanoseconds * sample.stringsSparedPerByte - kQuadEntryNanosecondsPerByte;
    if (settings.threadsFor != nullptr) {
        useful = settings.threadsFor(sample, threads);
        // A thread for every piece at most: more would only wait (a picture
        // of 1 MB has 16, a machine may have 64 processors).
        if (useful > pieces.count()) useful = static_cast<unsigned>(pieces.count());
    }
    if (useful == 0) return Compressed::kZlibInstead;
    // Without the memory for the tables, every string.
    pieces.SearchByQuads(sample.byQuads && AllocateParserScratch(&scratch, true));

    // What the stream cannot be written without comes first, then the
    // threads take what memory is left. Until the check starts nothing has
    // been sent and every row made is kept: zlib can still write it alone.
    // The stitcher's coding tables are large: on the heap, so that a small
    // stack limit of the process cannot end the conversion.
    CheckedSink checked(run.sink, check);
    std::unique_ptr<Stitcher> stitcher(new (std::nothrow) Stitcher(rows, checked, &scratch));
    const size_t walkedTogether = pieces.count() < 2 ? pieces.count() : 2;
    bool ready = stitcher != nullptr && stitcher->Ready(pieces.symbolBytes());
    for (size_t n = 0; ready && n < walkedTogether; ++n) ready = pieces.AddSpare();
    std::vector<ParserScratch> tables;
    const size_t memoryLeft = ready && useful > 1 && settings.memoryLeft != nullptr ? settings.memoryLeft() : SIZE_MAX;
    // The first parsing thread asks whether the running zlib writes the
    // threads' bytes (its probe deflates 16 KiB, a third of a millisecond)
    // while the calling thread starts the others: what that probe takes is
    // left to it.
    const size_t probing = settings.threadsAllowed != nullptr ? kProbeSpace : 0;
    if (ready && useful > 1)
        tables = TablesForThreads(useful - 1, memoryLeft, probing, pieces.byQuads(), &pieces);
    const unsigned working = work.Start(&tables, settings.threadsAllowed);
    if (!ready || (threads > 1 && working == 0)) return Compressed::kZlibInstead;
    // Two pieces are walked together, each working thread parses another,
    // and one more waits for whichever thread is free first (the calling
    // thread too, while one thread or none helps it).
    size_t inFlight = working + 3;
    // With more than one thread to help, the blocks are coded on one more
    // and the rows made on another: the calling thread's own work is then
    // the walk alone. A second coding thread halves the wait for a block
    // where the blocks are many for their bytes (noise: 14-23% less time
    // on 15 processors, photographs the same), and costs a processor:
    // only where one is left beside the parsing threads and the other
    // helpers (on 8 processors it made an 8-bit photograph 2% slower),
    // or, where the threads were asked for, from four parsing threads;
    // and only where every thread wanted had its memory.
    // The coding threads start first and leave the rows' thread its room.
    const bool decided = settings.threadsFor != nullptr;
    // A second coding thread and a second checking one fill about 1.5 MB
    // more: under a control group's limit, only where that is left too.
    const bool allStarted =
        working + 1 == useful &&
        (memoryLeft == SIZE_MAX ||
         memoryLeft >= kFilledByTheRun + probing + useful * kFilledPerThread + kSecondHelpersFilled);
    const bool roomForTwo =
        allStarted && (decided ? threads >= useful + kDeflateHelpingThreads : working >= kParsersForTwoCoders);
    const unsigned coders = roomForTwo ? 2 : 1;
    const bool coding = working >= 2 && AddressSpaceLeftFor(kRowsAheadSpace + BlockWriter::ThreadSpace(coders));
    // With two coding threads, one thread checking falls behind on an
    // unfiltered stream (a palette picture's) of many symbols a byte: an
    // 8-bit photograph of 0.6 symbols a byte took 4.3 ns a byte to inflate,
    // where the threads wrote it at 3.5, and its check ended 3-4 ms after
    // its last block, of 18. There two threads check it, in ranges of
    // blocks: 7-9% less time on 15 processors. Elsewhere the check keeps
    // up and two threads only cost time: 8-bit pictures of 0.1 symbols a
    // byte (1.9 ns a byte to inflate) 1-3% slower, true-colour photographs
    // searching every string (filtered, parsed more slowly) 3%.
    // The check's threads and memory come out of the room the parsing
    // threads left for the run, before the coding threads take theirs;
    // where no thread helps, zlib alone is faster and needs none.
    // Searching by four bytes, the parse of true colour outruns one thread
    // checking too: a 12-megapixel photograph took 130 ms to inflate on
    // one, where the threads wrote it in 137.
    const bool checkBehind = (strategy == DEFLATE_DEFAULT || pieces.byQuads()) &&
                             (!decided || sample.symbolsPerByte >= kSymbolsThatOutrunACheck);
    const bool inRanges = coding && roomForTwo && checkBehind &&
                          AddressSpaceLeftFor(kRangeHelpers * (kThreadStackBytes + kRangeHelperSpace) +
                                              kRowsAheadSpace + BlockWriter::ThreadSpace(coders));
    if (!(inRanges && check->StartRanges(kRangeHelpers, rows.rowLength * rows.rows)) && !check->Start())
        return Compressed::kZlibInstead;
    // The blocks' starts go to the check, whichever thread writes them.
    stitcher->MarkBlocksFor(check);
    if (coding && AddressSpaceLeftFor(kRowsAheadSpace + BlockWriter::ThreadSpace(coders)))
        stitcher->WriteOnThreads(check, coders);
    // The answer is waited for (or, where no thread started, found here)
    // before the rows go to the check: until then every row made is kept,
    // and zlib can still write the stream alone.
    if (settings.threadsAllowed != nullptr && !settings.threadsAllowed()) return Compressed::kZlibInstead;
    producer->StartChecking(working >= 2);
    check->BoundWaitingData();  // in what every thread left
    if (!stitcher->Start()) return Failed(code, DEFLATE_ERROR_SINK);

    for (size_t walked = 0; walked < pieces.count(); ++walked) {
        while (pieces.submitted() < pieces.count() && pieces.submitted() - walked < inFlight) {
            if (!pieces.HasSpare() && !pieces.AddSpare()) {
                // Memory for fewer pieces than threads: the pieces there
                // are go round, two of them at least.
                inFlight = pieces.submitted() - walked;
                break;
            }
            if (!pieces.SubmitNext(&work, code)) return Compressed::kFailed;
        }
        Piece* current = pieces[0];
        Piece* next = pieces.waiting() > 1 ? pieces[1] : nullptr;
        work.WaitFor(current, &scratch);
        if (next != nullptr) work.WaitFor(next, &scratch);
        if (!stitcher->Walk(&current->job, next != nullptr ? &next->job : nullptr, code)) return Compressed::kFailed;
        if (check->Failed()) {
            stitcher->StopWriting();  // no more stream goes to the check
            return check->Finish(code) ? Compressed::kWritten : Compressed::kFailed;
        }
        pieces.Retire();
    }
    if (!stitcher->Finish(producer->adler(), code)) return Compressed::kFailed;
    return check->Finish(code) ? Compressed::kWritten : Compressed::kFailed;
}

}  // namespace

int DeflateRowsInParallel(DeflateRows& rows, DeflateStrategy strategy, const DeflateSettings& settings,
                          DeflateSink& sink, int16_t* errorCode) {
    int16_t code = 0;
    int result = 0;
    try {
        size_t total = 0;
        if (rows.rows == 0 || rows.rowLength == 0 || !ByteCount(rows.rows, rows.rowLength, &total)) {
            code = DEFLATE_ERROR_SIZE;
        } else {
            // Outlive the threads' attempt: zlib may take the rows made for
            // it, and its buffers from the calling thread's parser.
            StreamCheck check;
            Producer producer(rows, &check, settings.threadsFor != nullptr || settings.threadsAllowed != nullptr,
                              kWindowSize + 3 * std::max(settings.segmentBytes, kSmallestSegment) + kOverlap +
                                  kDataMargin);
            ParserScratch scratch;
            Compressed compressed = Compressed::kFailed;
            if (!AllocateParserScratch(&scratch, false))
                code = DEFLATE_ERROR_MEMORY;
            else
                compressed = Compress(Run{rows, strategy, settings, sink, &producer, &check, &scratch}, &code);
            result = compressed == Compressed::kWritten ? 1 : 0;
            if (compressed == Compressed::kZlibInstead) {
                ZlibArena arena;
                arena.regions[0] = {reinterpret_cast<uint8_t*>(scratch.head.get()), kHashSize * sizeof(uint32_t), 0};
                arena.regions[1] = {reinterpret_cast<uint8_t*>(scratch.prev.get()),
                                    ParserScratch::kPrevEntries * sizeof(uint16_t), 0};
                result = DeflateRowsWithZlibIn(&arena, producer.rows(), producer.rowsMade(), rows, strategy, sink,
                                               &code);
            }
        }
    } catch (const std::bad_alloc&) {
        code = DEFLATE_ERROR_MEMORY;
    }
    if (result == 0 && errorCode != nullptr) *errorCode = code;
    return result;
}
