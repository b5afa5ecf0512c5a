"""Players and recorders on Pd's own timeline: in the same subpatch as
Pd's [vline~], [readsf~] and [writesf~], at block sizes below, at and above
Pd's 64-frame tick, with the anchor marked on a block boundary or 10.3
samples into a block.

timeline_peers.pd marks anchor "tl" and, at the same logical time, starts a
[writesf~] peer, a [vline~] step to 1 and the own time bases of player b and
recorder rb; [delay 1000] steps the [vline~] to 2 and starts Pd's
[readsf~], [delay 1100] steps it to 3.  Frame F on the anchor (or on an own
time base started there) must be the sample that a [vline~] step F frames
after the mark lands on.  A start without a time plays a file from its
first frame (OpenThenStart), and so does the late-join example's first
player, whose file opens at the mark (LateJoinExample)."""
import re
import unittest

import numpy as np
import soundfile

import xqpd
from readsf_helpers import ParallelRuns, count_wav, recorded, seq_job

BLOCKS = [16, 64, 256, 1024]
MARKS = [0, 10.3]  # samples after a block boundary
FILE_FRAMES, LOOP = 10000, 1000
START, END = 48000, 52800  # 1000 ms and 1100 ms after the mark


def peers_job(block, frac):
    d = xqpd.workdir()
    (d / "count.wav").write_bytes(count_wav(FILE_FRAMES))
    return dict(patch="timeline_peers.pd", directory=d, timeout=60,
                sends=["tl_blk set %d" % block, "tl_frac %g" % frac, "pd dsp 1", "tl_go bang"])


def first_index(x):
    nz = np.nonzero(x)[0]
    return int(nz[0]) if len(nz) else None


class PeersOnOneTimeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = [(b, f) for b in BLOCKS for f in MARKS]
        cls.runs = dict(zip(cls.keys, xqpd.run_many([peers_job(*k) for k in cls.keys])))

    @classmethod
    def tearDownClass(cls):
        for run in cls.runs.values():
            xqpd.cleanup(run)

    def each(self):
        for (block, frac), run in self.runs.items():
            with self.subTest(block=block, mark=frac):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors(), [], run)
                peer, _ = soundfile.read(str(run.path("peer.wav")), dtype="float32",
                                         always_2d=True)
                steps = peer[:, 0]
                # the mark's sample, as [vline~] counts it
                m = first_index(steps == 1)
                self.assertEqual(m % 64, int(frac), "the mark lies so far into a tick")
                self.assertEqual(first_index(steps == 2), m + START)
                self.assertEqual(first_index(steps == 3), m + END)
                yield block, run, peer, m

    def test_players_start_loop_and_end_on_the_peers_samples(self):
        for block, run, peer, m in self.each():
            t = np.arange(len(peer)) - m  # anchor time of every recorded sample
            playing = (t >= START) & (t < END)
            want = np.where(playing, 1 + np.mod(t - START, LOOP), 0).astype(np.float32)
            # a on the anchor, b on its own time base started at the mark
            np.testing.assert_array_equal(peer[:, 2], want)
            np.testing.assert_array_equal(peer[:, 3], want)
            self.assertEqual(run.printed("a_bang"), ["bang"], run)

    def test_a_whole_pass_lands_where_pd_counts_the_start(self):
        for block, run, peer, m in self.each():
            t = np.arange(len(peer)) - m
            once = (t >= START) & (t < START + FILE_FRAMES)
            np.testing.assert_array_equal(
                peer[:, 4], np.where(once, 1 + t - START, 0).astype(np.float32))
            self.assertEqual(run.printed("c_bang"), ["bang"], run)
            # Pd's [readsf~] plays the same pass from the first sample of
            # the block that holds its start message's sample
            begin = (m + START) // block * block
            x = peer[:, 1]
            self.assertEqual(first_index(x), begin)
            np.testing.assert_array_equal(x[begin:begin + FILE_FRAMES],
                                          peer[m + START:m + START + FILE_FRAMES, 4])

    def test_recorders_take_the_input_of_the_peers_samples(self):
        for block, run, peer, m in self.each():
            counter = peer[:, 5]
            ra, _ = soundfile.read(str(run.path("ra.wav")), dtype="float32")
            rb, _ = soundfile.read(str(run.path("rb.wav")), dtype="float32")
            # ra: 48000 to 52800 on the anchor; rb: from its bare start at
            # the mark, up to 4800 on its own time base
            np.testing.assert_array_equal(ra, counter[m + START:m + END])
            np.testing.assert_array_equal(rb, counter[m:m + 4800])
            self.assertEqual(run.printed("ra_start"), ["1 0 48000"], run)
            self.assertEqual(run.printed("ra_frames"), ["1 0 4800"], run)
            self.assertEqual(run.printed("rb_start"), ["1 0 0"], run)
            self.assertEqual(run.printed("rb_frames"), ["1 0 4800"], run)



