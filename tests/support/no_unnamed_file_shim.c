/* Preloaded into the program, it makes openat refuse unnamed files
 * (O_TMPFILE) with EOPNOTSUPP, as file systems without them do, so that the
 * named temporary file is tested on every file system. Every other open
 * goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>

typedef int (*OpenAt)(int, const char*, int, ...);

/* O_TMPFILE holds O_DIRECTORY's bit too: both must be set. */
static int Refused(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

/* The mode is read only where the flags say there is one. */
static int OpenOrRefuse(const char* symbol, int directory, const char* path, int flags, va_list arguments) {
    if (Refused(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    OpenAt next = (OpenAt)dlsym(RTLD_NEXT, symbol);
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) mode = va_arg(arguments, mode_t);
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next(directory, path, flags, mode);
}

/* Both names a program may call it by. */
#define OPEN_OR_REFUSE(symbol)                                                \
    int symbol(int directory, const char* path, int flags, ...) {             \
        va_list arguments;                                                    \
        va_start(arguments, flags);                                           \
        const int fd = OpenOrRefuse(#symbol, directory, path, flags, arguments); \
        va_end(arguments);                                                    \
        return fd;                                                            \
    }
OPEN_OR_REFUSE(openat)
OPEN_OR_REFUSE(openat64)
