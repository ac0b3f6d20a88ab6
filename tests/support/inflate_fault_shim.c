/* Preloaded into the program, it makes zlib's inflate change one byte of the
 * first stream longer than the program's probe of zlib (16 KiB), as if the
 * picture's stream checked held one wrong byte. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <zlib.h>

int inflate(z_streamp stream, int flush) {
    static int (*real)(z_streamp, int) = 0;
    static int changed = 0;
    if (real == 0) real = (int (*)(z_streamp, int))dlsym(RTLD_NEXT, "inflate");
    Bytef* out = stream->next_out;
    const int result = real(stream, flush);
    if (!changed && stream->total_out > 20000 && stream->next_out != out) {
        out[0] ^= 1;
        changed = 1;
    }
    return result;
}
