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
                # Real time: the first FIFO's worth was read before the start
                # and plays whole; after it each block is read within a
                # block's time, so a busy machine may leave one silent, never
                # out of phase, and the stream goes on to the file's end.
                np.testing.assert_array_equal(x[i:i + 1024], want[:1024].astype(np.float32))
                heard = np.nonzero(x[i:i + n, 0])[0]
                np.testing.assert_array_equal(x[i + heard], want[heard].astype(np.float32))
                self.assertGreater(heard[-1], n - 256, "the stream stopped")


def paced_job(events, fixtures, length_ms, **kw):
    """A -batch run of readsf_wide.pd whose disk keeps a fixed pace: each
    DSP tick lets one read of each disk thread through (files named slow_),
    so the outcome does not depend on the machine.  "tab" starts the
    tables at 0; they are saved 10 ms before the end into tab.wav."""
    options = dict(record=False, batch=True, lockstep=1, patch=WIDE_PATCH,
                   env={"LD_PRELOAD": preload_shim(), "XQ_SLOW_NAME": "slow_",
                        "XQ_SLOW_US": "0"})
    options.update(kw)
    return seq_job([(0, "tab bang")] + list(events)
                   + [(length_ms - 10, "save write -bytes 4 tab.wav tab_k0 tab_k7 tab_g")],
                   fixtures, length_ms, **options)


class BigBlocks(unittest.TestCase):
    """Player k ([xq_readsf~ 8 262144] in a [switch~] subpatch, recorded
    there) in blocks of half its FIFO: 64 float channels in [block~ 512] and
    8 in [block~ 4096] played nothing and never banged; they play every
    frame.  In [block~ 1024] a block of 64 float channels is the whole
    buffer: the player says so once and bangs, with no length."""

    CASES = [(512, 64), (4096, 8)]
    NFRAMES = 20000

    @classmethod
    def setUpClass(cls):
        cls.files = {n: counters(cls.NFRAMES, n, 100000) for n in (8, 64)}
        fixtures = {"slow_f%d.wav" % n: wave_array(v, 4) for n, v in cls.files.items()}

        def job(block, nch, play=("k start 1 0 %d" % START,), more=()):
            return paced_job([
                (0, "blk set %d" % block), (0, "blk 1"),
                (0, "k open slow_f%d.wav" % nch), (0, "k time main")]
                + [(0, m) for m in play] + list(more), fixtures, 900)
        jobs = [job(block, nch) for block, nch in cls.CASES] + [job(1024, 64)]
        # the subpatch's blocks grow while k plays: 256 fit, 1024 do not
        jobs.append(job(256, 64, ("k start 1 0 0", "k stop never"), [(300, "blk set 1024")]))
        # [switch~ 512] off for one block while k plays: the block that
        # follows finds the FIFO with half a block of what it needs, and
        # the FIFO (two blocks) recovers only if that half leaves at once
        jobs.append(job(512, 64, ("k start 1 0 0", "k stop never"),
                        [(300, "blk 0"), (300 + 512 / 48.0, "blk 1")]))
        # opened while DSP is off, in real time so that the file is open
        # before the chain is built: the wake-ups counted for Pd's tick
        # must follow the 4096-frame blocks from the chain's first block
        jobs.append(paced_job([
            (0, "pd dsp 0"), (0, "blk set 4096"), (0, "blk 1"), (0, "k open slow_f8.wav"),
            (0, "k time main"), (0, "k start 1 0 %d" % START), (100, "pd dsp 1")],
            fixtures, 900, batch=False, lockstep=None, env={}))
        *runs, cls.refused, cls.grown, cls.paused, cls.dsp_late = xqpd.run_many(jobs)
        cls.runs = dict(zip(cls.CASES, runs))

    @classmethod
    def tearDownClass(cls):
        for run in list(cls.runs.values()) + [cls.refused, cls.grown, cls.paused, cls.dsp_late]:
            xqpd.cleanup(run)

    def check_every_frame(self, run, block, nch, lost=0):
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(), [], run)
        self.assertEqual(run.printed("k_frames"), ["1 0 %d" % self.NFRAMES], run)
        self.assertEqual(run.printed("k_bang"), ["bang"], run)
        rec = recorded(run, "tab.wav")[:, :2]
        first, last = nonzero_span(rec[:, 0])
        self.assertIsNotNone(first, "silent")
        # the start lands within the subpatch's block, and every frame of
        # the file follows it, in order, on both outlets
        self.assertLess(abs(first + FIRST_BLOCK + lost - START), 2 * block, first)
        self.assertEqual(last - first + 1, self.NFRAMES)
        np.testing.assert_array_equal(
            rec[first:last + 1], self.files[nch][:, [0, 7]].astype(np.float32))

    def test_blocks_of_half_the_fifo_play_every_frame(self):
        for (block, nch), run in self.runs.items():
            with self.subTest(block=block, channels=nch):
                self.check_every_frame(run, block, nch)

    def test_a_file_opened_before_the_chain_plays_every_frame(self):
        # the tables record from DSP on, 100 ms (4800 frames) after the mark
        self.check_every_frame(self.dsp_late, 4096, 8, lost=4800)

    def test_a_block_that_fills_the_buffer_is_refused_once(self):
        run = self.refused
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(),
                         ["xq_readsf~: blocks of 1024 frames do not fit its buffer of "
                          "262144 bytes"], run)
        self.assertEqual(run.printed("k_frames"), ["1 0 0"], run)
        self.assertEqual(run.printed("k_bang"), ["bang"], run)
        self.assertFalse(recorded(run, "tab.wav").any())

    def test_blocks_that_grow_too_large_while_playing_end_it_once(self):
        run = self.grown
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(),
                         ["xq_readsf~: blocks of 1024 frames do not fit its buffer of "
                          "262144 bytes"], run)
        self.assertEqual(run.printed("k_frames"), ["1 0 20000"], run)
        self.assertEqual(run.printed("k_bang"), ["bang"], run)
        x = recorded(run, "tab.wav")[:, 0]
        first, last = nonzero_span(x)
        # it played the counter until the blocks grew at 300 ms, then nothing
        self.assertIsNotNone(first, "silent")
        np.testing.assert_array_equal(np.diff(x[first:last + 1]), 1)
        self.assertLess(abs(last - 14400), 2048, last)

    def test_one_late_block_in_a_fifo_of_two_is_followed_in_phase(self):
        run = self.paused
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(), [], run)
        x = recorded(run, "tab.wav")[:, 0]
        playing = np.nonzero(x)[0]
        self.assertGreater(len(playing), 0, "silent")
        self.assertGreater(playing[-1], 40000, "silent after the pause")
        # the table skips the paused block with its subpatch; after it the
        # player is one block further on the time base, each frame in phase
        phase = np.mod(x[playing].astype(np.int64) - 1 - playing, self.NFRAMES)
        values, where = np.unique(phase, return_index=True)
        self.assertEqual(len(values), 2, values)
        before, after = phase[0], phase[-1]
        self.assertEqual((after - before) % self.NFRAMES, 512)
        # the late block is silent, and the one after plays
        gap = np.diff(playing).max() - 1
        self.assertLessEqual(gap, 1024, gap)


