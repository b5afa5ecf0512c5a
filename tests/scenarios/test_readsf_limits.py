"""xq_readsf~ at the edges of its buffer: frames of many channels, blocks
of half the FIFO and more, files of less than a frame, and "stop now"
while the data is late.  A player that can play a file plays every frame
of it in phase; one that cannot says so once, reports no length and bangs."""
import struct
import unittest

import numpy as np

import xqpd
from readsf_helpers import (count_wav, nonzero_span, preload_shim, recorded, seq_job,
                            FIRST_BLOCK)

WIDE_PATCH = "readsf_wide.pd"
START = 9600  # 200 ms after the mark: the FIFO is full before the start


def wave_array(samples, width):
    """A WAVE file of SAMPLES (frames x channels): 16-bit integers, or
    32- or 64-bit floats."""
    dtype = {2: "<i2", 4: "<f4", 8: "<f8"}[width]
    data = np.ascontiguousarray(samples, dtype=dtype).tobytes()
    nch = samples.shape[1]
    fmt = struct.pack("<HHIIHH", 1 if width == 2 else 3, nch, 48000, 48000 * nch * width,
                      nch * width, 8 * width)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")
    return b"RIFF" + struct.pack("<I", len(body)) + body


def counters(nframes, nchannels, step):
    """Channel c of frame k is 1 + k + c * STEP for the first channels
    heard; the others hold -1 - c, so a frame read one sample off shows."""
    k = np.arange(nframes)[:, None] + 1
    c = np.arange(nchannels)[None, :]
    return np.where(c < 8, k + c * step, -1 - c)


class BigFrames(unittest.TestCase):
    """2049 channels of 16 bits (4098 bytes a frame) in [xq_readsf~ 2]: 128
    frames did not fit its 524288 bytes, the FIFO had size 0 and the player
    hung.  300 channels of 64-bit float in [xq_readsf~ 1]: one 64-frame
    block needs 153600 of its 262144 bytes, and the FIFO restarted for ever.
    Both play every frame, for their FIFO holds 1024 frames."""

    @classmethod
    def setUpClass(cls):
        cls.wide = counters(1500, 2049, 10000)
        cls.f64 = counters(2000, 300, 0.5)
        cls.run_ = xqpd.run_patch(**seq_job([
            (0, "d open wide.wav"), (0, "d time main"), (0, "d start 1 0 %d" % START),
            (0, "e open f64.wav"), (0, "e time main"), (0, "e start 1 0 %d" % START)],
            {"wide.wav": wave_array(cls.wide, 2), "f64.wav": wave_array(cls.f64, 8)},
            400, patch=WIDE_PATCH))

    @classmethod
    def tearDownClass(cls):
        xqpd.cleanup(cls.run_)

    def test_they_report_their_length_and_end_with_a_bang(self):
        run = self.run_
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(), [], run)
        self.assertEqual(run.printed("d_frames"), ["1 0 1500"], run)
        self.assertEqual(run.printed("e_frames"), ["1 0 2000"], run)
        self.assertEqual(run.printed("d_bang"), ["bang"], run)
        self.assertEqual(run.printed("e_bang"), ["bang"], run)

    def test_every_frame_heard_is_in_phase(self):
        rec = recorded(self.run_)
        i = START - FIRST_BLOCK
        for name, want, cols in (("wide", self.wide[:, :2] / 32768.0, [0, 1]),
                                 ("f64", self.f64[:, :1], [2])):
            with self.subTest(file=name):
                x = rec[:, cols]
                n = len(want)
                self.assertFalse(x[:i].any(), "sound before the start")
                self.assertFalse(x[i + n:].any(), "sound after the end")
                np.testing.assert_array_equal(x[i:i + n], want.astype(np.float32))


class BigBlocks(unittest.TestCase):
    """Player c ([xq_readsf~ 8 262144], recorded inside its subpatch) in
    blocks of half its FIFO: 64 float channels in [block~ 512] and 8 in
    [block~ 4096] played nothing and never banged; they play every frame.
    In [block~ 1024] a block of 64 float channels is the whole buffer: the
    player says so once and bangs, with no length."""

    CASES = [(512, 64), (4096, 8)]
    NFRAMES = 20000

    @classmethod
    def setUpClass(cls):
        cls.files = {n: counters(cls.NFRAMES, n, 100000) for n in (8, 64)}
        fixtures = {"f%d.wav" % n: wave_array(v, 4) for n, v in cls.files.items()}

        def job(block, nch):
            return seq_job([
                (0, "blk set %d" % block), (0, "blk 1"),
                (0, "c open f%d.wav" % nch), (0, "c time main"), (0, "c start 1 0 %d" % START),
                (0, "recin open -bytes 4 out.wav"), (0, "recin start"), (800, "recin stop")],
                fixtures, 900, record=False)
        jobs = [job(block, nch) for block, nch in cls.CASES] + [job(1024, 64)]
        *runs, cls.refused = xqpd.run_many(jobs)
        cls.runs = dict(zip(cls.CASES, runs))

    @classmethod
    def tearDownClass(cls):
        for run in list(cls.runs.values()) + [cls.refused]:
            xqpd.cleanup(run)

    def test_blocks_of_half_the_fifo_play_every_frame(self):
        for (block, nch), run in self.runs.items():
            with self.subTest(block=block, channels=nch):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors(), [], run)
                self.assertEqual(run.printed("c_frames"), ["1 0 %d" % self.NFRAMES], run)
                self.assertEqual(run.printed("c_bang"), ["bang"], run)
                rec = recorded(run)
                first, last = nonzero_span(rec[:, 0])
                self.assertIsNotNone(first, "silent")
                # the start lands within the subpatch's block, and every
                # frame of the file follows it, in order, on all 8 outlets
                self.assertLess(abs(first + FIRST_BLOCK - START), 2 * block, first)
                self.assertEqual(last - first + 1, self.NFRAMES)
                np.testing.assert_array_equal(
                    rec[first:last + 1], self.files[nch][:, :8].astype(np.float32))

    def test_a_block_that_fills_the_buffer_is_refused_once(self):
        run = self.refused
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(),
                         ["xq_readsf~: blocks of 1024 frames do not fit its buffer of "
                          "262144 bytes"], run)
        self.assertEqual(run.printed("c_frames"), ["1 0 0"], run)
        self.assertEqual(run.printed("c_bang"), ["bang"], run)
        self.assertFalse(recorded(run).any())


