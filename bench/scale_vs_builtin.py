"""How many 64-channel players or recorders one core carries, ours against
Pd's own: objects are added (by doubling, then by bisection to a step of
16) until Pd falls behind real time.  Pd and all its threads are pinned to
one core (the first of XQ_BENCH_CORES).  A run keeps up when the real time
from load to the logical instant SECONDS + 1 s exceeds it by at most 2 %
(Pd catches up on a late start when it can) and, for players, when the
last player's first channel has no gap in the second half of the run ([env~]
below 40 dB: its data came late and it played zeros).  Players play one
shared 24-bit file of noise; recorders record 16-bit [noise~] into files
that are links to /dev/null, so that no file system work counts.

usage: scale_vs_builtin.py [seconds] [player|recorder] [xq|builtin]"""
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
    total = seconds + 1
    # the first fill of every buffer is over well before the second half
    watch = 1 + seconds // 2
    if what == "player":
        play = pdbench.players(kind, count, CHANNELS, "f.wav")

        def body(p, load, stop):
            play(p, load, stop)
            player = p.count - 1  # the last object added
            env = p.add("env~ 1024 1024")
            p.connect(player, 0, env, 0)
            gate = p.add("spigot")
            p.connect(env, 0, gate, 0)
            opener = p.add("delay %d" % (watch * 1000))
            p.connect(load, 0, opener, 0)
            p.connect(opener, 0, p.add("1", "msg"), 0)
            p.connect(p.count - 1, 0, gate, 1)
            low = p.add("moses 40")
            p.connect(gate, 0, low, 0)
            p.connect(low, 0, p.add("print gap"), 0)
    else:
        for i in range(count):
            link = folder / ("r%d.wav" % i)
            if not link.exists():
                os.symlink("/dev/null", link)
        body = pdbench.recorders(kind, count, CHANNELS, 2, folder)
    text = pdbench.timed_patch(total, body, marks=(0, total))
    core = pdbench.cores().split(",")[0]
    # Pd's own recorder cannot rewrite the header of /dev/null when it closes
    _, out = pdbench.run_pd(text, folder, "%s-%s" % (what, kind), core,
                            tolerated="soundfiler write wave")
    real = float(re.search(r"realms: ([0-9.e+-]+)", out).group(1))
    gaps = out.count("gap:")
    return real <= 1.02 * total * 1000 and gaps == 0, real, gaps


def most(what, kind, seconds, folder):
    """The largest count (a multiple of STEP) that keeps up."""
    good, bad = 0, STEP
    while True:
        ok, real, gaps = keeps_up(what, kind, bad, seconds, folder)
        print("  %s %s %4d x %d: %.0f ms for %d ms, %d gaps" % (
            what, kind, bad, CHANNELS, real, (seconds + 1) * 1000, gaps), flush=True)
        if not ok:
            break
        good, bad = bad, bad * 2
    while bad - good > STEP:
        mid = (good + bad) // 2 // STEP * STEP
        ok, real, gaps = keeps_up(what, kind, mid, seconds, folder)
        print("  %s %s %4d x %d: %.0f ms for %d ms, %d gaps" % (
            what, kind, mid, CHANNELS, real, (seconds + 1) * 1000, gaps), flush=True)
        if ok:
            good = mid
        else:
            bad = mid
    return good


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    whats = sys.argv[2:3] or ["player", "recorder"]
    kinds = sys.argv[3:] or ["xq", "builtin"]
    folder = pathlib.Path(tempfile.mkdtemp(prefix="xq-bench-"))
    try:
        pdbench.make_file(folder / "f.wav", CHANNELS, 3, seconds + 4)
        results = []
        for what in whats:
            for kind in kinds:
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
