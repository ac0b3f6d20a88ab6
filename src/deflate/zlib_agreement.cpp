#include "zlib_agreement.h"

#include <zlib.h>

#include <vector>

namespace {

bool ReleaseOnTheList() { return ZlibReleaseWritesTheseBytes(zlibVersion()); }

// 16 KiB of rows as libpng hands them to zlib, filter byte first: runs,
// repeats at short and long distances, slowly changing and noisy bytes, so
// that literals, lazy matches and both kinds of blocks' codes all occur.
constexpr size_t kProbeRowBytes = 257;
constexpr size_t kProbeRows = 64;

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

bool ProbeAgrees(DeflateStrategy strategy) {
    if (!ReleaseOnTheList()) return false;
    try {
        const std::vector<uint8_t> rows = ProbeRows();
        std::vector<uint8_t> theirs;
        DeflateRowsInMemory ready(rows.data(), kProbeRowBytes, kProbeRows);
        DeflateToVector theirSink(&theirs);
        int16_t code = 0;
        if (!DeflateRowsWithZlib(rows.data(), kProbeRows, ready, strategy, theirSink, &code)) return false;
        // The program's compressor on this thread alone, in small segments,
        // so that the probe's stream is parsed and joined as a picture's is.
        DeflateRowsInMemory input(rows.data(), kProbeRowBytes, kProbeRows);
        std::vector<uint8_t> ours;
        DeflateToVector sink(&ours);
        DeflateSettings settings;
        settings.threads = 1;
        settings.segmentBytes = 4096;
        return DeflateRowsInParallel(input, strategy, settings, sink, &code) && theirs == ours;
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
