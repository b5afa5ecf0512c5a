"""xq_readsf~'s FIFO under pressure: storage slower than a block per chunk,
-batch (logical time far ahead of the disk), block sizes whose reads cross
the FIFO's end, files shorter than their headers say, and a disk thread
that cannot be started."""
import unittest

import numpy as np

import xqpd
from readsf_helpers import (count_wav, cycle_values, multichannel_values, nonzero_span,
                            pcm24_wav, preload_shim, recorded, seq_job, short_wav, times_of,
                            FIRST_BLOCK)

# An 8-channel 24-bit counter through a 262144-byte buffer: the FIFO holds
# 85 blocks of 128 frames (10880 frames, 227 ms), so 256- and 1024-frame
# blocks cross its end.
C_FRAMES = 48000
C_VALUES = multichannel_values(C_FRAMES, 8)
FIFO_FRAMES = 10880


class SlowStorage(unittest.TestCase):
    """Storage slower than a block per chunk, in real time: every read of
    sample data takes 100 ms (75 blocks); one read brings a whole
    10000-frame cycle (208 ms)."""

    @classmethod
    def setUpClass(cls):
        shim = preload_shim()
        count = {"slow_count.wav": count_wav(10000)}
        slow_env = {"LD_PRELOAD": shim, "XQ_SLOW_NAME": "slow_", "XQ_SLOW_US": "100000",
                    "XQ_SLOW_MIN": "4096"}
        # [xq_lockstep~ 0] only counts the scheduler's waits for the disk
        cls.slow = xqpd.run_patch(**seq_job([
            (0, "a open slow_count.wav"), (0, "a time main"),
            (0, "b open slow_count.wav"), (0, "b time main"),
            (100, "a start 1 0 0"), (100, "a stop never"),
            (100, "b start 1 0 38400"),
            (1000, "lockstep bang"),
        ], count, 1100, env=slow_env, lockstep=0))

    @classmethod
    def tearDownClass(cls):
        xqpd.cleanup(cls.slow)

    def test_slow_reads_fill_an_empty_fifo_and_join_in_phase(self):
        run = self.slow
        self.assertEqual(run.returncode, 0, run)
        rec = recorded(run)
        x = rec[:, 0]
        first, last = nonzero_span(x)
        self.assertIsNotNone(first, "slow storage never played")
        # asked at 100 ms (4800), heard once a 100 ms read is in; a busy
        # machine may add a read or two, the run leaves room for them
        self.assertLess(times_of(first), 4800 + 8 * 4800)
        # every frame heard is in phase; once the reads are ahead (a read
        # brings twice the frames its time takes) playback is unbroken
        nz = np.nonzero(x)[0]
        np.testing.assert_array_equal(x[nz], cycle_values(times_of(nz), 0, 10000, 1))
        self.assertTrue(x[-14400:].all(), "the last 300 ms play without a gap")
        # a start far enough ahead of the slow refill lands on its sample
        y = rec[:, 4]
        i = 38400
        self.assertFalse(y[:i].any())
        np.testing.assert_array_equal(y[i:i + 10000], np.arange(1, 10001, dtype=np.float32))

    def test_slow_reads_never_stall_the_scheduler(self):
        # a perform routine that waited for the disk thread, or read the
        # file itself, would hold a tick 100 ms
        self.assertEqual(self.slow.printed("lockstep_waits"), ["0 0"], self.slow)


# the lock-step runs save their table at 19990 ms: the frames before it
SAVED = 19990 * 48


