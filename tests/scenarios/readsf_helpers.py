"""Shared pieces of the player's scenarios: timed message lists for
readsf_seq.pd, counter fixtures, and reading what the patch recorded.

readsf_seq.pd plays seq.txt with [qlist]: each event is (ms, "receiver
message").  Its [writesf~ 5] (receiver "rec") records the four outlets of
player "a" and the outlet of player "b"; anchor "main" is marked at 0 in
every case, so recorded frame j belongs to anchor time j + FIRST_BLOCK:
the recorder records from the first DSP block, whose first sample is the
mark's, as Pd counts it."""
import os
import pathlib
import struct

import numpy as np
import soundfile

import xqpd

SEQ_PATCH = "readsf_seq.pd"
FIRST_BLOCK = 0


def qlist(events):
    """seq.txt text: [qlist] takes each leading number as a delay in ms."""
    lines, now = [], 0.0
    for ms, msg in sorted(events, key=lambda e: e[0]):
        delay = ms - now
        now = ms
        lines.append(("%.4f %s;" % (delay, msg)) if delay > 0 else msg + ";")
    return "\n".join(lines) + "\n"


# A disk thread in real time answers as fast as the machine lets it: on a
# busy machine a refill may take many blocks.  By default the player's runs
# pace their disk by the DSP blocks instead (see tests/shim/xq_slowio.c): a
# fast disk, whose reads of the files in the run's folder are all done by
# the end of the block that follows the one that asked for them, and that
# block waits for them.  So what plays does not depend on the machine.
DEFAULT_LOCKSTEP = -1


def seq_job(events, fixtures=None, length_ms=400, record=True, lockstep="auto", **kw):
    """A run_patch job of readsf_seq.pd (or another patch with the same
    receivers): DSP on, anchor "main" marked and the recorder started at 0;
    the recorder stops 80 ms before the end.

    lockstep=N puts [xq_lockstep~ N] of the preload shim into the patch:
    the disk threads' reads of the slow files (XQ_SLOW_NAME of the caller's
    env, else every file in the run's folder) then wait for its permits.
    "auto" (the default) is DEFAULT_LOCKSTEP unless the caller gives a
    preload of its own; None leaves the disk free."""
    d = xqpd.workdir()
    for name, data in (fixtures or {}).items():
        (d / name).write_bytes(data)
    env = dict(kw.pop("env", None) or {})
    if lockstep == "auto":
        lockstep = None if "LD_PRELOAD" in env else DEFAULT_LOCKSTEP
    head = [(0, "pd dsp 1"), (0, "anchor_main mark")]
    if lockstep is not None:
        # made before DSP starts, so that the chain holds it
        canvas = pathlib.Path(kw.get("patch", SEQ_PATCH)).name
        head.insert(0, (0, "pd-%s obj 700 440 xq_lockstep~ %d" % (canvas, lockstep)))
        env.setdefault("LD_PRELOAD", preload_shim())
        if "XQ_SLOW_NAME" not in env:
            env.update(XQ_SLOW_NAME=str(d) + "/", XQ_SLOW_US="0")
        env["XQ_LOCKSTEP"] = "1"
        kw["extra_args"] = list(kw.get("extra_args", ())) + ["-lib", "xq_slowio"]
    if env:
        kw["env"] = env
    if record:
        head += [(0, "rec open -bytes 4 out.wav"), (0, "rec start"),
                 (length_ms - 80, "rec stop")]
    (d / "seq.txt").write_text(qlist(head + list(events) + [(length_ms, "pd quit")]))
    kw.setdefault("timeout", 60)
    kw.setdefault("patch", SEQ_PATCH)
    return dict(directory=d, **kw)


def recorded(run, name="out.wav"):
    data, _ = soundfile.read(str(run.path(name)), dtype="float32", always_2d=True)
    return data


def count_wav(nframes, start=1):
    """32-bit float mono: frame k holds start + k."""
    return xqpd.wave_bytes([[float(start + k)] for k in range(nframes)], 4)


def multichannel_values(nframes, nchannels, start=1):
    """Integer counters: channel c of frame k is c * 1000000 + start + k."""
    k = np.arange(nframes, dtype=np.int64) + start
    return np.stack([c * 1000000 + k for c in range(nchannels)], axis=1)


def pcm24_wav(values):
    return xqpd.wave_bytes(values.tolist(), 3)


def short_wav(announced, delivered, start=1):
    """A 32-bit float mono WAVE file whose header announces more frames
    than its data holds."""
    full = count_wav(announced, start)
    header = 44
    return full[:header] + full[header:header + 4 * delivered]


def int32_wav():
    """A 32-bit integer WAVE file, a format the library refuses."""
    fmt = struct.pack("<HHIIHH", 1, 1, 48000, 48000 * 4, 4, 32)
    data = b"\0" * 400
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + \
        struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def cycle_values(t, start, looplength, first_value, loopstart=0):
    """The value the player should give at time base instants t (an array)
    for a counter file (frame k = first_value + k) looped from start."""
    t = np.asarray(t, dtype=np.int64)
    return (first_value + loopstart + np.mod(t - start, looplength)).astype(np.float32)


def times_of(indices, first_block=FIRST_BLOCK):
    return np.asarray(indices, dtype=np.int64) + first_block


def nonzero_span(x):
    nz = np.nonzero(x)[0]
    return (int(nz[0]), int(nz[-1])) if len(nz) else (None, None)


def preload_shim():
    """Builds tests/shim/xq_slowio.c once per run, for the Pd that runs the
    scenarios (the emulated armhf one too); returns the .so path.  The same
    file is the Pd library "xq_slowio" (its [xq_lockstep~])."""
    src = xqpd.REPO / "tests" / "shim" / "xq_slowio.c"
    newest = max(p.stat().st_mtime for p in (src, src.with_name("lockstep_threads.h")))
    out = pathlib.Path(xqpd.BUILD) / "xq_slowio.so"
    if not out.exists() or out.stat().st_mtime < newest:
        import subprocess
        cc = "arm-linux-gnueabihf-gcc" if "qemu-arm" in xqpd.PD else "cc"
        tmp = out.with_suffix(".tmp%d" % os.getpid())
        subprocess.run([cc, "-shared", "-fPIC", "-O2", "-I/usr/include/pd", "-o", str(tmp),
                        str(src), "-ldl"], check=True)
        # several scenarios build it at once: each puts a whole file in place
        os.replace(tmp, out)
    return str(out)


class ParallelRuns:
    """Mixed into a test case whose setUpClass makes its runs at once, in
    cls.runs (a list, or a dict by name): they are cleaned up after its
    tests, and get() hands one out with its recording."""

    @classmethod
    def tearDownClass(cls):
        runs = cls.runs.values() if isinstance(cls.runs, dict) else cls.runs
        for run in runs:
            xqpd.cleanup(run)

    def get(self, name):
        run = self.runs[name]
        self.assertEqual(run.returncode, 0, run)
        return run, recorded(run)
