#include "source_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform.h"

SourceStream::SourceStream(FILE* file) : file_(file) {
    // Reads are large, and a second pass must see the file as it is then,
    // not what a buffer kept from the first: no buffer.
    std::setvbuf(file, nullptr, _IONBF, 0);
    seekable_ = SourceCanSeek(file);
}

size_t SourceStream::ReadFromFile(uint8_t* out, size_t n) {
    const size_t got = std::fread(out, 1, n, file_);
    if (!seekable_) Keep(out, got, consumed_);
    consumed_ += got;
    return got;
}

void SourceStream::Keep(const uint8_t* bytes, size_t n, uint64_t at) {
    if (at < kHeadBytes) {
        const size_t head = static_cast<size_t>(std::min<uint64_t>(n, kHeadBytes - at));
        std::memcpy(head_ + at, bytes, head);
    }
    AppendKept(bytes, n, at);
}

void SourceStream::AppendKept(const uint8_t* bytes, size_t n, uint64_t at) {
    // The kept range grows only at its end, as the file is consumed in order.
    uint64_t next = KeptEnd();
    const uint64_t end = at + n;
    if (end <= next || next >= keepEnd_ || at > next) return;
    const uint64_t stop = std::min(end, keepEnd_);
    while (next < stop) {
        const size_t inBlock = static_cast<size_t>(keptBytes_ % kKeepBlock);
        if (inBlock == 0) {
            std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kKeepBlock]);
            bool added = block != nullptr;
            if (added) {
                try {
                    kept_.push_back(std::move(block));
                } catch (const std::bad_alloc&) {
                    added = false;
                }
            }
            if (!added) {
                // What cannot be kept reads as the end of the source; the
                // reader reports it rather than take it for a short file.
                keepEnd_ = next;
                keepingAll_ = false;
                keepFailed_ = true;
                return;
            }
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(kKeepBlock - inBlock, stop - next));
        std::memcpy(kept_.back().get() + inBlock, bytes + (next - at), take);
        keptBytes_ += take;
        next += take;
    }
}

size_t SourceStream::Replay(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n && position_ < consumed_) {
        const uint8_t* from = nullptr;
        uint64_t available = 0;
        if (position_ < kHeadBytes) {
            from = head_ + position_;
            available = std::min<uint64_t>(kHeadBytes, consumed_) - position_;
        } else if (position_ >= keepFrom_ && position_ < KeptEnd()) {
            const uint64_t offset = position_ - keepFrom_;
            from = kept_[static_cast<size_t>(offset / kKeepBlock)].get() + offset % kKeepBlock;
            available = std::min<uint64_t>(KeptEnd() - position_, kKeepBlock - offset % kKeepBlock);
        } else {
            break;
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(available, n - done));
        std::memcpy(out + done, from, take);
        done += take;
        position_ += take;
    }
    return done;
}

size_t SourceStream::Read(uint8_t* out, size_t n) {
    if (seekable_) return std::fread(out, 1, n, file_);
    size_t done = 0;
    if (position_ < consumed_) {
        done = Replay(out, n);
        // A byte behind the file position that was not kept cannot be read
        // again; it ends the source here.
        if (position_ < consumed_) return done;
    }
    const size_t got = ReadFromFile(out + done, n - done);
    position_ += got;
    return done + got;
}

void SourceStream::SeekTo(uint64_t position) {
    if (seekable_) {
        // A file on disk can always move there; past its end reads give nothing.
        SeekSource(file_, position);
        return;
    }
    if (position <= consumed_) {
        position_ = position;
        return;
    }
    uint8_t discard[16384];
    while (consumed_ < position) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof discard, position - consumed_));
        if (ReadFromFile(discard, want) < want) break;
    }
    position_ = consumed_;
}

void SourceStream::KeepForReplay(uint64_t from, uint64_t length) {
    if (seekable_) return;
    kept_.clear();
    keptBytes_ = 0;
    keepingAll_ = true;
    keepFailed_ = false;
    keepFrom_ = from;
    keepEnd_ = length > UINT64_MAX - from ? UINT64_MAX : from + length;
    rangeEnd_ = keepEnd_;
    // Bytes of the range that already went by lie in the head.
    if (from < consumed_) {
        if (from >= kHeadBytes) {
            keepEnd_ = keepFrom_;  // gone: cannot happen while only the head was read
            keepingAll_ = false;
            return;
        }
        const uint64_t stop = std::min<uint64_t>({consumed_, kHeadBytes, keepEnd_});
        const uint64_t end = keepEnd_;
        AppendKept(head_ + from, static_cast<size_t>(stop - from), from);
        keepEnd_ = stop < consumed_ ? KeptEnd() : end;
        // Bytes of the range that went by beyond the head are lost.
        if (stop < std::min(consumed_, end)) keepingAll_ = false;
    }
}

void SourceStream::StopKeeping() {
    keepEnd_ = KeptEnd();
    keepingAll_ = false;
}

bool SourceStream::FindEnd(uint64_t from, uint64_t limit, uint64_t* end) {
    if (!seekable_) return false;
    if (limit <= from) {
        *end = limit;
        return true;
    }
    uint64_t hint = 0;
    if (!SourceSize(file_, &hint)) hint = 0;
    // The size claimed (no more than is asked) stands when the byte before
    // it can be read.
    const uint64_t claimed = std::min(hint, limit);
    uint64_t at = from;
    uint8_t last = 0;
    if (claimed > from && SeekSource(file_, claimed - 1) && std::fread(&last, 1, 1, file_) == 1) at = claimed;
    if (at == limit) {
        *end = limit;
        return true;
    }
    // Read on to the end, as from a pipe: a regular file's reported size is
    // right, and this is one read that finds nothing.
    if (!SeekSource(file_, at)) return false;
    // Small: the stack may be a few pages (the program runs under a limit
    // of 24 KiB), and a file whose size is right is read here once, for
    // nothing.
    uint8_t discard[4096];
    while (at < limit) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof discard, limit - at));
        const size_t got = std::fread(discard, 1, want, file_);
        at += got;
        if (got < want) break;
    }
    *end = at;
    return true;
}
