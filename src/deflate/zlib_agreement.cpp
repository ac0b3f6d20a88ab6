#include "zlib_agreement.h"

#include <zlib.h>

#include <vector>

namespace {

bool ReleaseOnTheList() { return ZlibReleaseWritesTheseBytes(zlibVersion()); }

}  // namespace

// 16 KiB of rows as libpng hands them to zlib, filter byte first: runs,
// repeats at short and long distances, slowly changing and noisy bytes, so
// that literals, lazy matches and both kinds of blocks' codes all occur.
std::vector<uint8_t> ProbeRows() {
    std::vector<uint8_t> rows(kProbeRowBytes * kProbeRows);
    uint32_t noise = 12345;
    for (size_t r = 0; r < kProbeRows; ++r) {
        uint8_t* row = rows.data() + r * kProbeRowBytes;
        row[0] = static_cast<uint8_t>(r % 5);
        for (size_t i = 1; i < kProbeRowBytes; ++i) {
            noise = noise * 1103515245u + 12345u;
            const uint8_t random = static_cast<uint8_t>(noise >> 24);
            switch (r % 4) {
                case 0:  // runs
                    row[i] = static_cast<uint8_t>(i / 16);
                    break;
                case 1:  // short repeats
                    row[i] = static_cast<uint8_t>((i * 7 + r) & 0x3F);
                    break;
                case 2:  // the row two rows up, a bit changed here and there
                    row[i] = r >= 2 ? static_cast<uint8_t>(rows[(r - 2) * kProbeRowBytes + i] ^ (random & 1)) : random;
                    break;
                default:  // literals
                    row[i] = random;
                    break;
            }
        }
    }
    return rows;
}

StreamPrint PrintOf(const std::vector<uint8_t>& stream) {
    StreamPrint print;
    print.length = stream.size();
    print.crc = static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), stream.data(), stream.size()));
    print.adler = static_cast<uint32_t>(adler32_z(adler32(0, nullptr, 0), stream.data(), stream.size()));
    return print;
}

// The program's compressor's streams for the probe's rows, as the tests
// find them.
StreamPrint ProbesPrint(DeflateStrategy strategy) {
    StreamPrint print;
    if (strategy == DEFLATE_FILTERED) {
        print.length = 6058;
        print.crc = 0x74fa32b4;
        print.adler = 0xe7cca189;
    } else {
        print.length = 5969;
        print.crc = 0xb50feb2d;
        print.adler = 0xedff82ff;
    }
    return print;
}

namespace {

bool ProbeAgrees(DeflateStrategy strategy) {
    if (!ReleaseOnTheList()) return false;
    try {
        const std::vector<uint8_t> rows = ProbeRows();
        std::vector<uint8_t> theirs;
        DeflateRowsInMemory ready(rows.data(), kProbeRowBytes, kProbeRows);
        DeflateToVector theirSink(&theirs);
        int16_t code = 0;
        if (!DeflateRowsWithZlib(rows.data(), kProbeRows, ready, strategy, theirSink, &code)) return false;
        return PrintOf(theirs) == ProbesPrint(strategy);
    } catch (const std::bad_alloc&) {
        return false;  // no memory for a probe: libpng alone, as without one
    }
}

}  // namespace

bool RunningZlibWritesTheSameBytes(DeflateStrategy strategy) {
    if (strategy == DEFLATE_FILTERED) {
        static const bool filtered = ProbeAgrees(DEFLATE_FILTERED);
        return filtered;
    }
    static const bool unfiltered = ProbeAgrees(DEFLATE_DEFAULT);
    return unfiltered;
}
