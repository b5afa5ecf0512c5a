"""Whole-patch benchmark of the player: N players of 8-channel 24-bit
48 kHz files, played for S seconds of real time by xq_readsf~ and, in the
same run, by Pd's own [readsf~], with Pd's CPU time (user + system, from
wait4) for each, beside an idle patch with DSP on.  Also the time from
"open" to each xq_readsf~'s frames report.

usage: readsf_vs_builtin.py [players] [seconds] [repetitions]
Environment: XQ_BUILD_DIR (default build-bench, then build)."""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np
import soundfile

REPO = pathlib.Path(__file__).resolve().parents[1]
RATE = 48000
CHANNELS = 8


def build_dir():
    for name in (os.environ.get("XQ_BUILD_DIR"), REPO / "build-bench", REPO / "build"):
        if name and (pathlib.Path(name) / "xq_soundfile.pd_linux").exists():
            return pathlib.Path(name).resolve()
    sys.exit("no xq_soundfile.pd_linux: build first")


def make_files(folder, players, seconds):
    rng = np.random.default_rng(1)
    frames = int(RATE * (seconds + 1))
    for i in range(players):
        data = rng.uniform(-0.5, 0.5, size=(frames, CHANNELS)).astype(np.float32)
        soundfile.write(str(folder / ("f%d.wav" % i)), data, RATE, subtype="PCM_24")


def patch_text(kind, players, seconds):
    """One patch: players of KIND ("xq", "builtin" or "idle") started at
    load, each summed into an 8-channel dac~; quits after SECONDS."""
    lines = ["#N canvas 0 0 800 600 12;"]
    objs = []

    def obj(text):
        objs.append(text)
        lines.append("#X obj 10 %d %s;" % (10 + 20 * len(objs), text))
        return len(objs) - 1

    def connect(a, ao, b, bi):
        lines.append("#X connect %d %d %d %d;" % (a, ao, b, bi))

    load = obj("loadbang")
    dac = obj("dac~ 1 2 3 4 5 6 7 8")
    quit_delay = obj("delay %d" % (seconds * 1000))
    lines.append("#X msg 10 10 \\; pd quit;")
    objs.append("quit")
    lines.append("#X msg 10 10 \\; pd dsp 1;")
    objs.append("dsp")
    connect(load, 0, len(objs) - 1, 0)
    connect(load, 0, quit_delay, 0)
    connect(quit_delay, 0, len(objs) - 2, 0)
    report = obj("print report_ms")
    for i in range(players if kind != "idle" else 0):
        name = "f%d.wav" % i
        msg_index = len(objs)
        lines.append("#X msg 10 10 open %s \\, %s;" % (name, "start" if kind == "xq" else "1"))
        objs.append("msg")
        connect(load, 0, msg_index, 0)
        player = obj("xq_readsf~ 8" if kind == "xq" else "readsf~ 8")
        connect(msg_index, 0, player, 0)
        for c in range(CHANNELS):
            connect(player, c, dac, c)
        if kind == "xq":
            # the frames report: real time since load
            trig = obj("t b")
            connect(player, CHANNELS + 1, trig, 0)
            clock = obj("realtime")
            connect(load, 0, clock, 0)
            connect(trig, 0, clock, 1)
            connect(clock, 0, report, 0)
    return "\n".join(lines) + "\n"


def run(kind, folder, players, seconds, build):
    patch = folder / ("%s.pd" % kind)
    patch.write_text(patch_text(kind, players, seconds))
    cmd = ["/usr/bin/pd", "-nogui", "-nosound", "-noprefs", "-stderr", "-r", str(RATE),
           "-path", str(build), "-lib", "xq_soundfile",
           "-open", str(patch)]
    proc = subprocess.Popen(cmd, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.stdout.read().decode("utf-8", "replace")
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0 or "error" in out:
        sys.exit("%s run failed:\n%s" % (kind, out))
    reports = [float(l.split()[-1]) for l in out.splitlines() if l.startswith("report_ms:")]
    return usage.ru_utime + usage.ru_stime, reports


def main():
    players = int(sys.argv[1]) if len(sys.argv) > 1 else 16
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    build = build_dir()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="xq-bench-"))
    try:
        make_files(folder, players, seconds)
        cpu = {"idle": [], "xq": [], "builtin": []}
        reports = []
        for _ in range(repetitions):
            for kind in ("idle", "xq", "builtin"):
                seconds_cpu, rep = run(kind, folder, players, seconds, build)
                cpu[kind].append(seconds_cpu)
                reports += rep
        idle = statistics.median(cpu["idle"])
        xq = statistics.median(cpu["xq"])
        builtin = statistics.median(cpu["builtin"])
        print("%d players x %d channels, 24-bit %d Hz, %d s real time, %d run(s) each"
              % (players, CHANNELS, RATE, seconds, repetitions))
        print("Pd CPU time (user+system), s:  idle %.3f  xq_readsf~ %.3f  readsf~ %.3f"
              % (idle, xq, builtin))
        print("above idle, s:                 xq_readsf~ %.3f  readsf~ %.3f  ratio %.2f"
              % (xq - idle, builtin - idle, (xq - idle) / max(builtin - idle, 1e-9)))
        if reports:
            print("open -> frames report, ms:     median %.1f  max %.1f  (%d players)"
                  % (statistics.median(reports), max(reports), len(reports)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
