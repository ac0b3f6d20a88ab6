// The bitmap reader's view of its source: reads front to back with seeks to
// absolute positions, on files and on sources that cannot seek (pipes,
// terminals), which give the same bytes a file would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

class SourceStream {
public:
    explicit SourceStream(FILE* file);

    // Reads up to `n` bytes at the current position; fewer at the end.
    size_t Read(uint8_t* out, size_t n);

    // Moves to `position`. On a source that cannot seek, a forward move reads
    // and discards, and a move back replays the bytes kept for it: the first
    // kHeadBytes always, and the range given to KeepForReplay. Past the end,
    // reads give nothing.
    void SeekTo(uint64_t position);

    // Asks that the bytes at [from, from + length) be kept if they pass by
    // before they are read, so that a later move back to them replays them.
    void KeepForReplay(uint64_t from, uint64_t length);

    // No further bytes need keeping (what is kept stays readable).
    void StopKeeping();

    // Whether a move back can reach every byte of the source: a file, or a
    // source whose bytes are still all being kept since KeepForReplay.
    bool CanSeek() const { return seekable_; }

    // Where a source that can seek ends, up to `limit`: the size its end
    // reports is only a hint (files of /proc and /sys, and some FUSE files,
    // say 0 or a round number), so the bytes are read until they end, from
    // that hint when the byte before it exists, else from `from`. False for
    // a source that cannot seek.
    bool FindEnd(uint64_t from, uint64_t limit, uint64_t* end);

    // Whether every byte since KeepForReplay's start is still being kept,
    // and whether keeping stopped for want of memory.
    bool KeepingAll() const { return keepingAll_; }
    // Whether every byte taken since KeepForReplay's start can still be
    // read again, kept or not kept any more.
    bool KeptAllSoFar() const {
        return seekable_ || (!keepFailed_ && (keepingAll_ || KeptEnd() >= std::min(consumed_, rangeEnd_)));
    }
    bool KeepFailed() const { return keepFailed_; }

    // Bytes taken from the source so far (sources that cannot seek).
    uint64_t Consumed() const { return consumed_; }

    // Every header the reader reads lies within them (138 bytes and masks).
    static constexpr size_t kHeadBytes = 256;

private:
    size_t ReadFromFile(uint8_t* out, size_t n);
    void Keep(const uint8_t* bytes, size_t n, uint64_t at);
    void AppendKept(const uint8_t* bytes, size_t n, uint64_t at);
    size_t Replay(uint8_t* out, size_t n);
    uint64_t KeptEnd() const { return keepFrom_ + keptBytes_; }

    FILE* file_;
    bool seekable_;
    uint64_t position_ = 0;  // where the next read starts
    uint64_t consumed_ = 0;  // bytes taken from the file so far
    uint8_t head_[kHeadBytes] = {};
    uint64_t keepFrom_ = 0;
    uint64_t keepEnd_ = 0;
    // Bytes [keepFrom_, keepFrom_ + keptBytes_), in blocks of kKeepBlock:
    // a kept picture never costs more than its bytes and one block, and is
    // never copied to grow.
    static constexpr size_t kKeepBlock = 1 << 20;
    std::vector<std::unique_ptr<uint8_t[]>> kept_;
    uint64_t keptBytes_ = 0;
    uint64_t rangeEnd_ = 0;  // the end KeepForReplay asked for
    bool keepingAll_ = false;
    bool keepFailed_ = false;
};