class LockStepStorage(unittest.TestCase):
    """-batch runs logical time as fast as the CPU allows, so in a plain
    -batch run how much plays depends on how far the disk thread keeps up
    with the machine.  Here the disk's pace is part of the fixture:
    [xq_lockstep~ N] lets a read of the slow file through once every N
    blocks, and the block does not end until it is done.  So data comes a
    fixed number of blocks after it was asked for, and each run is made
    twice, once with every read taking 3 ms more of real time: both must
    give the same samples."""

    PACES = [1, 75]  # a read every block; every 75 blocks (100 ms)

    @classmethod
    def setUpClass(cls):
        count = {"slow_count.wav": count_wav(10000)}
        jobs = []
        for pace in cls.PACES:
            for extra_us in (0, 3000):
                jobs.append(seq_job([
                    (0, "a open slow_count.wav"), (0, "a time main"),
                    (0, "a start 1 0 0"), (0, "a stop never"), (0, "tab bang"),
                    (1000, "b open slow_count.wav"), (1000, "b time main"),
                    (1000, "b start 1 0 96000"),
                    (19000, "lockstep bang"),
                    (19990, "save write -bytes 4 tab.wav tab_a"),
                ], count, 20000, record=False, batch=True, lockstep=pace,
                    env={"LD_PRELOAD": preload_shim(), "XQ_SLOW_NAME": "slow_",
                         "XQ_SLOW_US": str(extra_us)}))
        runs = xqpd.run_many(jobs)
        cls.runs = {pace: runs[2 * i:2 * i + 2] for i, pace in enumerate(cls.PACES)}

    @classmethod
    def tearDownClass(cls):
        for pair in cls.runs.values():
            for run in pair:
                xqpd.cleanup(run)

    def test_the_outcome_does_not_depend_on_the_machine(self):
        for pace, (fast, slow) in self.runs.items():
            with self.subTest(pace=pace):
                for run in (fast, slow):
                    self.assertEqual(run.returncode, 0, run)
                    self.assertEqual(run.errors(), [], run)
                    self.assertEqual(run.printed("lockstep_waits"), ["0 0"], run)
                np.testing.assert_array_equal(recorded(fast, "tab.wav"),
                                              recorded(slow, "tab.wav"))
                self.assertEqual(fast.printed("b_bang"), slow.printed("b_bang"))

    def test_a_disk_a_block_behind_plays_in_phase_without_a_gap(self):
        run = self.runs[1][0]
        x = recorded(run, "tab.wav")[:, 0]
        first, last = nonzero_span(x)
        self.assertIsNotNone(first, "the FIFO never filled")
        # the header and the first chunk take a read each, a block apart
        self.assertLess(first, 16 * 64, run)
        self.assertGreater(last, SAVED - 128, "played to the end of the table")
        self.assertTrue(x[first:last + 1].all(), "a gap")
        t = times_of(np.arange(first, last + 1))
        np.testing.assert_array_equal(x[first:last + 1], cycle_values(t, 0, 10000, 1))

    def test_chunks_that_come_late_are_joined_in_phase(self):
        # a chunk asked for at the restart lands 75 blocks later: its first
        # 4800 frames are past; the rest plays on the schedule, and as the
        # reads bring more than the blocks take the FIFO fills
        run = self.runs[75][0]
        x = recorded(run, "tab.wav")[:, 0]
        first, last = nonzero_span(x)
        self.assertIsNotNone(first, "the FIFO never filled")
        nz = np.nonzero(x)[0]
        np.testing.assert_array_equal(x[nz], cycle_values(times_of(nz), 0, 10000, 1))
        self.assertGreater(last, SAVED - 128, "played to the end of the table")
        self.assertTrue(x[len(x) // 10:last + 1].all(), "the FIFO never caught up")
        self.assertGreater(x[first], 4800, "the late chunk's first frames played late")

    def test_a_start_ahead_of_the_slow_refill_lands_on_its_sample(self):
        # b, opened at 1 s, starts at 2 s: its reads have 75 blocks each
        # to come in, far less than the time left
        for pace, (run, _) in self.runs.items():
            with self.subTest(pace=pace):
                self.assertEqual(run.printed("b_frames"), ["1 0 10000"], run)
                self.assertEqual(run.printed("b_bang"), ["bang"], run)


class FifoWrap(unittest.TestCase):
    """Player c plays in a [switch~] subpatch of 256 or 1024 frames.  Its
    outlets are recorded outside, where a fixed lag of the subpatch's
    outlets separates them from the player's time; and inside, where the
    subpatch, switched off for 30.7 ms and on again, makes it skip a number
    of frames that is not a whole block."""

    BLOCKS = [256, 1024]

    @classmethod
    def setUpClass(cls):
        jobs = []
        for block in cls.BLOCKS:
            for pause in (False, True):
                events = [
                    (0, "blk set %d" % block), (0, "blk 1"),
                    (0, "c open c.wav"), (0, "c time main"), (0, "c start 1 0 4800")]
                rec = "recin" if pause else "recc"
                events += [(0, rec + " open -bytes 4 out.wav"), (0, rec + " start"),
                           (620, rec + " stop")]
                if pause:
                    events += [(300, "blk 0"), (330.7, "blk 1")]
                jobs.append(seq_job(events, {"c.wav": pcm24_wav(C_VALUES)}, 700, record=False))
        runs = xqpd.run_many(jobs)
        cls.outside = dict(zip(cls.BLOCKS, runs[0::2]))
        cls.inside = dict(zip(cls.BLOCKS, runs[1::2]))

    @classmethod
    def tearDownClass(cls):
        for run in list(cls.outside.values()) + list(cls.inside.values()):
            xqpd.cleanup(run)

    @staticmethod
    def frames_of(rec):
        """File frames recorded (channel 0 counts from 1); -1 for silence."""
        return np.round(rec[:, 0].astype(np.float64) * 8388608.0).astype(np.int64) - 1

    def check_content(self, rec, playing, frames):
        want = (C_VALUES / 8388608.0).astype(np.float32)
        np.testing.assert_array_equal(rec[playing], want[frames])
        self.assertGreater(frames.max(), 2 * FIFO_FRAMES, "passed the FIFO's end twice")

    def test_reads_across_the_fifo_end_stay_in_phase(self):
        for block, run in self.outside.items():
            with self.subTest(block=block):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors(), [], run)
                rec = recorded(run)
                playing = np.nonzero(rec[:, 0])[0]
                self.assertEqual(playing[-1], len(rec) - 1)
                self.assertFalse(np.any(np.diff(playing) != 1), "a gap")
                lag = times_of(playing[0]) - 4800 - self.frames_of(rec)[playing[0]]
                self.assertEqual(lag % 64, 0)
                self.assertLess(abs(lag), 2 * block)
                self.check_content(rec, playing, times_of(playing) - lag - 4800)

    def test_a_skip_of_part_of_a_block_stays_within_the_fifo(self):
        for block, run in self.inside.items():
            with self.subTest(block=block):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors(), [], run)
                rec = recorded(run)
                frames = self.frames_of(rec)
                playing = np.nonzero(rec[:, 0])[0]
                self.assertEqual(playing[-1], len(rec) - 1)
                self.assertFalse(np.any(np.diff(playing) != 1), "a gap inside")
                steps = np.diff(frames[playing])
                jumps = np.nonzero(steps != 1)[0]
                self.assertEqual(len(jumps), 1, steps[jumps])
                skipped = steps[jumps[0]] - 1
                # the frames of the 30.7 ms off, in whole parent blocks
                self.assertEqual(skipped % 64, 0)
                self.assertNotEqual(skipped % block, 0)
                self.assertTrue(1408 <= skipped <= 1536, skipped)
                self.check_content(rec, playing, frames[playing])


