/* Preloaded into the program, it reports another zlib than the one linked. */
const char* zlibVersion(void) { return "1.3.1"; }
