"""Times morvalin against the floor and against the converters a user would
pick instead, on every bitmap of the corpus.

    compare.py MEASURE MORVALIN FLOOR CORPUS_DIR WORK_DIR [RUNS] [NAME=BINARY...]

MEASURE is the launcher that reports a command's times and peak memory
(bench/measure.c). Each NAME=BINARY is another build of morvalin timed in the
same run, an earlier one for instance.

morvalin runs three times per round: held to one processor (libpng then
compresses alone), to two, and with all the processors it may use (its IDAT
data is then compressed on all of them); the launcher sets the affinity, as
taskset would.

For each picture and tool: median wall time over RUNS runs (after one
warm-up), median CPU time, peak resident memory, output size, and whether the
output decodes to the source's pixels; whether morvalin's outputs are byte
for byte the floor's, or at least the same whatever the number of threads.
Then, for morvalin, the ratios to the floor and to the fastest peer whose
output is within 10% of its size, and the instruction counts of morvalin and
the floor under callgrind on the small pictures.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys

import numpy as np
from PIL import Image

PYTHON = "/usr/bin/python3"


def tools(morvalin, floor, extras):
    """(name, command builder, exit status of a success, processors or 0 for
    all). The peers run with their defaults, from Debian's packages."""
    found = []
    processors = len(os.sched_getaffinity(0))
    found.append(("morvalin/1", lambda s, o: ["-c", "1", morvalin, s, o], 1))
    if processors >= 2:
        found.append(("morvalin/2", lambda s, o: ["-c", "2", morvalin, s, o], 1))
    found.append((f"morvalin/all ({processors})", lambda s, o: [morvalin, s, o], 1))
    for name, binary in extras:
        found.append((name, lambda s, o, b=binary: [b, s, o], 1))
    found.append(("floor", lambda s, o: [floor, s, o], 0))
    # The ImageMagick 6 binary itself, not any wrapper in front of `convert`.
    im = shutil.which("convert-im6.q16") or shutil.which("magick")
    if im:
        found.append(("ImageMagick", lambda s, o: [im, s, o], 0))
    if shutil.which("gm"):
        found.append(("GraphicsMagick", lambda s, o: ["gm", "convert", s, o], 0))
    if shutil.which("bmptopnm") and shutil.which("pnmtopng"):
        found.append(("netpbm", lambda s, o: ["sh", "-c", 'bmptopnm "$1" 2>/dev/null | pnmtopng > "$2" 2>/dev/null',
                                               "sh", s, o], 0))
    if shutil.which("vips"):
        found.append(("libvips", lambda s, o: ["vips", "copy", s, o], 0))
    found.append(("Pillow", lambda s, o: [PYTHON, "-c",
                                           "import sys; from PIL import Image; "
                                           "Image.open(sys.argv[1]).save(sys.argv[2])", s, o], 0))
    return found


def run_once(measure, command):
    """Runs one command through the launcher; returns (wall seconds, CPU
    seconds, peak RSS in MiB, exit status). CPU time and peak cover the
    process and the children it waited for (both halves of a pipeline
    through its shell; the peak is the larger of the two)."""
    out = subprocess.run([measure] + command, capture_output=True, text=True, check=True).stdout
    wall, cpu, rss, status = out.split()
    return float(wall), float(cpu), int(rss) / 1024, int(status)


def pixels(path):
    return np.asarray(Image.open(path).convert("RGB"))


def measure(launcher, corpus, work, runs, morvalin, floor, extras):
    results = {}
    pictures = sorted(f for f in os.listdir(corpus) if f.endswith(".bmp"))
    for picture in pictures:
        source = os.path.join(corpus, picture)
        expected = pixels(source)
        # The tools take turns within each round, so that a machine whose
        # speed drifts (a shared host) slows them all alike.
        candidates = tools(morvalin, floor, extras)
        outputs = {name: os.path.join(work, f"{os.path.splitext(picture)[0]}.{re.sub(r'[^A-Za-z0-9]+', '-', name)}.png")
                   for name, _, _ in candidates}
        samples = {name: [] for name, _, _ in candidates}
        for i in range(runs + 1):
            for name, build, _ in candidates:
                if os.path.exists(outputs[name]):
                    os.remove(outputs[name])
                sample = run_once(launcher, build(source, outputs[name]))
                if i > 0:  # the first round warms the caches
                    samples[name].append(sample)
        for name, _, success in candidates:
            output = outputs[name]
            ok = all(s[3] == success for s in samples[name]) and os.path.exists(output)
            decodes = ok and np.array_equal(pixels(output), expected)
            content = b""
            if ok and (name.startswith("morvalin/") or name == "floor"):
                with open(output, "rb") as produced:
                    content = produced.read()
            results[(picture, name)] = {
                "bytes": content,
                "wall": statistics.median(s[0] for s in samples[name]),
                "cpu": statistics.median(s[1] for s in samples[name]),
                "rss": max(s[2] for s in samples[name]),
                "size": os.path.getsize(output) if ok else 0,
                "exact": decodes,
                "ok": ok,
            }
            print(f"  {picture:28} {name:15} {results[(picture, name)]['wall'] * 1000:9.1f} ms",
                  file=sys.stderr)
    return pictures, results