class OpenThenStart(ParallelRuns, unittest.TestCase):
    """A start without a time plays every frame of the file, from its
    first: a at the start message's sample, 100 ms after its open; b, told
    "open" and "start" at once, from the first block whose data is there.
    Ten runs, on the anchor and on the own time base by turns."""

    RUNS = 10

    @classmethod
    def setUpClass(cls):
        jobs = []
        for i in range(cls.RUNS):
            base = "main" if i % 2 == 0 else "self"
            jobs.append(seq_job([
                (0, "a time " + base), (0, "a open count.wav"), (100, "a start"),
                (0, "b time " + base), (50, "b open count.wav"), (50, "b start")],
                {"count.wav": count_wav(FILE_FRAMES)}, 500))
        cls.runs = xqpd.run_many(jobs)

    def test_every_frame_plays_from_the_first(self):
        whole = np.arange(1, FILE_FRAMES + 1, dtype=np.float32)
        for i, run in enumerate(self.runs):
            with self.subTest(run=i, base="main" if i % 2 == 0 else "self"):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors(), [], run)
                rec = recorded(run)
                # the recording's frame j is Pd's sample j after the mark
                for ch, at in ((0, 4800), (4, None)):
                    x = rec[:, ch]
                    first = first_index(x)
                    self.assertIsNotNone(first, "silent")
                    if at is not None:
                        self.assertEqual(first, at)
                    else:
                        # the first block with data, soon after the message
                        self.assertGreaterEqual(first, 2400)
                        self.assertLess(first, 2400 + 4800)
                    np.testing.assert_array_equal(x[first:first + FILE_FRAMES], whole)
                    self.assertFalse(x[first + FILE_FRAMES:].any())
                self.assertEqual(run.printed("a_bang"), ["bang"], run)
                self.assertEqual(run.printed("b_bang"), ["bang"], run)


class LateJoinExample(ParallelRuns, unittest.TestCase):
    """The message that example 03's play button sends at the mark, sent to
    player a at the mark (its anchor renamed): the file opens then, and its
    first cycle plays whole from the start frame on, every frame.  The disk
    lets a read through every 5 blocks: the file's first frames are there
    some 35 blocks after the mark, long after a start at the mark itself
    and well before one 100 ms after it."""

    EXAMPLE = xqpd.REPO / "examples" / "03-late-join-in-phase.pd"

    @classmethod
    def setUpClass(cls):
        # the first of the two messages is the play button's
        play = re.search(r"#X msg \d+ \d+ (time join .*?)(?:, f \d+)?;\n", cls.EXAMPLE.read_text()).group(1)
        cls.parts = [part.strip() for part in play.replace("join", "main").split("\\,")]
        beat = (cls.EXAMPLE.parent / "beat.wav").read_bytes()
        cls.runs = xqpd.run_many([seq_job([(0, "a " + part) for part in cls.parts],
                                          {"beat.wav": beat}, 1200, lockstep=5)
                                  for _ in range(3)])

    def test_the_first_cycle_plays_every_frame(self):
        beat, _ = soundfile.read(str(self.EXAMPLE.parent / "beat.wav"), dtype="float32")
        start = int(next(p for p in self.parts if p.startswith("start")).split()[3])
        for i, run in enumerate(self.runs):
            with self.subTest(run=i):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors(), [], run)
                x = recorded(run)[:, 0]
                self.assertFalse(x[:start].any())
                n = min(len(beat), len(x) - start)
                self.assertGreater(n, len(beat) // 2)
                np.testing.assert_array_equal(x[start:start + n], beat[:n])


if __name__ == "__main__":
    unittest.main()
