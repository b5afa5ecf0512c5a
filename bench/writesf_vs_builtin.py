"""Whole-patch benchmark of the recorder: one 64-channel recorder of 24-bit
48 kHz samples, recording for S seconds of real time, as xq_writesf~ and,
in the same run, as Pd's own [writesf~], with Pd's CPU time (user +
system of all threads, from wait4) for each, beside the same patch without
a recorder.  Every channel records a counter scaled to the 24-bit step, so
the files show whether any frame was lost, doubled or moved.

usage: writesf_vs_builtin.py [seconds] [repetitions]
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

from readsf_vs_builtin import build_dir

RATE = 48000
CHANNELS = 64
RECORDERS = {"idle": None, "xq": "xq_writesf~ 64", "builtin": "writesf~ 64"}


def patch_text(kind, seconds):
    """DSP on and the counter running at load; the recorder of KIND opens
    take.wav and starts at once, stops after SECONDS, and Pd quits half a
    second later."""
    lines = ["#N canvas 0 0 800 600 12;"]
    count = [0]

    def add(line):
        lines.append(line)
        count[0] += 1
        return count[0] - 1

    def connect(a, outlet, b, inlet):
        lines.append("#X connect %d %d %d %d;" % (a, outlet, b, inlet))

    load = add("#X obj 10 10 loadbang;")
    dsp = add("#X msg 10 40 \\; pd dsp 1;")
    step = add("#X obj 10 70 sig~ 1.1920928955078125e-07;")  # 2^-23
    counter = add("#X obj 10 100 rpole~ 1;")
    stop = add("#X obj 200 70 delay %d;" % (seconds * 1000))
    quit_delay = add("#X obj 200 100 delay 500;")
    quit = add("#X msg 200 130 \\; pd quit;")
    connect(load, 0, dsp, 0)
    connect(step, 0, counter, 0)
    connect(load, 0, stop, 0)
    connect(stop, 0, quit_delay, 0)
    connect(quit_delay, 0, quit, 0)
    if RECORDERS[kind]:
        start = add("#X msg 10 160 open -bytes 3 take.wav \\, start;")
        halt = add("#X msg 200 160 stop;")
        recorder = add("#X obj 10 200 %s;" % RECORDERS[kind])
        connect(load, 0, start, 0)
        connect(stop, 0, halt, 0)
        connect(start, 0, recorder, 0)
        connect(halt, 0, recorder, 0)
        for c in range(CHANNELS):
            connect(counter, 0, recorder, c)
        if kind == "xq":
            frames = add("#X obj 10 240 print frames;")
            connect(recorder, 1, frames, 0)
    return "\n".join(lines) + "\n"


def run(kind, folder, seconds, build):
    patch = folder / ("%s.pd" % kind)
    patch.write_text(patch_text(kind, seconds))
    cmd = ["/usr/bin/pd", "-nogui", "-nosound", "-noprefs", "-stderr", "-r", str(RATE),
           "-path", str(build), "-lib", "xq_soundfile", "-open", str(patch)]
    proc = subprocess.Popen(cmd, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.stdout.read().decode("utf-8", "replace")
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0 or "error" in out:
        sys.exit("%s run failed:\n%s" % (kind, out))
    return usage.ru_utime + usage.ru_stime, out


def lost_frames(path):
    """Frames missing from, or out of place in, a counter recording: 0 when
    every channel of frame k holds first + k."""
    data, _ = soundfile.read(str(path), dtype="int32", always_2d=True)
    values = data.astype(np.int64) >> 8  # 24-bit samples, scaled up by libsndfile
    expected = values[0, 0] + np.arange(len(values))
    bad = np.count_nonzero((values != expected[:, None]).any(axis=1))
    return len(values), bad


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    build = build_dir()
    cpu = {kind: [] for kind in RECORDERS}
    files = {}
    folder = pathlib.Path(tempfile.mkdtemp(prefix="xq-bench-"))
    try:
        for _ in range(repetitions):
            for kind in RECORDERS:
                take = folder / "take.wav"
                take.unlink(missing_ok=True)
                seconds_cpu, out = run(kind, folder, seconds, build)
                cpu[kind].append(seconds_cpu)
                if RECORDERS[kind]:
                    files[kind] = lost_frames(take)
                    if kind == "xq":
                        reported = out.split("frames: ")[1].split()[2]
                        if int(reported) != files[kind][0]:
                            sys.exit("reported %s frames, file holds %d" % (reported, files[kind][0]))
        idle, xq, builtin = (statistics.median(cpu[k]) for k in ("idle", "xq", "builtin"))
        print("%d channels, 24-bit %d Hz, %d s real time, %d run(s) each"
              % (CHANNELS, RATE, seconds, repetitions))
        print("Pd CPU time (user+system), s:  idle %.3f  xq_writesf~ %.3f  writesf~ %.3f"
              % (idle, xq, builtin))
        print("above idle, s:                 xq_writesf~ %.3f  writesf~ %.3f  ratio %.2f"
              % (xq - idle, builtin - idle, (xq - idle) / max(builtin - idle, 1e-9)))
        for kind, name in (("xq", "xq_writesf~"), ("builtin", "writesf~")):
            frames, bad = files[kind]
            print("%-12s frames in the file %d (%.3f s), frames lost or out of place %d"
                  % (name, frames, frames / RATE, bad))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
