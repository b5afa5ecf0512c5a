"""Shared parts of the whole-patch benchmarks: patches of many players or
recorders (ours or Pd's own), run in real time in a Pd pinned to a few
cores, with the CPU time of the whole process (every thread): between two
marks from the threads' schedstat, else over the whole run from wait4.

Environment: XQ_BUILD_DIR (default build-bench, then build);
XQ_BENCH_CORES, the cores Pd is pinned to (default 13,14)."""
import os
import pathlib
import subprocess
import sys

import numpy as np
import soundfile

REPO = pathlib.Path(__file__).resolve().parents[1]
RATE = 48000
SUBTYPES = {2: "PCM_16", 3: "PCM_24", 4: "FLOAT"}


def build_dir():
    for name in (os.environ.get("XQ_BUILD_DIR"), REPO / "build-bench", REPO / "build"):
        if name and (pathlib.Path(name) / "xq_soundfile.pd_linux").exists():
            return pathlib.Path(name).resolve()
    sys.exit("no xq_soundfile.pd_linux: build first")


def cores():
    return os.environ.get("XQ_BENCH_CORES", "13,14")


def make_file(path, channels, width, seconds):
    rng = np.random.default_rng(1)
    data = rng.uniform(-0.5, 0.5, size=(int(RATE * seconds), channels)).astype(np.float32)
    soundfile.write(str(path), data, RATE, subtype=SUBTYPES[width])


class Patch:
    def __init__(self):
        self.lines = ["#N canvas 0 0 800 600 12;"]
        self.count = 0

    def add(self, text, kind="obj"):
        self.lines.append("#X %s 10 %d %s;" % (kind, 10 + 20 * self.count, text))
        self.count += 1
        return self.count - 1

    def connect(self, a, outlet, b, inlet):
        self.lines.append("#X connect %d %d %d %d;" % (a, outlet, b, inlet))

    def text(self):
        return "\n".join(self.lines) + "\n"


def timed_patch(seconds, body, marks=None, window=None):
    """DSP on at load, BODY(patch, loadbang, stop) adds the objects; Pd
    quits half a second after STOP fires at SECONDS.  With MARKS = (a, b),
    prints the real time in ms between logical times a and b s as
    "realms".  With WINDOW = (a, b), prints "window: bang" at both, for
    run_pd to read the CPU time in between."""
    p = Patch()
    load = p.add("loadbang")
    p.connect(load, 0, p.add("\\; pd dsp 1", "msg"), 0)
    stop = p.add("delay %d" % (seconds * 1000))
    p.connect(load, 0, stop, 0)
    later = p.add("delay 500")
    p.connect(stop, 0, later, 0)
    p.connect(later, 0, p.add("\\; pd quit", "msg"), 0)
    if window:
        for instant in window:
            mark = p.add("delay %d" % (instant * 1000))
            p.connect(load, 0, mark, 0)
            p.connect(mark, 0, p.add("print window"), 0)
    if marks:
        first, second = (p.add("delay %d" % (m * 1000)) for m in marks)
        clock = p.add("realtime")
        p.connect(load, 0, first, 0)
        p.connect(load, 0, second, 0)
        p.connect(first, 0, clock, 0)
        p.connect(second, 0, clock, 1)
        p.connect(clock, 0, p.add("print realms"), 0)
    body(p, load, stop)
    return p.text()


def players(kind, count, channels, filename):
    """COUNT players of KIND ("xq", "builtin") that open FILENAME and start
    at load; outlets unconnected (Pd runs every signal object anyway)."""
    def body(p, load, stop):
        if kind == "idle":
            return
        msg = p.add("open %s \\, %s" % (filename, "start" if kind == "xq" else "1"), "msg")
        p.connect(load, 0, msg, 0)
        name = "xq_readsf~" if kind == "xq" else "readsf~"
        for _ in range(count):
            p.connect(msg, 0, p.add("%s %d" % (name, channels)), 0)
    return body


def recorders(kind, count, channels, width, folder):
    """COUNT recorders of KIND that record [noise~] on every inlet into
    files in FOLDER, from load until the stop."""
    def body(p, load, stop):
        noise = p.add("noise~")
        if kind == "idle":
            return
        name = "xq_writesf~" if kind == "xq" else "writesf~"
        halt = p.add("stop", "msg")
        p.connect(stop, 0, halt, 0)
        for i in range(count):
            msg = p.add("open -bytes %d %s/r%d.wav \\, start" % (width, folder, i), "msg")
            p.connect(load, 0, msg, 0)
            rec = p.add("%s %d" % (name, channels))
            p.connect(msg, 0, rec, 0)
            p.connect(halt, 0, rec, 0)
            for c in range(channels):
                p.connect(noise, 0, rec, c)
    return body


def process_cpu(pid):
    """Seconds on a CPU of every thread of the process so far, in
    nanoseconds from each thread's schedstat (the clock ticks of
    /proc/PID/stat count 10 ms steps, too coarse for a few tenths of a
    second); the ticks where schedstat is missing.  A thread that ended
    before the call no longer counts: the streaming threads live as long
    as their objects."""
    total, found = 0, False
    for task in pathlib.Path("/proc/%d/task" % pid).iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
            found = True
        except (OSError, ValueError, IndexError):
            pass
    if found:
        return total / 1e9
    fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_pd(patch_text, folder, name, core_list=None, tolerated=None):
    """Runs the patch in real time; answers (CPU seconds of the whole Pd,
    every thread, between the two "window" marks if the patch has them,
    else over its whole run; its console output).  Error lines that
    contain TOLERATED do not count as a failure."""
    patch = pathlib.Path(folder) / ("%s.pd" % name)
    patch.write_text(patch_text)
    cmd = ["taskset", "-c", core_list or cores(),
           "/usr/bin/pd", "-nogui", "-nosound", "-noprefs", "-stderr", "-r", str(RATE),
           "-path", str(build_dir()), "-lib", "xq_soundfile", "-open", str(patch)]
    proc = subprocess.Popen(cmd, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines, window = [], []
    for raw in proc.stdout:
        line = raw.decode("utf-8", "replace")
        lines.append(line)
        if line.startswith("window:"):
            window.append(process_cpu(proc.pid))
    out = "".join(lines)
    _, status, usage = os.wait4(proc.pid, 0)
    errors = [l for l in out.splitlines() if "error" in l
              and not (tolerated and tolerated in l)]
    if status != 0 or errors:
        sys.exit("%s run failed:\n%s" % (name, out[-3000:]))
    if len(window) == 2:
        return window[1] - window[0], out
    return usage.ru_utime + usage.ru_stime, out
