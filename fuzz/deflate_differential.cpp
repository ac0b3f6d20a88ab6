#include "deflate_differential.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deflate.h"

namespace {

std::string Zlib(const std::vector<uint8_t>& stream, size_t rowLength, bool filtered) {
    std::string out;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (deflateInit2(&z, 6, Z_DEFLATED, 15, 8, filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    unsigned char buffer[16384];
    const size_t rows = stream.size() / rowLength;
    for (size_t r = 0; r <= rows; ++r) {
        const int flush = r < rows ? Z_NO_FLUSH : Z_FINISH;
        z.next_in = const_cast<Bytef*>(stream.data() + r * rowLength);
        z.avail_in = r < rows ? static_cast<uInt>(rowLength) : 0;
        int status;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            status = deflate(&z, flush);
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - z.avail_out);
        } while (z.avail_in != 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }
    deflateEnd(&z);
    return out;
}

struct RowFeed {
    const uint8_t* next;
    size_t rowLength;
};

}  // namespace

void ExpectParallelDeflateMatchesZlib(const uint8_t* data, size_t size, size_t longest) {
    static const bool reproduced = std::strcmp(zlibVersion(), kDeflateZlibVersion) == 0;
    if (!reproduced || size < 8) return;
    const bool filtered = (data[0] & 1) != 0;
    const unsigned threads = 1 + (data[0] >> 1) % 3;
    const size_t segment = 1024u << (data[0] >> 3) % 7;
    // Copies of the input, each shifted by `step`: long matches at the
    // input's length when `step` is 0, near misses otherwise.
    const uint8_t step = data[1];
    const size_t length = longest == 0 ? 0 : (data[2] | size_t(data[3]) << 8 | size_t(data[4]) << 16) % longest + 1;
    const size_t rowLength = 1 + (data[5] | size_t(data[6]) << 8) % length;
    data += 7;
    size -= 7;
    std::vector<uint8_t> stream(length - length % rowLength);
    if (stream.empty()) return;
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(data[i % size] + (i / size) * step);

    const std::string expected = Zlib(stream, rowLength, filtered);
    RowFeed feed{stream.data(), rowLength};
    DeflateRows input;
    input.rowLength = rowLength;
    input.rows = stream.size() / rowLength;
    input.context = &feed;
    input.produce = [](void* context, uint8_t* row) {
        RowFeed* f = static_cast<RowFeed*>(context);
        std::memcpy(row, f->next, f->rowLength);
        f->next += f->rowLength;
    };
    std::string actual;
    DeflateSink sink;
    sink.context = &actual;
    sink.write = [](void* context, const uint8_t* bytes, size_t n) {
        static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), n);
        return true;
    };
    DeflateSettings settings;
    settings.threads = threads;
    settings.segmentBytes = segment;
    int16_t code = 0;
    if (!DeflateRowsInParallel(input, filtered ? DEFLATE_FILTERED : DEFLATE_DEFAULT, settings, sink, &code) ||
        actual != expected)
        std::abort();
}
