/* Preloaded into a command by bench/scaling.py: when the program exits, the
 * CPU time of the thread that called exit (the program's calling thread,
 * which returns from main) is appended to the file named by
 * MORVALIN_BENCH_THREAD_CPU, in seconds. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

__attribute__((destructor)) static void ReportCallingThreadCpu(void) {
    const char* path = getenv("MORVALIN_BENCH_THREAD_CPU");
    if (path == NULL) return;
    struct timespec cpu;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) != 0) return;
    FILE* out = fopen(path, "a");
    if (out == NULL) return;
    fprintf(out, "%.6f\n", (double)cpu.tv_sec + (double)cpu.tv_nsec / 1e9);
    fclose(out);
}
