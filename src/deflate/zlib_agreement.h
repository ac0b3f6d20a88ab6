// Whether the zlib this process runs with writes, at libpng's settings, the
// very stream the program's own compressor writes: only then may a
// picture's IDAT data be compressed on several cores.
#pragma once

#include "deflate.h"

// True when the running zlib is a release whose streams were compared and
// found the same (1.2.11, 1.2.12, 1.2.13, 1.3, 1.3.1: nothing in matching,
// hashing, the configuration table or tree building changed between them),
// and a probe of filtered rows, deflated by it as libpng deflates them and by
// the program's compressor, gives the same bytes. The probe runs once per
// strategy per process, the first time a picture would use the threads: it
// catches a zlib patched under a plain version string.
bool RunningZlibWritesTheSameBytes(DeflateStrategy strategy);