def stereo16_wav(data):
    fmt = struct.pack("<HHIIHH", 1, 2, 48000, 48000 * 4, 4, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")
    return b"RIFF" + struct.pack("<I", len(body)) + body


class LessThanAFrame(unittest.TestCase):
    """Files with sample data but not a whole frame of it played repeats of
    those bytes for ever, silently (no length, no bang): they have 0 frames,
    also when a loop length is set."""

    def test_each_is_refused_once(self):
        run = xqpd.run_patch(**seq_job([
            (0, "b open tiny.wav"), (0, "b start"),
            (40, "b open tiny.raw 0 -1 2 2"), (40, "b start"),
            (80, "b looplength 1 0 100"), (80, "b open tiny.wav"), (80, "b start"),
            (120, "b open count.wav 1000"), (120, "b start"),
            # afterwards the player plays what it can
            (160, "b open count.wav 999"), (160, "b start")],
            {"tiny.wav": stereo16_wav(b"\x01\x02"), "tiny.raw": b"\x01\x02\x03",
             "count.wav": count_wav(1000)}, 250, record=False))
        self.assertEqual(run.returncode, 0, run)
        lines = [l for l in run.lines if l.startswith(("error", "b_"))]
        zero = "the sound file has 0 frames"
        want = []
        for text in ("[readsf~] wave: tiny.wav: ", "[readsf~]: tiny.raw: ",
                     "[readsf~] wave: tiny.wav: ", "[readsf~] wave: count.wav: "):
            want += ["error: " + text + zero, "b_frames: 1 0 0", "b_bang: bang"]
        self.assertEqual(lines, want + ["b_frames: 1 0 1", "b_bang: bang"], run)
        xqpd.cleanup(run)


class StopNowWhileLate(unittest.TestCase):
    """"stop now", or an end time, ends a playback at its block although the
    file is still being opened or its data is late (each read of the slow
    file takes 300 ms): the bang comes then, not when the data does."""

    @classmethod
    def setUpClass(cls):
        shim = preload_shim()
        files = {"slow_count.wav": count_wav(10000)}
        events = [
            (0, "a open slow_count.wav"), (0, "a start"), (50, "a stop now"),
            (0, "b open slow_count.wav"), (0, "b time main"), (0, "b start 1 0 0"),
            (0, "b stop 1 0 2400"), (100, "a print"), (100, "b print")]
        env = {"LD_PRELOAD": shim, "XQ_SLOW_NAME": "slow_", "XQ_SLOW_US": "300000"}
        # opening: every read sleeps, the header's too; data: only the large
        # reads of sample data do
        cls.opening, cls.late = xqpd.run_many([
            seq_job(events, files, 200, record=False, env=dict(env, XQ_SLOW_MIN="0")),
            seq_job(events, files, 200, record=False, env=dict(env, XQ_SLOW_MIN="4096"))])

    @classmethod
    def tearDownClass(cls):
        xqpd.cleanup(cls.opening)
        xqpd.cleanup(cls.late)

    def test_the_end_comes_on_time(self):
        for name, run in (("opening", self.opening), ("late", self.late)):
            with self.subTest(name):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors(), [], run)
                lines = [l for l in run.lines if l.startswith(("a_", "b_", "state"))]
                # both ended (state 0) with their bang before the print at
                # 100 ms; the late data would have come at 300 ms or later
                want = ["a_bang: bang", "b_bang: bang", "state 0", "state 0"]
                if name == "late":
                    want = ["a_frames: 1 0 10000", "b_frames: 1 0 10000"] + want
                self.assertEqual(sorted(lines[:-2]), sorted(want[:-2]), run)
                self.assertEqual(lines[-2:], want[-2:], run)


if __name__ == "__main__":
    unittest.main()
