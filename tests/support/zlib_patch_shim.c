/* Preloaded into the program, it is a zlib patched under its plain version
 * string: deflate at the default level compresses as level 5 does, so its
 * streams differ from the release's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <zlib.h>

int deflateInit2_(z_streamp stream, int level, int method, int windowBits, int memLevel, int strategy,
                  const char* version, int size) {
    typedef int (*Init)(z_streamp, int, int, int, int, int, const char*, int);
    static Init real = 0;
    if (real == 0) real = (Init)dlsym(RTLD_NEXT, "deflateInit2_");
    return real(stream, level == Z_DEFAULT_COMPRESSION ? 5 : level, method, windowBits, memLevel, strategy, version,
                size);
}
