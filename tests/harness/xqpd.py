"""Run patch fixtures in the real Pd with the freshly built library.

A scenario copies one or more patches from tests/patches (plus any fixture
files it makes) into a fresh working folder, starts a headless Pd on the
main patch, waits for it to quit (the patch ends itself with [; pd quit( ),
and hands back the console text and the folder, so that the test can read
the files the patch wrote.

Settings come from the environment (CTest sets them):
  XQ_BUILD_DIR  folder holding xq_soundfile.pd_linux
  XQ_PD         Pd command line; may carry an emulator prefix, for example
                "qemu-arm-static /opt/pd-armhf/usr/lib/puredata/bin/pd"
  XQ_SANITIZE   the sanitizers the library was built with; the matching
                runtime is preloaded into Pd
"""

import concurrent.futures
import os
import pathlib
import shlex
import shutil
import struct
import subprocess
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[2]
PATCHES = REPO / "tests" / "patches"
BUILD = pathlib.Path(os.environ.get("XQ_BUILD_DIR", REPO / "build"))
PD = os.environ.get("XQ_PD", "/usr/bin/pd")
SANITIZE = os.environ.get("XQ_SANITIZE", "")
KEEP = os.environ.get("XQ_KEEP_WORKDIRS")  # set to keep folders for a look


class PdRun:
    """The outcome of one Pd run."""

    def __init__(self, console, returncode, workdir, command):
        self.console = console
        self.returncode = returncode
        self.workdir = pathlib.Path(workdir)
        self.command = command

    @property
    def lines(self):
        return [line for line in self.console.splitlines() if line.strip()]

    def printed(self, tag):
        """Values printed by [print TAG], in order, each as a string."""
        prefix = tag + ": "
        out = []
        for line in self.lines:
            if line.startswith(prefix):
                out.append(line[len(prefix):].strip())
            elif line == tag + ":" or line == tag + ": bang" or line == tag:
                out.append("bang")
        return out

    def errors(self):
        return [l[len("error: "):] for l in self.lines if l.startswith("error: ")]

    def path(self, name):
        return self.workdir / name

    def __repr__(self):
        return "PdRun(rc=%s, dir=%s)\n%s" % (self.returncode, self.workdir, self.console)


def _sanitizer_env():
    env = {}
    preload = []
    for san, lib in (("address", "libasan.so"), ("thread", "libtsan.so")):
        if san in SANITIZE:
            path = subprocess.run(["gcc", "-print-file-name=" + lib],
                                  capture_output=True, text=True).stdout.strip()
            preload.append(path)
    if preload:
        env["LD_PRELOAD"] = " ".join(preload)
        # Pd itself leaks by design at exit; leaks of ours show in unit tests.
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        # the thread checks stage gives its own options (log files, suppressions)
        env["TSAN_OPTIONS"] = os.environ.get("TSAN_OPTIONS",
                                             "halt_on_error=1 second_deadlock_stack=1")
    return env


def workdir():
    return pathlib.Path(tempfile.mkdtemp(prefix="xq-"))


