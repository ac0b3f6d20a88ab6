#include "driver.h"

// Exit status 1 means the picture was converted and 0 means usage or failure:
// the reverse of the usual habit, kept because scripts rely on it.
int main(int argc, char** argv) { return MorvalinMain(argc, argv); }
