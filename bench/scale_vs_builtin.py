"""How many 64-channel players or recorders one core carries, ours against
Pd's own: objects are added (by doubling, then by bisection to a step of
16) until Pd falls behind real time, i.e. until the real time between two
logical instants SECONDS apart exceeds them by more than 2 %.  Pd and all
its threads are pinned to one core (the first of XQ_BENCH_CORES).  Players
play one shared 24-bit file; recorders record 16-bit [noise~] into files
that are links to /dev/null, so that no file system work counts.

usage: scale_vs_builtin.py [seconds] [player|recorder]"""
import os
import pathlib
import re
import shutil
import sys
import tempfile

import pdbench

CHANNELS = 64
STEP = 16


def keeps_up(what, kind, count, seconds, folder):
    if what == "player":
        body = pdbench.players(kind, count, CHANNELS, "f.wav")
    else:
        for i in range(count):
            link = folder / ("r%d.wav" % i)
            if not link.exists():
                os.symlink("/dev/null", link)
        body = pdbench.recorders(kind, count, CHANNELS, 2, folder)
    text = pdbench.timed_patch(seconds + 1, body, marks=(1, seconds + 1))
    core = pdbench.cores().split(",")[0]
    _, out = pdbench.run_pd(text, folder, "%s-%s" % (what, kind), core)
    real = float(re.search(r"realms: ([0-9.e+-]+)", out).group(1))
    return real <= 1.02 * seconds * 1000, real


def most(what, kind, seconds, folder):
    """The largest count (a multiple of STEP) that keeps up."""
    good, bad = 0, STEP
    while True:
        ok, real = keeps_up(what, kind, bad, seconds, folder)
        print("  %s %s %4d x %d: %.0f ms for %d ms" % (what, kind, bad, CHANNELS, real,
                                                   seconds * 1000), flush=True)
        if not ok:
            break
        good, bad = bad, bad * 2
    while bad - good > STEP:
        mid = (good + bad) // 2 // STEP * STEP
        ok, real = keeps_up(what, kind, mid, seconds, folder)
        print("  %s %s %4d x %d: %.0f ms for %d ms" % (what, kind, mid, CHANNELS, real,
                                                   seconds * 1000), flush=True)
        if ok:
            good = mid
        else:
            bad = mid
    return good


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    whats = sys.argv[2:] or ["player", "recorder"]
    folder = pathlib.Path(tempfile.mkdtemp(prefix="xq-bench-"))
    try:
        pdbench.make_file(folder / "f.wav", CHANNELS, 3, seconds + 4)
        results = []
        for what in whats:
            for kind in ("xq", "builtin"):
                results.append((what, kind, most(what, kind, seconds, folder)))
        print("objects of %d channels that one core carries in real time (core %s):"
              % (CHANNELS, pdbench.cores().split(",")[0]))
        for what, kind, n in results:
            print("  %-8s %-8s %4d x %d = %d channels" % (what, "ours" if kind == "xq" else "Pd's",
                                                      n, CHANNELS, n * CHANNELS))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
