// The parallel compressor against zlib on bytes a fuzzer chose.
#pragma once

#include <cstddef>
#include <cstdint>

// `data` is read as a recipe for a stream of up to `longest` bytes, not as
// the stream: a strategy, a thread count, a segment size, a row length and
// a length, then up to 64 operations on a stream of zeros, each placed near
// a landmark (a window slide, a segment boundary, a multiple of the window):
// runs, literals, copies from chosen distances, strings planted both at a
// slide and at its far head, noise of a few values or of any byte, single
// bytes that set a run's phase.
// Raw bytes would almost never build such structure at such distances.
// Aborts unless the parallel compressor keeps its stream and that stream is
// zlib's. Does nothing when the linked zlib is not a release reproduced.
// Segments are a power of two from 1 KiB to 128 KiB, as the program's are;
// with `anySegmentSize`, any size from 1 KiB to 65 KiB, so that a far head
// or a parse's stop can fall at a join, which powers of two never let happen,
// or (flag 8) a size that puts a parse's stop or a segment's beginning a few
// bytes from a window slide.
void ExpectParallelDeflateMatchesZlib(const uint8_t* data, size_t size, size_t longest, bool anySegmentSize = false);
