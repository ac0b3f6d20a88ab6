/* Preloaded into the program, it reports another zlib than the one linked:
 * MORVALIN_SHIM_ZLIB_VERSION, or zlib-ng's compatible build by default. */
#include <stdlib.h>

const char* zlibVersion(void) {
    const char* version = getenv("MORVALIN_SHIM_ZLIB_VERSION");
    return version != NULL ? version : "1.3.1.zlib-ng";
}
