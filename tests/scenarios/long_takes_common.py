"""Takes of 64 float channels recorded with tests/patches/writesf_long.pd
(in -batch: the recorder waits for the disk as it documents), and what
readers no one here wrote make of them: libsndfile (python3-soundfile)
and sox.  Frame n of a take holds n exactly, spread over two channels."""
import struct
import subprocess

import numpy as np
import soundfile

import xqpd

RATE = 65536
CHANNELS = 64


def record(name, frames, flags="", **kw):
    """Records FRAMES frames (from frame 0) into NAME; returns the run."""
    epoch, rest = divmod(frames, 16777216)
    sends = ["pd dsp 1", "rec open %s -bytes 4 %s" % (flags, name), "rec start",
             "rec stop 1 %d %d" % (epoch, rest)]
    kw.setdefault("timeout", 300)
    return xqpd.run_patch("writesf_long.pd", sends=sends, batch=True, srate=RATE, **kw)


def reported_frames(run):
    """The frames written as the right outlet reported them, or None."""
    parts = [run.printed(tag) for tag in ("epoch", "kilo", "units")]
    if not all(len(p) == 1 for p in parts):
        return None
    epoch, kilo, units = (int(p[0]) for p in parts)
    return epoch * 16777216 + kilo * 1000 + units


def frame_numbers(frames):
    """The frame numbers that rows of a take hold (channels 1 and 2)."""
    low = np.round(frames[:, 0].astype(np.float64) * 65536)
    high = frames[:, 1].astype(np.float64) * 2 ** 26
    return (np.round((high - low) / 65536) * 65536 + low).astype(np.int64)


def libsndfile_ends(path, count=10):
    """(info, frame numbers of the first and of the last COUNT frames)."""
    info = soundfile.info(str(path))
    first, _ = soundfile.read(str(path), frames=count, dtype="float32", always_2d=True)
    last, _ = soundfile.read(str(path), start=info.frames - count, dtype="float32",
                             always_2d=True)
    return info, frame_numbers(first), frame_numbers(last)


def sox_ends(path, frames, count=10):
    """Frame numbers of the first COUNT frames and of all that sox reads
    from frame FRAMES - COUNT on, in one pass (sox reads all of an RF64
    file to find its chunks)."""
    out = subprocess.run(["sox", str(path), "-t", "f32", "-", "trim", "0", "%ds" % count,
                          "=%ds" % (frames - count)],
                         check=True, capture_output=True).stdout
    rows = np.frombuffer(out, dtype="<f4").reshape(-1, CHANNELS)
    return frame_numbers(rows[:count]), frame_numbers(rows[count:])


def head(path, n=128):
    with open(path, "rb") as f:
        return f.read(n)


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def u64(b, at):
    return struct.unpack_from("<Q", b, at)[0]