class SmallBlocks(unittest.TestCase):
    """Blocks smaller than Pd's 64-frame tick run several times at one
    logical time.  Player c, in its subpatch switched to 32 or 16 frames
    and recorded there, starts inside a later block of a tick and loops
    its 8 channels for the rest of the run."""

    CASES = [(32, 4800 + 40), (16, 4800 + 53)]

    def test_every_block_of_a_tick_plays_its_own_frames(self):
        jobs = [seq_job([
            (0, "blk set %d" % block), (0, "blk 1"),
            (0, "c open c.wav"), (0, "c time main"), (0, "c start 1 0 %d" % start),
            (0, "c stop never"), (0, "recin open -bytes 4 out.wav"), (0, "recin start"),
            (320, "recin stop")], {"c.wav": pcm24_wav(C_VALUES)}, 400, record=False)
            for block, start in self.CASES]
        for (block, start), run in zip(self.CASES, xqpd.run_many(jobs)):
            with self.subTest(block=block):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors(), [], run)
                rec = recorded(run)
                first = start - FIRST_BLOCK
                self.assertGreater(len(rec), first + 9600, run)
                self.assertFalse(rec[:first].any())
                want = (C_VALUES[:len(rec) - first] / 8388608.0).astype(np.float32)
                np.testing.assert_array_equal(rec[first:], want)
                xqpd.cleanup(run)


