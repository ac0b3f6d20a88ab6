/* Preloaded into the program, it makes zlib's inflate change the first byte
 * it ever gives back, as if the stream checked held one wrong byte. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <zlib.h>

int inflate(z_streamp stream, int flush) {
    static int (*real)(z_streamp, int) = 0;
    static int changed = 0;
    if (real == 0) real = (int (*)(z_streamp, int))dlsym(RTLD_NEXT, "inflate");
    Bytef* out = stream->next_out;
    const int result = real(stream, flush);
    if (!changed && stream->next_out != out) {
        out[0] ^= 1;
        changed = 1;
    }
    return result;
}
