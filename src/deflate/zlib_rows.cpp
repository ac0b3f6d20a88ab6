// Rows through the running zlib, one deflate() call a row, as libpng drives it.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "deflate.h"
#include "failure.h"
#include "zlib_rows.h"

namespace {

// zlib's state, ended however the stream ends.
struct ZlibStream {
    z_stream z;
    bool started = false;
    ZlibStream() { std::memset(&z, 0, sizeof z); }
    ~ZlibStream() {
        if (started) deflateEnd(&z);
    }
};

// zlib's window, chains and buffers placed in memory the caller has already
// touched, as far as it goes: fresh pages cost a fault each, which on some
// machines is a good part of an easy picture's time.
voidpf ArenaAlloc(voidpf opaque, uInt items, uInt size) {
    ZlibArena* arena = static_cast<ZlibArena*>(opaque);
    const size_t bytes = (size_t(items) * size + 63) & ~size_t(63);
    for (ZlibArena::Region& region : arena->regions) {
        if (region.bytes - region.used < bytes) continue;
        uint8_t* block = region.memory + region.used;
        region.used += bytes;
        return block;
    }
    return std::malloc(size_t(items) * size);
}

void ArenaFree(voidpf opaque, voidpf address) {
    ZlibArena* arena = static_cast<ZlibArena*>(opaque);
    for (const ZlibArena::Region& region : arena->regions)
        if (address >= region.memory && address < region.memory + region.bytes) return;
    std::free(address);
}

constexpr size_t kOutputBytes = 16384;

// One call of deflate(); its output goes to the sink as it comes.
int Deflate(ZlibStream* stream, uint8_t* output, const uint8_t* input, size_t length, int flush,
            DeflateSink& sink, int16_t* code) {
    z_stream& z = stream->z;
    z.next_in = const_cast<Bytef*>(input);
    z.avail_in = static_cast<uInt>(length);
    for (;;) {
        z.next_out = output;
        z.avail_out = static_cast<uInt>(kOutputBytes);
        const int status = deflate(&z, flush);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return Fail(code, DEFLATE_ERROR_MEMORY);
        const size_t made = kOutputBytes - z.avail_out;
        if (made > 0 && !sink.Write(output, made)) return Fail(code, DEFLATE_ERROR_SINK);
        const bool done = flush == Z_FINISH ? status == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0;
        if (done) return 1;
    }
}

}  // namespace

int DeflateRowsWithZlib(const uint8_t* ready, size_t readyRows, DeflateRows& rows, DeflateStrategy strategy,
                        DeflateSink& sink, int16_t* errorCode) {
    return DeflateRowsWithZlibIn(nullptr, ready, readyRows, rows, strategy, sink, errorCode);
}

void PlaceZlibStreamIn(z_stream* z, ZlibArena* arena) {
    z->zalloc = ArenaAlloc;
    z->zfree = ArenaFree;
    z->opaque = arena;
}

int DeflateRowsWithZlibIn(ZlibArena* arena, const uint8_t* ready, size_t readyRows, DeflateRows& rows,
                          DeflateStrategy strategy, DeflateSink& sink, int16_t* errorCode) {
    int16_t code = 0;
    int16_t* reason = errorCode != nullptr ? errorCode : &code;
    // A row must fit one call.
    if (rows.rowLength == 0 || rows.rowLength > 0xFFFFFFFFu || readyRows > rows.rows)
        return Fail(reason, DEFLATE_ERROR_MEMORY);
    ZlibStream stream;
    if (arena != nullptr) PlaceZlibStreamIn(&stream.z, arena);
    if (deflateInit2(&stream.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8,
                     strategy == DEFLATE_FILTERED ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK)
        return Fail(reason, DEFLATE_ERROR_MEMORY);
    stream.started = true;
    std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[kOutputBytes]);
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[rows.rowLength]);
    if (output == nullptr || row == nullptr) return Fail(reason, DEFLATE_ERROR_MEMORY);
    for (size_t r = 0; r < rows.rows; ++r) {
        const uint8_t* input = row.get();
        if (r < readyRows)
            input = ready + r * rows.rowLength;
        else if (!rows.Produce(row.get()))
            return Fail(reason, DEFLATE_ERROR_ROWS);
        if (!Deflate(&stream, output.get(), input, rows.rowLength, Z_NO_FLUSH, sink, reason)) return 0;
    }
    return Deflate(&stream, output.get(), nullptr, 0, Z_FINISH, sink, reason);
}