class ShortFile(unittest.TestCase):
    """short.wav announces 1000 frames and holds 500.  The player first
    plays count.wav, leaving its bytes in the FIFO; "start" without a time
    positions short.wav at its first frame."""

    @classmethod
    def setUpClass(cls):
        short = {"count.wav": count_wav(10000), "short.wav": short_wav(1000, 500, 50001)}
        cls.played, cls.read = xqpd.run_many([
            seq_job([
                (0, "a open count.wav"), (0, "a time main"), (0, "a start"),
                (100, "a open short.wav"), (100, "a start"),
                (100, "b open short.wav"), (100, "b time main"), (100, "b start 1 0 9600"),
                (100, "b stop never"),
            ], short, 350),
            # no start: the disk thread reads what the file holds and stops
            seq_job([(0, "b open short.wav"), (100, "b print")], short, 150, record=False),
        ])

    @classmethod
    def tearDownClass(cls):
        xqpd.cleanup(cls.played)
        xqpd.cleanup(cls.read)

    def test_a_short_file_loops_with_zeros_past_its_data(self):
        run = self.played
        y = recorded(run)[:, 4]
        t = times_of(np.arange(9600, len(y)))
        self.assertGreater(t[-1], 9600 + 3000, "three cycles")
        self.assertFalse(y[:9600].any())
        np.testing.assert_array_equal(
            y[9600:], np.where(np.mod(t - 9600, 1000) < 500,
                                    cycle_values(t, 9600, 1000, 50001), 0))
        self.assertEqual(run.printed("b_bang"), [], run)

    def test_the_stream_runs_dry_without_an_error(self):
        run = self.read
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(), [], run)
        self.assertEqual(run.printed("b_frames"), ["1 0 1000"], run)
        status = [l for l in run.lines if l.split(" ")[0] in
                  ("state", "fifo", "fd", "eof", "total")]
        # the 500 frames of the file are in the FIFO, and no more
        self.assertEqual([l for l in status if not l.startswith("fd ")], [
            "state 3", "fifo head 2000", "fifo tail 0", "fifo size 262144", "eof 1",
            "total frames 1000"], run)

    def test_frames_past_the_data_are_zeros(self):
        run = self.played
        self.assertEqual(run.returncode, 0, run)
        x = recorded(run)[:, 0]
        self.assertTrue((x > 50000).any(), run)
        later = x[np.argmax(x > 50000):]
        first, last = nonzero_span(later)
        # the refill's frames are skipped, the rest of the data plays in order
        self.assertEqual(later[last], 50500)
        np.testing.assert_array_equal(later[first:last + 1],
                                      np.arange(later[first], 50501, dtype=np.float32))
        self.assertFalse(later[last + 1:].any(), "stale FIFO bytes after the data")
        self.assertEqual(run.printed("a_frames"), ["1 0 10000", "1 0 1000"], run)
        # the announced length still ends playback
        self.assertEqual(run.printed("a_bang"), ["bang"], run)
        self.assertEqual(run.errors(), [], run)


