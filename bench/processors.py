"""All processors against one, and against the floor, on classes of picture
that compress very differently; then a folder of them converted as the
README's recipe converts it.

    processors.py MEASURE MORVALIN FLOOR WORK_DIR [RUNS]

Each picture is converted RUNS times by each of: morvalin with every
processor it may use, morvalin held to one (the launcher sets the affinity,
as taskset would) and the floor, taking turns. Prints the median wall and
CPU times and their ratios, then the recipe's wall time over a folder of
mixed pictures, one conversion per processor, with the threads each
conversion would choose, with MORVALIN_THREADS=1, and with the floor.
"""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = [(64, 64), (512, 512), (1024, 768), (1920, 1080), (4000, 3000), (8000, 8000)]
KINDS = ["flat", "grey", "ramp", "document", "screen", "photo", "photo8", "noise"]
# 8000 x 8000 only where it takes seconds, not minutes, to make and convert.
LARGEST = {"flat", "ramp", "photo8"}


def run(measure, command, env=None):
    out = subprocess.run([measure] + command, capture_output=True, text=True, env=env, check=True).stdout.split()
    return float(out[0]), float(out[1])


def main():
    measure, morvalin, floor, work = (os.path.abspath(a) for a in sys.argv[1:5])
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    os.makedirs(work, exist_ok=True)
    print("| Picture | all wall ms | one wall ms | floor wall ms | all / one wall | all / one CPU | all / floor wall |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for kind in KINDS:
        for width, height in SIZES:
            if width == 8000 and kind not in LARGEST:
                continue
            bmp = os.path.join(work, f"{kind}-{width}x{height}.bmp")
            if not os.path.exists(bmp):
                subprocess.run(["/usr/bin/python3", os.path.join(HERE, "classes.py"), kind, str(width), str(height),
                                bmp], check=True)
            png = os.path.join(work, "out.png")
            times = {"all": [], "one": [], "floor": []}
            commands = [("all", [morvalin, bmp, png]), ("one", ["-c", "1", morvalin, bmp, png]),
                        ("floor", [floor, bmp, png])]
            # Quick conversions are timed more often: the machine's noise is
            # milliseconds. The order turns each round.
            rounds = runs if os.path.getsize(bmp) > 8 << 20 else 4 * runs
            for round in range(rounds + 1):  # the first round warms up
                for name, command in commands[round % 3:] + commands[:round % 3]:
                    times[name].append(run(measure, command))
            med = {name: (statistics.median(w for w, _ in t[1:]), statistics.median(c for _, c in t[1:]))
                   for name, t in times.items()}
            print(f"| {kind} {width}x{height} | {med['all'][0] * 1e3:.1f} | {med['one'][0] * 1e3:.1f} | "
                  f"{med['floor'][0] * 1e3:.1f} | {med['all'][0] / med['one'][0]:.2f} | "
                  f"{med['all'][1] / med['one'][1]:.2f} | {med['all'][0] / med['floor'][0]:.2f} |", flush=True)
            if width == 8000:
                os.remove(bmp)

    # A folder: four of each kind at 1920 x 1080, and two larger pictures.
    folder = os.path.join(work, "folder")
    os.makedirs(folder, exist_ok=True)
    for kind in KINDS:
        for n in range(4):
            path = os.path.join(folder, f"{kind}{n}.bmp")
            if not os.path.exists(path):
                os.link(os.path.join(work, f"{kind}-1920x1080.bmp"), path)
    for kind in ("photo", "ramp"):
        path = os.path.join(folder, f"{kind}-large.bmp")
        if not os.path.exists(path):
            os.link(os.path.join(work, f"{kind}-4000x3000.bmp"), path)
    recipe = ("find . -maxdepth 1 -name '*.bmp' -print0 | "
              "xargs -0 -r -n 1 -P \"$(nproc)\" sh -c '\"$0\" \"$1\" \"${1%.*}.png\" >/dev/null; true' \"$CONVERTER\"")
    results = {"threads where they pay": [], "MORVALIN_THREADS=1": [], "floor": []}
    for _ in range(runs + 1):
        for name in results:
            for png in (f for f in os.listdir(folder) if f.endswith(".png")):
                os.remove(os.path.join(folder, png))
            env = dict(os.environ, CONVERTER=floor if name == "floor" else morvalin)
            env.pop("MORVALIN_THREADS", None)
            if name == "MORVALIN_THREADS=1":
                env["MORVALIN_THREADS"] = "1"
            start = time.monotonic()
            subprocess.run(["sh", "-c", recipe], cwd=folder, env=env, check=True)
            results[name].append(time.monotonic() - start)
    print()
    print(f"| A folder of {len(os.listdir(folder)) // 2} pictures, one conversion per processor | wall s |")
    print("|---|---:|")
    for name, t in results.items():
        print(f"| {name} | {statistics.median(t[1:]):.2f} |")


if __name__ == "__main__":
    main()