def instructions(command):
    """Instructions executed by a command, counted by callgrind."""
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                          capture_output=True, text=True)
    match = re.search(r"Collected : (\d+)", done.stderr)
    return int(match.group(1)) if match else 0


def print_tables(pictures, results, names):
    columns = [("wall", "Median wall time (ms)", lambda r: f"{r['wall'] * 1000:.1f}"),
               ("cpu", "Median CPU time (ms)", lambda r: f"{r['cpu'] * 1000:.1f}"),
               ("rss", "Peak RSS (MiB)", lambda r: f"{r['rss']:.1f}"),
               ("size", "Output size (bytes)", lambda r: f"{r['size']}"),
               ("exact", "Output decodes to the source's pixels", lambda r: "yes" if r["exact"] else "NO")]
    for _, title, cell in columns:
        print(f"\n### {title}\n")
        print("| Picture | " + " | ".join(names) + " |")
        print("|---|" + "---:|" * len(names))
        for picture in pictures:
            row = [cell(results[(picture, n)]) if results[(picture, n)]["ok"] else "failed" for n in names]
            print(f"| {picture} | " + " | ".join(row) + " |")


def morvalins(names):
    return [n for n in names if n.startswith("morvalin/")]


def print_identity(pictures, results, names):
    """Whether each morvalin run wrote the floor's bytes (libpng and zlib with
    their defaults), or else at least the bytes of the one-processor run."""
    print("\n### morvalin's output, byte for byte\n")
    print("| Picture | " + " | ".join(morvalins(names)) + " |")
    print("|---|" + "---|" * len(morvalins(names)))
    for picture in pictures:
        floor = results[(picture, "floor")]["bytes"]
        alone = results[(picture, "morvalin/1")]["bytes"]
        cells = []
        for n in morvalins(names):
            produced = results[(picture, n)]["bytes"]
            cells.append("the floor's" if produced == floor else
                         "the 1-processor run's (palette order differs from the floor's)" if produced == alone else
                         "DIFFERENT")
        print(f"| {picture} | " + " | ".join(cells) + " |")


def print_ratios(pictures, results, names, extra_names):
    print("\n### morvalin against the floor and the peers\n")
    print("| Picture | run | wall / floor | CPU / floor | RSS / floor | fastest peer of similar size | wall / that peer |")
    print("|---|---|---:|---:|---:|---|---:|")
    for picture, run in ((p, r) for p in pictures for r in morvalins(names)):
        m = results[(picture, run)]
        f = results[(picture, "floor")]
        peers = [n for n in names if not n.startswith("morvalin") and n != "floor" and n not in extra_names
                 and results[(picture, n)]["ok"] and results[(picture, n)]["exact"]
                 and abs(results[(picture, n)]["size"] - m["size"]) <= 0.10 * m["size"]]
        fastest = min(peers, key=lambda n: results[(picture, n)]["wall"]) if peers else None
        peer_cell = fastest or "none within 10%"
        ratio = f"{m['wall'] / results[(picture, fastest)]['wall']:.3f}" if fastest else "-"
        print(f"| {picture} | {run} | {m['wall'] / f['wall']:.3f} | {m['cpu'] / f['cpu']:.3f} | "
              f"{m['rss'] / f['rss']:.3f} | {peer_cell} | {ratio} |")


def main():
    launcher, morvalin, floor, corpus, work = (os.path.abspath(a) for a in sys.argv[1:6])
    runs = int(sys.argv[6]) if len(sys.argv) > 6 else 5
    extras = [tuple(a.split("=", 1)) for a in sys.argv[7:]]
    extras = [(name, os.path.abspath(binary)) for name, binary in extras]
    os.makedirs(work, exist_ok=True)
    pictures, results = measure(launcher, corpus, work, runs, morvalin, floor, extras)
    names = [n for n, _, _ in tools(morvalin, floor, extras)]
    extra_names = {name for name, _ in extras}
    print(f"# morvalin benchmark ({runs} runs, medians)")
    print_tables(pictures, results, names)
    print_identity(pictures, results, names)
    print_ratios(pictures, results, names, extra_names)

    print("\n### Instructions (callgrind), small pictures\n")
    builds = [("morvalin", morvalin)] + extras
    print("| Picture | " + " | ".join(n for n, _ in builds) + " | floor | morvalin / floor |")
    print("|---|" + "---:|" * (len(builds) + 2))
    for picture in pictures:
        if os.path.getsize(os.path.join(corpus, picture)) > 10_000_000:
            continue
        source = os.path.join(corpus, picture)
        counts = [instructions([b, source, os.path.join(work, "callgrind.png")]) for _, b in builds]
        f = instructions([floor, source, os.path.join(work, "callgrind.png")])
        print(f"| {picture} | " + " | ".join(f"{c:,}" for c in counts) + f" | {f:,} | {counts[0] / f:.4f} |")


if __name__ == "__main__":
    main()
