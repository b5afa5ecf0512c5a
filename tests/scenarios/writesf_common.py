"""What the recorder scenarios share: timed scores, WAVE headers built from
the format tables, and the counter the fixtures record.

The fixtures feed [sig~ 1] into [rpole~ 1], a counter 1, 2, 3 ... that
starts with the first DSP block.  DSP is switched on and the anchor A is
marked at logical time 0, so the first DSP block holds A's frames 0 to 63
(and those of a recorder's own time base started at 0): the counter holds
t + 1 at time t.
"""
import pathlib
import struct
import subprocess

import numpy as np
import soundfile

import xqpd

COUNTER_OFFSET = -1  # counter value = time base frame + 1
SCALE = 2.0 ** -15   # the second channel's factor in the fixtures


def score_job(patch, score, files=(), lockstep="auto", **kwargs):
    """A run_patch job whose folder holds score.txt: lines of
    (delay in ms, receiver and message).

    The recorder's disk thread answers as fast as the machine lets it (a
    close flushes the take to storage first): on a busy machine a report
    may come later than any fixed delay of a score.  By default the disk
    threads go in lock-step with the blocks instead (a fast disk, see
    tests/shim/xq_slowio.c): each block waits until they have done what
    they were asked, so a stopped take is closed and reported by the next
    block however slow the machine is.  Not when the caller preloads a
    shim of its own, or gives lockstep=None."""
    d = xqpd.workdir()
    env = dict(kwargs.pop("env", None) or {})
    if lockstep == "auto":
        lockstep = None if "LD_PRELOAD" in env else -1
    if lockstep is not None:
        from readsf_helpers import preload_shim
        score = [(0, "pd-%s obj 10 10 xq_lockstep~ %d" % (pathlib.Path(patch).name, lockstep))
                 ] + list(score)
        env.setdefault("LD_PRELOAD", preload_shim())
        env["XQ_LOCKSTEP"] = "1"
        kwargs["extra_args"] = list(kwargs.get("extra_args", ())) + ["-lib", "xq_slowio"]
    if env:
        kwargs["env"] = env
    text = "".join("%s %s;\n" % (delay, msg) for delay, msg in score)
    (d / "score.txt").write_text(text)
    return dict(patch=patch, directory=d, files=files, **kwargs)


def run_scores(jobs):
    return xqpd.run_many(jobs)


def wave_header(nchannels, rate, bytespersample, nframes):
    """The header our recorder must write, from the WAVE tables."""
    bpf = nchannels * bytespersample
    data = bpf * nframes
    field = data + (data & 1)
    if bytespersample in (4, 8):
        bits = bytespersample * 8
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, nchannels, rate, bpf * rate, bpf,
                          bits, 22, bits, 0)
        fmt += bytes.fromhex("0300000000001000800000aa00389b71")
        body = (b"WAVE" + b"fmt " + struct.pack("<I", 40) + fmt + b"fact"
                + struct.pack("<II", 4, nchannels * nframes) + b"data"
                + struct.pack("<I", field))
        return b"RIFF" + struct.pack("<I", 72 + field) + body
    fmt = struct.pack("<HHIIHH", 1, nchannels, rate, bpf * rate, bpf,
                      bytespersample * 8)
    return (b"RIFF" + struct.pack("<I", 36 + field) + b"WAVE" + b"fmt "
            + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", field))


def unfinished_header(nchannels, rate, bytespersample):
    """The header a take gets at open, before its first commit: RIFF and
    data sizes 0xFFFFFFFF ("not known yet"), the fact count 0."""
    h = bytearray(wave_header(nchannels, rate, bytespersample, 0))
    h[4:8] = h[-4:] = b"\xff" * 4
    return bytes(h)


def samples(path, nchannels, bytespersample, headersize):
    """The sample data of a file we wrote, decoded byte by byte."""
    raw = pathlib.Path(path).read_bytes()[headersize:]
    if bytespersample == 3:
        b = np.frombuffer(raw[:len(raw) - len(raw) % 3], dtype=np.uint8)
        b = b.reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        v = np.where(v >= 1 << 23, v - (1 << 24), v)
    else:
        dtype = {2: "<i2", 4: "<f4", 8: "<f8"}[bytespersample]
        v = np.frombuffer(raw[:len(raw) - len(raw) % bytespersample], dtype=dtype)
    return v[:len(v) - len(v) % nchannels].reshape(-1, nchannels)


def soxi(path, flag):
    return subprocess.run(["soxi", flag, str(path)], capture_output=True, text=True,
                          check=True).stdout.strip()


def check_file(test, path, nchannels, bytespersample, nframes, rate=48000):
    """Header byte for byte, the length, and what libsndfile and sox read."""
    path = pathlib.Path(path)
    header = wave_header(nchannels, rate, bytespersample, nframes)
    raw = path.read_bytes()
    data = nchannels * bytespersample * nframes
    test.assertEqual(raw[:len(header)], header, path)
    test.assertEqual(len(raw), len(header) + data + (data & 1), path)
    if data & 1:
        test.assertEqual(raw[-1], 0, "pad byte")
    info = soundfile.info(str(path))
    test.assertEqual((info.samplerate, info.channels, info.frames),
                     (rate, nchannels, nframes))
    test.assertEqual(info.subtype, {2: "PCM_16", 3: "PCM_24", 4: "FLOAT",
                                    8: "DOUBLE"}[bytespersample])
    test.assertEqual(soxi(path, "-s"), str(nframes))
    test.assertEqual(soxi(path, "-c"), str(nchannels))
    test.assertEqual(soxi(path, "-r"), str(rate))
    return samples(path, nchannels, bytespersample, len(header))


def counter(first, nframes):
    """The counter's values from FIRST on, as float32."""
    return np.arange(first, first + nframes, dtype=np.float64).astype(np.float32)


def scaled(values, factor=SCALE):
    return (values.astype(np.float32) * np.float32(factor)).astype(np.float32)


def counter_at_bare_start(nframes, block):
    """The counter value that a recording begins with when a start without
    a time, sent at logical time 0, records from that sample in a subpatch
    of BLOCK frames: the subpatch's first block ends one tick after it, so
    it begins before the message, and the counter (which starts with that
    block) is already past 1.  The recording of NFRAMES frames ends with a
    whole block, so its first, partial block holds NFRAMES modulo BLOCK."""
    lead = nframes % block or block
    return block - lead + 1


def ftc(frames):
    """A frame count as the list Pd prints for a frame time code."""
    sign = 1 if frames >= 0 else -1
    m = abs(frames)
    return "%d %d %d" % (sign, m >> 24, m & 0xFFFFFF)
