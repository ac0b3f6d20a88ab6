"""Wall time and the calling thread's CPU time against the number of threads,
on the benchmark corpus: how far the threads scale, and how much of the
wall time the calling thread is busy (the part no other thread can take).

    scaling.py MEASURE MORVALIN SHIM CORPUS_DIR OUT_DIR [RUNS] [COUNTS]

COUNTS is a comma-separated list of MORVALIN_THREADS values (default 1, 2,
4, 8, ... up to the processors this process may use, and that number).
Each count is run RUNS times per picture (default 5) after a warm-up, the
counts taking turns; medians are printed. The bytes of every run are
compared with those of MORVALIN_THREADS=1.
"""
import os
import statistics
import subprocess
import sys


def main():
    measure, morvalin, shim, corpus, out = (os.path.abspath(a) for a in sys.argv[1:6])
    runs = int(sys.argv[6]) if len(sys.argv) > 6 else 5
    processors = len(os.sched_getaffinity(0))
    if len(sys.argv) > 7:
        counts = [int(c) for c in sys.argv[7].split(",")]
    else:
        counts = sorted({1, processors} | {c for c in (2, 4, 8, 16, 32, 64) if c < processors})
    os.makedirs(out, exist_ok=True)
    cpu_file = os.path.join(out, "calling-thread-cpu")
    pictures = sorted(f for f in os.listdir(corpus) if f.endswith(".bmp"))
    header = "| Picture | " + " | ".join(f"{c} wall ms" for c in counts) + " | " + \
        " | ".join(f"{c} caller %" for c in counts) + " |"
    print(f"{processors} processors; wall: median ms; caller: the calling thread's CPU time, "
          "as a share of the wall time")
    print()
    print(header)
    print("|---|" + "---:|" * (2 * len(counts)))
    for picture in pictures:
        source = os.path.join(corpus, picture)
        walls = {c: [] for c in counts}
        callers = {c: [] for c in counts}
        reference = None
        for round_ in range(runs + 1):
            for count in counts:
                target = os.path.join(out, f"{count}.png")
                env = dict(os.environ, MORVALIN_THREADS=str(count), LD_PRELOAD=shim,
                           MORVALIN_BENCH_THREAD_CPU=cpu_file)
                if os.path.exists(cpu_file):
                    os.remove(cpu_file)
                result = subprocess.run([measure, morvalin, source, target], capture_output=True, text=True,
                                        env=env, check=True).stdout.split()
                with open(cpu_file) as f:
                    caller = float(f.read().split()[0])  # the program exits before the launcher
                with open(target, "rb") as f:
                    data = f.read()
                if reference is None:
                    reference = data
                elif data != reference:
                    sys.exit(f"{picture}: MORVALIN_THREADS={count} wrote other bytes")
                if round_ > 0:
                    walls[count].append(float(result[0]) * 1000.0)
                    callers[count].append(caller * 1000.0)
        wall = {c: statistics.median(walls[c]) for c in counts}
        caller = {c: statistics.median(callers[c]) for c in counts}
        print(f"| {picture} | " + " | ".join(f"{wall[c]:.1f}" for c in counts) + " | " +
              " | ".join(f"{100.0 * caller[c] / wall[c]:.0f}" for c in counts) + " |")


if __name__ == "__main__":
    main()
