// Whether the zlib this process runs with writes, at libpng's settings, the
// very stream the program's own compressor writes: only then may a
// picture's IDAT data be compressed on several cores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "deflate.h"

// True when the running zlib is a release whose streams were compared and
// found the same (1.2.11, 1.2.12, 1.2.13, 1.3, 1.3.1: nothing in matching,
// hashing, the configuration table or tree building changed between them),
// and a probe of rows, deflated by it as libpng deflates them, gives the
// stream the program's compressor writes for them. The probe runs once per
// strategy per process, the first time a picture would use the threads: it
// catches a zlib patched under a plain version string. Safe to ask from two
// threads at once: the second waits for the first's answer.
bool RunningZlibWritesTheSameBytes(DeflateStrategy strategy);
// The most a probe maps and fills: zlib's state at libpng's settings (262
// KiB), the probe's rows and the two streams.
constexpr size_t kProbeSpace = 384 * 1024;

// The probe: its rows, and what the stream the program's compressor writes
// for them must be, its length and two checksums of its bytes. The tests
// hold the compressor to these, so that the probe itself needs zlib's
// stream alone.
constexpr size_t kProbeRowBytes = 257;
constexpr size_t kProbeRows = 64;
std::vector<uint8_t> ProbeRows();
struct StreamPrint {
    size_t length = 0;
    uint32_t crc = 0;
    uint32_t adler = 0;
    bool operator==(const StreamPrint& other) const {
        return length == other.length && crc == other.crc && adler == other.adler;
    }
};
StreamPrint PrintOf(const std::vector<uint8_t>& stream);
StreamPrint ProbesPrint(DeflateStrategy strategy);