class BlockNearlyTheFifo(unittest.TestCase):
    def test_a_block_of_most_of_the_fifo_plays_every_frame(self):
        # g ([xq_readsf~ 1 300000] in [block~ 1024]) on 64 float channels:
        # a block of 262144 bytes in a FIFO of 294912, so the disk reads
        # smaller pieces than usual to keep a whole block ahead
        values = counters(20000, 64, 100000)
        run = xqpd.run_patch(**paced_job([
            (0, "g open slow_f64ch.wav"), (0, "g time main"), (0, "g start 1 0 %d" % START)],
            {"slow_f64ch.wav": wave_array(values, 4)}, 900))
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(), [], run)
        self.assertEqual(run.printed("g_frames"), ["1 0 20000"], run)
        self.assertEqual(run.printed("g_bang"), ["bang"], run)
        x = recorded(run, "tab.wav")[:, 2]
        first, last = nonzero_span(x)
        self.assertIsNotNone(first, "silent")
        self.assertLess(abs(first + FIRST_BLOCK - START), 2048, first)
        np.testing.assert_array_equal(x[first:last + 1], values[:, 0].astype(np.float32))
        xqpd.cleanup(run)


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
            (0, "b open tiny.wav"), (0, "b start"), (20, "b print"),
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
        # the refused file was set up for streaming first: its FIFO size
        # (one outlet's 262144 bytes in whole 128-frame blocks) stands
        self.assertEqual([l for l in run.lines if l.startswith(("fifo", "fd", "eof"))],
                         ["fifo head 0", "fifo tail 0", "fifo size 262144", "fd -1", "eof 1"],
                         run)
        xqpd.cleanup(run)


class FramesBeyondAnyBuffer(unittest.TestCase):
    def test_a_raw_file_of_the_largest_frames_is_refused_once(self):
        # 65535 channels of 8 bytes: 32 frames fill the largest FIFO
        run = xqpd.run_patch(**seq_job([
            (0, "b open x.raw 0 -1 65535 8 l"), (0, "b start")],
            {"x.raw": bytes(65535 * 8 * 2)}, 150, record=False))
        self.assertEqual(run.returncode, 0, run)
        lines = [l for l in run.lines if l.startswith(("error", "b_"))]
        self.assertEqual(lines, [
            "error: xq_readsf~: blocks of 64 frames do not fit its buffer of 16776960 bytes",
            "b_frames: 1 0 0", "b_bang: bang"], run)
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
