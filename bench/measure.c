/* Runs one command and reports its wall time, CPU time, peak resident memory
 * and exit status:  measure [-c PROCESSORS] COMMAND [ARGUMENT...]
 * With -c the command may run on its first PROCESSORS processors only, as
 * taskset would hold it, without taskset's own start-up in the figures.
 * prints "wall_seconds cpu_seconds peak_rss_kib status" on standard output;
 * the command's own output goes to /dev/null. A small launcher of its own,
 * because a child forked from a large process (Python, say) inherits that
 * process's peak as its own. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The first `count` processors of the ones this process may use. */
static int Limit(int count) {
    cpu_set_t allowed, chosen;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    CPU_ZERO(&chosen);
    for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &chosen);
        --count;
    }
    return count == 0 ? sched_setaffinity(0, sizeof chosen, &chosen) : -1;
}

int main(int argc, char** argv) {
    int processors = 0;
    if (argc > 2 && strcmp(argv[1], "-c") == 0) {
        processors = atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc < 2) return 2;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (processors > 0 && Limit(processors) != 0) _exit(126);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) return 2;
    clock_gettime(CLOCK_MONOTONIC, &end);
    double wall = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                 usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    printf("%.6f %.6f %ld %d\n", wall, cpu, usage.ru_maxrss,
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
