// The program as the tests run it: build/morvalin's own code, except that a
// stream of the threads that is not kept fails the conversion instead of
// leaving the file to libpng alone, so that no test passes on libpng's work
// alone. The tests of what a user sees of such a fallback run build/morvalin.
#include "driver.h"

int main(int argc, char** argv) { return MorvalinMain(argc, argv, true); }
