// The bitmap reader's view of its source: reads front to back with seeks to
// absolute positions, on files and on sources that cannot seek (pipes,
// terminals), which give the same bytes a file would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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

    static constexpr size_t kHeadBytes = 64;

private:
    size_t ReadFromFile(uint8_t* out, size_t n);
    void Keep(const uint8_t* bytes, size_t n, uint64_t at);
    size_t Replay(uint8_t* out, size_t n);

    FILE* file_;
    bool seekable_;
    uint64_t position_ = 0;  // where the next read starts
    uint64_t consumed_ = 0;  // bytes taken from the file so far
    uint8_t head_[kHeadBytes] = {};
    uint64_t keepFrom_ = 0;
    uint64_t keepEnd_ = 0;
    std::vector<uint8_t> kept_;  // bytes [keepFrom_, keepFrom_ + kept_.size())
};
