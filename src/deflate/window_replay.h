// When zlib fills and slides its window, without the bytes.
//
// The choices of the parse do not depend on when input arrives, but two
// things do: a block can be sent stored only while its first byte is still in
// the window, and right after a slide the string at window position 0 cannot
// be matched. Both follow from the moments zlib fills its window, which this
// replays from the row length alone, as libpng hands zlib one row per call.
#pragma once

#include <cstddef>

#include "zlib_settings.h"

class WindowReplay {
public:
    WindowReplay(size_t rowLength, size_t rows) : rowLength_(rowLength), rowsLeft_(rows) {}

    // The stream position at window position 0.
    size_t base() const { return base_; }

    // True when zlib would not touch its window at a loop top at `t`: it
    // holds enough bytes ahead.
    bool Quiet(size_t t) const { return end_ - t >= kMinLookahead; }

    // Loop tops up to this one (where positive) are quiet, as long as no
    // other is visited.
    size_t LastQuiet() const { return end_ >= kMinLookahead ? end_ - kMinLookahead : 0; }

    // The parse stands at the top of its loop at stream position `t`.
    // Returns true when the window slid there.
    bool Visit(size_t t) {
        bool slid = false;
        while (end_ - t < kMinLookahead) {
            // fill_window: slide first when the position is far enough in,
            // then read as much of the pending input as fits.
            do {
                size_t room = kBufferSize - (end_ - base_);
                if (t - base_ >= kSlideAt) {
                    base_ += kWindowSize;
                    room += kWindowSize;
                    slid = true;
                }
                if (pending_ == 0) break;
                const size_t n = pending_ < room ? pending_ : room;
                end_ += n;
                pending_ -= n;
            } while (end_ - t < kMinLookahead && pending_ != 0);
            if (end_ - t >= kMinLookahead || rowsLeft_ == 0) break;
            // deflate() returns for more input; libpng calls it with the next row.
            pending_ = rowLength_;
            --rowsLeft_;
        }
        return slid;
    }

private:
    // zlib's buffer holds two windows; it slides by one once the position
    // passes the second window less the lookahead.
    static constexpr size_t kBufferSize = 2 * kWindowSize;
    static constexpr size_t kSlideAt = kWindowSize + kMaxDistance;

    size_t rowLength_;
    size_t rowsLeft_;
    size_t pending_ = 0;  // bytes of the current row not yet in the window
    size_t base_ = 0;
    size_t end_ = 0;      // stream position after the last byte in the window
};