class ScheduleStorm(unittest.TestCase):
    """Schedule changes at a high rate while two players stream in real
    time from storage that takes a little while for each read: starts,
    stops of every kind, loop starts and lengths, time bases switched,
    files opened while playing, anchors marked again, every 1 to 3 ms for
    3 s.  The thread checks run this to find races between the messages,
    perform and the disk thread.  Afterwards a start from the anchor plays
    in phase, and a plain stop silences the player."""

    STORM_MS = 3000

    @classmethod
    def setUpClass(cls):
        import random
        r = random.Random(7)
        events, now = [], 100.0
        anchors = ["main", "other", "self"]
        while now < 100 + cls.STORM_MS:
            p = r.choice("ab")
            x = r.random()
            if x < 0.2:
                m = "start 1 0 %d" % r.randrange(0, 200000) if r.random() < 0.8 else "start"
            elif x < 0.35:
                m = "stop " + r.choice(["never", "end", "now", "1 0 %d" % r.randrange(200000)])
            elif x < 0.5:
                m = "loopstart 1 0 %d" % r.randrange(0, 9000)
            elif x < 0.65:
                m = "looplength " + r.choice(["self", "1 0 %d" % r.randrange(1, 12000)])
            elif x < 0.75:
                m = "time " + r.choice(anchors)
            elif x < 0.85:
                m = "open " + r.choice(["slow_count.wav", "slow_count2.wav", "slow_c.wav"])
            else:
                events.append((now, "anchor_%s mark" % r.choice(["main", "other"])))
                now += r.choice([1, 2, 3])
                continue
            events.append((now, "%s %s" % (p, m)))
            now += r.choice([1, 2, 3])
        end = 100 + cls.STORM_MS
        # anchor "main" is marked again at end + 20 ms: the final start
        # comes 380 ms after that
        cls.mark = (end + 20) * 48
        cls.final_start = 380 * 48
        events += [
            (0, "a open slow_count.wav"), (0, "b open slow_count.wav"),
            (end, "a stop"), (end, "b stop"),
            (end + 20, "a loopstart 1 0 0"), (end + 20, "a looplength self"),
            (end + 20, "a open slow_count.wav"), (end + 20, "anchor_main mark"),
            (end + 20, "a time main"),
            (end + 20, "a start 1 0 %d" % cls.final_start), (end + 20, "a stop never"),
            (end + 800, "a stop"),
        ]
        fixtures = {"slow_count.wav": count_wav(10000), "slow_count2.wav": count_wav(3000, 20001),
                    "slow_c.wav": pcm24_wav(multichannel_values(5000, 8))}
        cls.run_ = xqpd.run_patch(**seq_job(
            events, fixtures, end + 1000, lockstep=None, timeout=120,
            env={"LD_PRELOAD": preload_shim(), "XQ_SLOW_NAME": "slow_", "XQ_SLOW_US": "300",
                 "XQ_SLOW_MIN": "4096"}))

    @classmethod
    def tearDownClass(cls):
        xqpd.cleanup(cls.run_)

    def test_changes_at_a_high_rate_leave_the_player_in_phase(self):
        run = self.run_
        self.assertEqual(run.returncode, 0, run)
        x = recorded(run)[:, 0]
        # recorded frame j is the anchor's instant j - mark + FIRST_BLOCK
        start = self.mark + self.final_start - FIRST_BLOCK
        stop = (100 + self.STORM_MS + 800) * 48 - FIRST_BLOCK
        self.assertGreater(len(x), stop + 4800)
        self.assertFalse(x[self.mark + 4800:start].any(), "sound before the start")
        later = x[start:stop]
        nz = np.nonzero(later)[0]
        self.assertGreater(len(nz), 0, "the final start never played")
        t = times_of(start + nz) - self.mark
        np.testing.assert_array_equal(later[nz], cycle_values(t, self.final_start, 10000, 1))
        # a plain stop ends at once: silence from the block after it
        self.assertFalse(x[stop + 128:].any(), "the player went on after its stop")


