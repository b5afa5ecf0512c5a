"""xq_readsf~ on files past 2 and 4 GiB, in the real Pd: sparse files (a
header built byte by byte, the length set with truncate, a counter written
far into the data) played from a far onset or loop start, recorded by Pd's
own [writesf~] and compared sample by sample.  The lengths are read from
the frames outlet exactly (epoch, thousands and units)."""
import os
import struct
import unittest

import numpy as np

import xqpd
from readsf_helpers import ParallelRuns, recorded, seq_job

GiB = 1 << 30


def header(nchannels, bytespersample, datasize, rf64=False):
    """A WAVE header (float samples for 4 bytes, integers for 2), or an
    RF64 one whose sizes are in its ds64 chunk."""
    block = nchannels * bytespersample
    fmt = struct.pack("<HHIIHH", 3 if bytespersample == 4 else 1, nchannels, 48000,
                      48000 * block, block, bytespersample * 8)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if rf64:
        ds64 = struct.pack("<QQQI", 0, datasize, datasize // block, 0)
        chunks = b"ds64" + struct.pack("<I", len(ds64)) + ds64 + chunks
        datafield = 0xFFFFFFFF
    else:
        datafield = datasize
    head = b"WAVE" + chunks + b"data" + struct.pack("<I", datafield)
    riff = 0xFFFFFFFF if rf64 else min(len(head) + datasize, 0xFFFFFFFF)
    return (b"RF64" if rf64 else b"RIFF") + struct.pack("<I", riff) + head


def sparse_file(path, head, length, frame_bytes, at_frame, samples):
    """HEAD, then nothing up to LENGTH bytes but SAMPLES (raw bytes) at
    frame AT_FRAME of the data."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(length)
        f.seek(len(head) + at_frame * frame_bytes)
        f.write(samples)


def float_frames(values, nchannels):
    """Channel 0 holds VALUES, channel 1 (if any) their negation, the rest 0."""
    frames = np.zeros((len(values), nchannels), np.float32)
    frames[:, 0] = values
    if nchannels > 1:
        frames[:, 1] = -np.asarray(values, np.float32)
    return frames.tobytes()


COUNTER = np.arange(1, 2001, dtype=np.float32)


def job(name, events, make):
    j = seq_job(events, length_ms=400, patch="readsf_large.pd")
    make(j["directory"] / name)
    return j


def wave_2gib(path):
    # 64 channels of float, 190 s at 48 kHz: 2.17 GiB of sample data
    data = 9120000 * 256
    sparse_file(path, header(64, 4, data), 44 + data, 256, 8388608, float_frames(COUNTER, 64))


def size_field_above_2gib(path):
    # a small file whose data size field says 0x90000000
    with open(path, "wb") as f:
        f.write(header(1, 4, 0x90000000) + COUNTER.tobytes())


def rf64_far(path):
    data = 6 * GiB + (1 << 20)
    sparse_file(path, header(2, 4, data, rf64=True), 80 + data, 8, 805306368,
                float_frames(COUNTER, 2))


def rf64_beyond_frame_time_codes(path):
    # 16-bit mono, 5 GiB: 2684354560 frames, more than 2^31 - 1
    data = 5 * GiB
    values = np.arange(1, 401, dtype="<i2")
    sparse_file(path, header(1, 2, data, rf64=True), 80 + data, 2, 2147483432, values.tobytes())


class FilesPast2And4GiB(ParallelRuns, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start = [(0, "a time main"), (0, "a start 1 0 4800")]
        jobs = {
            "wave_2gib": job("big.wav", [(0, "a open big.wav 8388608")] + start, wave_2gib),
            "field": job("small.wav", [(0, "a open small.wav")] + start, size_field_above_2gib),
            "rf64": job("far.wav", [(0, "a open far.wav 805306368")] + start, rf64_far),
            "beyond": job("long.wav", [(0, "a open long.wav"), (0, "a loopstart 1 127 16777000")]
                          + start, rf64_beyond_frame_time_codes),
        }
        names = list(jobs)
        cls.runs = dict(zip(names, xqpd.run_many([jobs[n] for n in names])))

    def assert_plays(self, x, first, values):
        self.assertFalse(x[:first].any(), "samples before the start")
        np.testing.assert_array_equal(x[first:first + len(values)], np.asarray(values, np.float32))
        self.assertFalse(x[first + len(values):].any(), "samples after the counter")

    def assert_length(self, run, frames):
        epoch, rest = divmod(frames, 16777216)
        self.assertEqual(run.printed("a_epoch"), [str(epoch)], run)
        self.assertEqual(run.printed("a_kilo"), [str(rest // 1000)], run)
        self.assertEqual(run.printed("a_units"), [str(rest % 1000)], run)

    def test_a_wave_file_of_more_than_2gib_plays_from_an_onset_past_2gib(self):
        run, rec = self.get("wave_2gib")
        self.assert_length(run, 9120000 - 8388608)
        self.assert_plays(rec[:, 0], 4800, COUNTER)
        self.assert_plays(rec[:, 1], 4800, -COUNTER)
        self.assertEqual(run.errors(), [], run)

    def test_a_data_size_field_above_2gib_gives_the_true_length(self):
        run, rec = self.get("field")
        self.assert_length(run, 0x90000000 // 4)
        # the file ends before its header says: zeros after the last frame
        self.assert_plays(rec[:, 0], 4800, COUNTER)
        self.assertEqual(run.errors(), [], run)

    def test_an_rf64_file_plays_from_an_onset_past_4gib(self):
        run, rec = self.get("rf64")
        self.assert_length(run, (6 * GiB + (1 << 20)) // 8 - 805306368)
        self.assert_plays(rec[:, 0], 4800, COUNTER)
        self.assert_plays(rec[:, 1], 4800, -COUNTER)
        self.assertEqual(run.errors(), [], run)

    def test_frames_past_what_a_frame_time_code_counts_are_not_played(self):
        run, rec = self.get("beyond")
        self.assert_length(run, 2147483647)
        self.assertEqual(run.errors(), [
            "[readsf~] wave: long.wav: 2684354560 frames; plays the first 2147483647, "
            "the most a frame time code counts"], run)
        # from frame 2147483432 to the last one counted, then silence
        self.assert_plays(rec[:, 0], 4800, np.arange(1, 216, dtype=np.float32) / 32768)


if __name__ == "__main__":
    unittest.main()