def run_patch(patch, directory=None, files=(), sends=(), batch=False,
              timeout=60, srate=48000, extra_args=(), env=None, wrapper=()):
    """Run tests/patches/PATCH (or a path) in a headless Pd.

    files:  more patch or fixture names from tests/patches to copy along.
    sends:  messages given to Pd with -send after the patch has loaded,
            such as "case 3" to a [r case] in the patch.
    batch:  run with -batch (control objects only: logical time then runs
            far ahead of any disk thread).
    wrapper: a command put before Pd's, such as ["prlimit", "--fsize=1000",
            "--"] for a resource limit (LD_PRELOAD given in env is added
            to the sanitizer runtime's).
    Returns a PdRun; raises AssertionError when Pd does not quit in time.
    """
    directory = pathlib.Path(directory) if directory else workdir()
    directory.mkdir(parents=True, exist_ok=True)
    src = pathlib.Path(patch)
    if not src.is_absolute():
        src = PATCHES / patch
    shutil.copy(src, directory / src.name)
    for name in files:
        f = pathlib.Path(name)
        f = f if f.is_absolute() else PATCHES / name
        shutil.copy(f, directory / f.name)
    cmd = list(wrapper) + shlex.split(PD) + [
        "-nogui", "-nosound", "-stderr", "-noprefs", "-nrt",
        "-r", str(srate), "-path", str(BUILD), "-lib", "xq_soundfile"]
    if batch:
        cmd.append("-batch")
    cmd += list(extra_args)
    cmd += ["-open", str(directory / src.name)]
    for s in sends:
        cmd += ["-send", s]
    run_env = dict(os.environ)
    run_env.update(_sanitizer_env())
    if env:
        env = dict(env)
        # a test's own preload comes after the address sanitizer's runtime,
        # which must be first; before the thread sanitizer's, whose
        # interceptors would otherwise call the C library past it
        if "LD_PRELOAD" in env and "LD_PRELOAD" in run_env:
            if "thread" in SANITIZE:
                env["LD_PRELOAD"] = env["LD_PRELOAD"] + " " + run_env["LD_PRELOAD"]
            else:
                env["LD_PRELOAD"] = run_env["LD_PRELOAD"] + " " + env["LD_PRELOAD"]
        run_env.update(env)
    try:
        proc = subprocess.run(cmd, cwd=directory, env=run_env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("utf-8", "replace")
        raise AssertionError("Pd did not quit within %ss: %s\n%s" % (timeout, " ".join(cmd), out))
    console = proc.stdout.decode("utf-8", "replace")
    return PdRun(console, proc.returncode, directory, cmd)


def run_many(jobs, workers=None):
    """Run several run_patch(**kwargs) jobs at once; results in job order."""
    workers = workers or min(len(jobs), max(2, (os.cpu_count() or 2)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(lambda kw: run_patch(**kw), jobs))


def cleanup(run):
    if not KEEP:
        shutil.rmtree(run.workdir, ignore_errors=True)


# ---------------------------------------------------------------------------
# Fixture files built byte by byte

def wave_bytes(samples, bytespersample=4, rate=48000, extensible=False):
    """A WAVE file holding SAMPLES (a list of frames, each a list of ints for
    2/3-byte widths or floats for 4/8-byte widths), little-endian."""
    nch = len(samples[0]) if samples else 1
    data = bytearray()
    for frame in samples:
        for v in frame:
            if bytespersample == 2:
                data += struct.pack("<h", int(v))
            elif bytespersample == 3:
                data += struct.pack("<i", int(v))[:3]
            elif bytespersample == 4:
                data += struct.pack("<f", float(v))
            else:
                data += struct.pack("<d", float(v))
    isfloat = bytespersample in (4, 8)
    bits = bytespersample * 8
    block = nch * bytespersample
    if extensible:
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, nch, rate, rate * block, block, bits,
                          22, bits, 0)
        fmt += bytes([3 if isfloat else 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA,
                      0, 0x38, 0x9B, 0x71])
    else:
        fmt = struct.pack("<HHIIHH", 3 if isfloat else 1, nch, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    pad = b"\0" if len(data) % 2 else b""
    body += b"data" + struct.pack("<I", len(data)) + bytes(data) + pad
    return b"RIFF" + struct.pack("<I", len(body)) + body


def counter_frames(nframes, nchannels=1, scale=1.0, start=1):
    """Frames whose every sample is distinct: channel c of frame i holds
    (start + i) * scale + c * 0.25 * scale ... as floats."""
    return [[(start + i) * scale + c * scale / (nchannels + 1) for c in range(nchannels)]
            for i in range(nframes)]


def sox(*args):
    subprocess.run(["sox"] + [str(a) for a in args], check=True)


# ---------------------------------------------------------------------------
# Tables of cases played by a qlist
#
# A driver patch has [r seq] -> [qlist] (its end bangs [; pd quit( ) and
# [r case] -> [print case].  Each case is a name, steps "[WAIT] RECEIVER
# MESSAGE..." (WAIT in ms before the step, default 0) and the console lines
# it must print.  All cases run in one Pd; the console is cut at the
# "case: NAME" lines.

CASE_GAP_MS = 5  # lets delays inside the patch finish before the next case


def case_sends(cases):
    """The -send messages that load CASES into [r seq] and play them."""
    sends = []
    for name, steps, _ in cases:
        sends.append("seq add %s case %s" % (CASE_GAP_MS, name))
        for step in steps:
            head = step.split(None, 1)[0]
            try:
                float(head)
                sends.append("seq add " + step)
            except ValueError:
                sends.append("seq add 0 " + step)
    sends.append("seq bang")
    return sends


def case_output(run):
    """Console lines after each "case: NAME" line, by name; lines before the
    first case are under None."""
    out = {None: []}
    current = None
    for line in run.lines:
        if line.startswith("case: "):
            current = line[len("case: "):].strip()
            out[current] = []
        elif not line.startswith("... you might be able to track this down"):
            out[current].append(line.rstrip())
    return out


def run_cases(patch, cases, **kwargs):
    """Runs CASES in PATCH (batch by default); returns (run, output by case)."""
    kwargs.setdefault("batch", True)
    run = run_patch(patch, sends=case_sends(cases), **kwargs)
    return run, case_output(run)


def case_table_test(patch, cases, files=(), **kwargs):
    """A unittest.TestCase class that plays CASES in PATCH in one Pd run and
    checks that the patch loads silently, quits by itself and that every
    case prints exactly its lines."""
    import unittest

    class CaseTable(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.run_, cls.out = run_cases(patch, cases, files=files, **kwargs)

        @classmethod
        def tearDownClass(cls):
            cleanup(cls.run_)

        def test_patch_loads_and_quits_cleanly(self):
            self.assertEqual(self.run_.returncode, 0, self.run_)
            self.assertEqual(self.out[None], [], self.run_)

        def test_cases(self):
            for name, _, expected in cases:
                with self.subTest(case=name):
                    self.assertEqual(self.out.get(name), expected)

    return CaseTable
