"""CPU of many players and recorders, ours against Pd's own, in one run:
for each configuration (objects x channels, sample width) the same patch
runs with xq_readsf~ / xq_writesf~, with Pd's readsf~ / writesf~ twice
(the built-in against itself shows the noise) and without objects (the
idle Pd), in rounds whose order alternates.  Each figure is the median
over the rounds of the CPU time of the whole Pd (every thread) during
SECONDS of streaming, from 1 s after load on (so that loading the patch
and filling the buffers do not count), above the idle Pd's; Pd is pinned
to XQ_BENCH_CORES.

usage: streams_vs_builtin.py [seconds] [rounds] [filter]
(filter: a substring of the configuration names, e.g. "player")."""
import pathlib
import shutil
import statistics
import sys
import tempfile

import pdbench

CONFIGS = [
    ("player 64 x 8ch 16-bit", "player", 64, 8, 2),
    ("player 64 x 8ch 24-bit", "player", 64, 8, 3),
    ("player 64 x 8ch float", "player", 64, 8, 4),
    ("player 256 x 1ch 24-bit", "player", 256, 1, 3),
    ("recorder 16 x 64ch 16-bit", "recorder", 16, 64, 2),
    ("recorder 16 x 64ch 24-bit", "recorder", 16, 64, 3),
    ("recorder 16 x 64ch float", "recorder", 16, 64, 4),
]
KINDS = ["idle", "xq", "builtin", "builtin again"]


def measure(config, seconds, rounds, folder):
    _, what, count, channels, width = config
    shm = pathlib.Path(tempfile.mkdtemp(prefix="xq-bench-", dir="/dev/shm"))
    try:
        if what == "player":
            pdbench.make_file(folder / "f.wav", channels, width, seconds + 2)
        cpu = {k: [] for k in KINDS}
        for r in range(rounds):
            for kind in (KINDS if r % 2 == 0 else KINDS[::-1]):
                base = kind.split()[0]
                if what == "player":
                    body = pdbench.players(base, count, channels, "f.wav")
                else:
                    body = pdbench.recorders(base, count, channels, width, shm)
                text = pdbench.timed_patch(seconds + 1, body, window=(1, seconds + 1))
                seconds_cpu, _ = pdbench.run_pd(text, folder, base)
                cpu[kind].append(seconds_cpu)
                for f in shm.glob("*.wav"):
                    f.unlink()
        return {k: statistics.median(v) for k, v in cpu.items()}, cpu
    finally:
        shutil.rmtree(shm, ignore_errors=True)


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    only = sys.argv[3] if len(sys.argv) > 3 else ""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="xq-bench-"))
    print("%d s real time per run, %d rounds, Pd pinned to cores %s"
          % (seconds, rounds, pdbench.cores()))
    print("%-27s %7s %7s %7s %7s   %s" % ("configuration", "idle s", "ours", "Pd's",
                                        "Pd's 2", "ours/Pd's  Pd's 2/Pd's"))
    try:
        for config in CONFIGS:
            if only not in config[0]:
                continue
            med, _ = measure(config, seconds, rounds, folder)
            idle = med["idle"]
            ours, builtin, again = (med[k] - idle for k in ("xq", "builtin", "builtin again"))
            print("%-27s %7.3f %7.3f %7.3f %7.3f   %9.2f  %11.2f"
                  % (config[0], idle, ours, builtin, again, ours / builtin, again / builtin),
                  flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