class TimeBaseJumps(unittest.TestCase):
    """DSP switched off and on again: the anchor's time jumps forward.
    Player b plays a 40000-frame counter from anchor time 0, so each
    recorded sample tells its anchor time; player a must stay in phase
    with it."""

    WIDE = xqpd.wave_bytes([[float(1 + k)] + [0.0] * 15 for k in range(10000)], 4)
    # (case, a's messages, DSP off and on in ms, a's start, cycle, end, silence)
    CASES = [
        # a jump within the data at hand is skipped
        ("skip", ["open count.wav", "looplength 1 0 3000", "start 1 0 4800", "stop never"],
         (150, 200), 4800, 3000, None, 0),
        # a start ahead jumped over joins the pass in phase
        ("over the start", ["open count.wav", "start 1 0 9600"], (100, 300), 9600, 10000,
         9600 + 10000, 0),
        # a jump that lands before the start keeps it on its sample
        ("before the start", ["open count.wav", "start 1 0 9600"], (50, 150), 9600, 10000,
         9600 + 10000, 0),
        # 16 float channels: the FIFO holds 16384 frames, less than the
        # jump, and restarts
        ("beyond the data", ["open wide.wav", "start 1 0 4800", "stop never"], (150, 600), 4800,
         10000, None, 10 * 64),
    ]

    @classmethod
    def setUpClass(cls):
        files = {"count.wav": count_wav(10000), "wide.wav": cls.WIDE,
                 "clock.wav": count_wav(40000)}
        clock = [(0, "b open clock.wav"), (0, "b time main"), (0, "b start 1 0 0"),
                 (0, "b stop never")]
        jobs = []
        for _, messages, (off, on), _, _, _, _ in cls.CASES:
            events = [(0, "a time main")] + [(0, "a " + m) for m in messages] + clock
            events += [(off, "pd dsp 0"), (on, "pd dsp 1")]
            jobs.append(seq_job(events, files, on + 300))
        cls.runs = xqpd.run_many(jobs)

    @classmethod
    def tearDownClass(cls):
        for run in cls.runs:
            xqpd.cleanup(run)

    def test_the_player_follows_the_jump_in_phase(self):
        for (name, _, (off, on), start, cycle, end, silence), run in zip(self.CASES, self.runs):
            with self.subTest(case=name):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors(), [], run)
                rec = recorded(run)
                x, clock = rec[:, 0], rec[:, 4]
                known = np.nonzero(clock)[0]
                t = clock[known].astype(np.int64) - 1
                jumps = np.nonzero(np.diff(t) != 1)[0]
                self.assertEqual(len(jumps), 1, "one jump of the time base")
                self.assertGreaterEqual(t[jumps[0] + 1] - t[jumps[0]], (on - off) * 48 - 64)
                playing = (t >= start) & (t < (end if end else 1 << 40))
                want = np.where(playing, 1 + np.mod(t - start, cycle), 0).astype(np.float32)
                heard = x[known]
                wrong = np.nonzero((heard != want) & (heard != 0))[0]
                self.assertEqual(len(wrong), 0, "frames out of phase at %s" % t[wrong[:3]])
                silent = np.nonzero((heard == 0) & (want != 0))[0]
                self.assertLessEqual(len(silent), silence)
                if len(silent):
                    # only right after the jump, while the FIFO refills
                    self.assertGreater(silent[0], jumps[0])
                    self.assertLess(silent[-1], jumps[0] + 1 + silence)
                self.assertEqual(run.printed("a_bang"), ["bang"] if end else [], run)


class OpenWhileOpening(unittest.TestCase):
    def test_a_second_open_keeps_its_own_description(self):
        # each read of slow_a.wav's header takes 100 ms; b.wav, asked for
        # meanwhile, is 24-bit where slow_a.wav is 32-bit float
        run = xqpd.run_patch(**seq_job(
            [(0, "b open slow_a.wav"), (20, "b open b.wav")],
            {"slow_a.wav": count_wav(10000),
             "b.wav": pcm24_wav(multichannel_values(3000, 1))}, 600, record=False,
            env={"LD_PRELOAD": preload_shim(), "XQ_SLOW_NAME": "slow_",
                 "XQ_SLOW_US": "100000"}))
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(), [], run)
        self.assertEqual(run.printed("b_frames"), ["1 0 3000"], run)
        xqpd.cleanup(run)


class DiskThreadFailure(unittest.TestCase):
    @unittest.skipIf("address" in xqpd.SANITIZE or "thread" in xqpd.SANITIZE,
                     "the sanitizer runtime creates the threads itself")
    def test_creation_fails_cleanly(self):
        run = xqpd.run_patch(**seq_job([], {}, 50, record=False, batch=True,
                                       env={"LD_PRELOAD": preload_shim(),
                                            "XQ_FAIL_THREADS": "xq_soundfile"}))
        self.assertEqual(run.returncode, 0, run)
        errors = run.errors()
        self.assertEqual(errors.count(
            "xq_readsf~: cannot start the disk thread: Resource temporarily unavailable"), 3, run)
        self.assertEqual(run.console.count("couldn't create"), 3, run)
        xqpd.cleanup(run)


if __name__ == "__main__":
    unittest.main()
