"""xq_writesf~ in the real Pd: scheduled, immediate and level starts, exact
ends, every sample width, the WAVE header and the outlets."""
import re
import unittest

import numpy as np

import xqpd
from writesf_common import (COUNTER_OFFSET, SCALE, check_file, counter, counter_at_bare_start, ftc,
                            run_scores, scaled, score_job)

PATCH = "writesf_counter.pd"
# Runs with "quitonframes 1" quit once the recorder reports its frames;
# under load the disk thread may take a while, so the quit after the
# score is only a fallback.
FALLBACK = 5000


def timed(base, start, end):
    """A recording from START to END (frames) on BASE ("A" or "self")."""
    return [(0, "pd dsp 1"), (0, "quitonframes 1"), (0, "A mark"),
            (0, "rec time %s" % base),
            (0, "rec open -bytes 4 take"), (0, "rec start 1 0 %d" % start),
            (0, "rec stop 1 0 %d" % end), (FALLBACK, "pd quit")]


class ScheduledRecording(unittest.TestCase):
    # (time base, start, end): a start inside a block and an end inside a
    # later one; a start on a block boundary; an end on a block boundary
    CASES = [("A", 100, 1010), ("self", 100, 1010), ("A", 128, 1024),
             ("self", 64, 700)]

    @classmethod
    def setUpClass(cls):
        cls.runs = run_scores([score_job(PATCH, timed(*c)) for c in cls.CASES])

    def test_file_holds_exactly_the_frames_from_start_to_end(self):
        for (base, start, end), run in zip(self.CASES, self.runs):
            with self.subTest(base=base, start=start, end=end):
                n = end - start
                data = check_file(self, run.path("take.wav"), 2, 4, n)
                first = counter(start - COUNTER_OFFSET, n)
                np.testing.assert_array_equal(data[:, 0], first)
                np.testing.assert_array_equal(data[:, 1], scaled(first))
                self.assertEqual(run.printed("start"), [ftc(start)], run)
                self.assertEqual(run.printed("frames"), [ftc(n)], run)
                self.assertEqual(run.errors(), [], run)
                xqpd.cleanup(run)


class ImmediateStartAndStop(unittest.TestCase):
    def test_start_records_from_the_first_block_and_stop_drains(self):
        run = run_scores([score_job(PATCH, [
            (0, "pd dsp 1"), (0, "quitonframes 1"), (0, "rec open -bytes 8 take"),
            (0, "rec start"), (50, "rec stop"), (FALLBACK, "pd quit")])])[0]
        frames = run.printed("frames")
        # from the start message's sample, the first of the first block
        self.assertEqual(run.printed("start"), [ftc(0)], run)
        self.assertEqual(len(frames), 1, run)
        n = int(frames[0].split()[2])
        self.assertGreater(n, 2300)  # about 50 ms, all of it on disk
        data = check_file(self, run.path("take.wav"), 2, 8, n)
        np.testing.assert_array_equal(data[:, 0], counter(1, n))
        np.testing.assert_array_equal(data[:, 1], scaled(counter(1, n)))
        xqpd.cleanup(run)


class ConsecutiveTakes(unittest.TestCase):
    def test_stop_then_open_at_once_reports_both_takes_and_loses_nothing(self):
        # "stop, open, start" in one instant: the first take is reported
        # although no block came between, and nothing is refused: the take
        # is already stopping, so the open stops nothing more
        run = run_scores([score_job(PATCH, [
            (0, "pd dsp 1"), (0, "rec open -bytes 4 one"), (0, "rec start"),
            (50, "rec stop"), (0, "rec open -bytes 4 two"), (0, "rec start"),
            (50, "rec stop"), (200, "pd quit")])])[0]
        self.assertEqual(run.errors(), [], run)
        frames = [int(f.split()[2]) for f in run.printed("frames")]
        self.assertEqual(len(frames), 2, run)
        one = check_file(self, run.path("one.wav"), 2, 4, frames[0])
        two = check_file(self, run.path("two.wav"), 2, 4, frames[1])
        # each take whole, the second after the first
        np.testing.assert_array_equal(one[:, 0], counter(1, frames[0]))
        first = int(two[0, 0])
        self.assertGreater(first, frames[0])
        np.testing.assert_array_equal(two[:, 0], counter(first, frames[1]))
        xqpd.cleanup(run)


class LevelStart(unittest.TestCase):
    # (factor of channel 2, threshold, counter value of the first frame,
    # ms at which "start" is sent, time base): channel 1 reaches 500 at 500
    # and channel 2 earlier in the same block, yet the lower channel wins;
    # channel 2 alone reaching it in an earlier block starts there; a
    # threshold of 0 starts at the first sample.  Sent at 10 ms, sample 480
    # and 32 samples into its block, a threshold of 0 starts on the
    # message's sample, not on the block's first, on either time base.
    CASES = [(1.01, 500, 500, 0, "self"), (1.25, 500, 400, 0, "self"), (SCALE, 0, 1, 0, "self"),
             (SCALE, 0, 481, 10, "self"), (SCALE, 0, 481, 10, "A")]

    @classmethod
    def setUpClass(cls):
        cls.runs = run_scores([score_job(PATCH, [
            (0, "pd dsp 1"), (0, "quitonframes 1"), (0, "A mark"), (0, "rec time %s" % base),
            (0, "g1 %r" % g), (0, "rec open -bytes 4 take"),
            (at, "rec start %g" % threshold), (0, "rec stop 1 0 1500"),
            (FALLBACK, "pd quit")]) for g, threshold, _, at, base in cls.CASES])

    def test_starts_at_the_first_sample_that_reaches_the_level(self):
        for (g, threshold, first, at, base), run in zip(self.CASES, self.runs):
            with self.subTest(factor=g, threshold=threshold, at=at, base=base):
                origin = 0 if base == "A" else at * 48
                start = first + COUNTER_OFFSET - origin
                n = 1500 - start
                data = check_file(self, run.path("take.wav"), 2, 4, n)
                np.testing.assert_array_equal(data[:, 0], counter(first, n))
                np.testing.assert_array_equal(data[:, 1], scaled(counter(first, n), g))
                self.assertEqual(run.printed("start"), [ftc(start)], run)
                self.assertEqual(run.printed("frames"), [ftc(n)], run)
                xqpd.cleanup(run)

    def test_large_blocks_start_no_earlier_than_the_message(self):
        # a [block~ 256] whose first block holds the samples -192 to 63:
        # a threshold of 0 starts on sample 0, the counter's 193rd value
        run = run_scores([score_job("writesf_block256.pd", [
            (0, "pd dsp 1"), (0, "rec open -bytes 4 big"), (0, "rec start 0"),
            (0, "rec stop 1 0 1000"), (300, "pd quit")])])[0]
        data = check_file(self, run.path("big.wav"), 2, 4, 1000)
        np.testing.assert_array_equal(data[:, 0], scaled(counter(193, 1000), 2.0 ** -23))
        self.assertEqual(run.printed("start"), [ftc(0)], run)
        self.assertEqual(run.printed("frames"), [ftc(1000)], run)
        xqpd.cleanup(run)


class StartInsideABlock(unittest.TestCase):
    def test_the_fifo_holds_the_frames_from_the_start_on(self):
        # A start at 100 falls at frame 36 of the second block (A's frames
        # 64 to 127): head and tail are placed at 36 frames, the block's
        # last 28 frames follow, and the start time leaves before the next
        # block, which is computed after 4 ms.
        run = run_scores([score_job(PATCH, [
            (0, "pd dsp 1"), (0, "A mark"), (0, "rec time A"),
            (0, "rec open -bytes 4 take"), (0, "rec start 1 0 100"),
            (3, "rec print"), (0, "rec stop"), (300, "pd quit")])])[0]
        lines = [l for l in run.lines if not l.startswith("fd ")]
        self.assertEqual(lines, [
            "start: " + ftc(100), "state 2", "fifo head 512", "fifo tail 288",
            "fifo size 524288", "eof 0", "start time 100", "end time -1",
            "length -101", "frames: " + ftc(28)], run)
        data = check_file(self, run.path("take.wav"), 2, 4, 28)
        np.testing.assert_array_equal(data[:, 0], counter(100 - COUNTER_OFFSET, 28))
        xqpd.cleanup(run)


class PreRoll(unittest.TestCase):
    # The start lies ahead on anchor B, marked at 1920; seven blocks later
    # (448 frames of history) the time base becomes A, on which the next
    # block begins at 2368: the start has passed.  (recorder, sample
    # width, ms before B is marked, ms before the switch to A, start, start
    # reported, the counter's last value): 1408 frames late, more than the
    # history holds, so the file begins with all of it at 2368 - 448; 64
    # frames late, within the history, so the file begins exactly at the
    # start.  Last, B marked at 1.5 s and the switch 1.49 s later, when A's
    # next block begins at 143488: 68488 frames late, more than the whole
    # FIFO holds, so the file begins with the most a take keeps, the FIFO
    # less one write piece (65536 bytes) and a sixteenth of it, and no
    # block waits for the disk: 524288 bytes of two float channels keep
    # 53248 frames; 261888 bytes of one 24-bit channel (the default buffer
    # in whole 128-frame units) keep 59994 frames.
    CASES = [("rec", 4, 40, 10, 960, 1920, 3328), ("rec", 4, 40, 10, 2304, 2304, 3328),
             ("rec", 4, 1500, 1490, 75000, 143488 - 53248, 144448),
             ("mono", 3, 1500, 1490, 75000, 143488 - 59994, 144448)]

    @classmethod
    def setUpClass(cls):
        # the mono recorder takes the second channel, scaled by 2^-23 for
        # a 24-bit counter
        cls.runs = run_scores([score_job(PATCH, [
            (0, "pd dsp 1"), (0, "g1 %s" % (SCALE if rec == "rec" else 2.0 ** -23)),
            (0, "A mark"), (0, "%s open -bytes %d take" % (rec, width)),
            (marked, "B mark"), (0, "%s time B" % rec), (0, "%s start 1 0 %d" % (rec, start)),
            (switch, "%s time A" % rec), (20, "%s stop" % rec), (0, "quitonframes 1"),
            (FALLBACK, "pd quit")])
            for rec, width, marked, switch, start, _, _ in cls.CASES])

    def test_a_start_that_turns_out_past_begins_with_the_history(self):
        for (rec, width, _, _, start, reported, last), run in zip(self.CASES, self.runs):
            with self.subTest(recorder=rec, start=start):
                prefix = "" if rec == "rec" else "m"
                self.assertEqual(run.printed(prefix + "start"), [ftc(reported)], run)
                # the stop comes right after the block whose last frame
                # the counter marks with LAST
                n = last - (reported - COUNTER_OFFSET) + 1
                self.assertEqual(run.printed(prefix + "frames"), [ftc(n)], run)
                expected = counter(reported - COUNTER_OFFSET, n)
                if rec == "rec":
                    data = check_file(self, run.path("take.wav"), 2, 4, n)
                    np.testing.assert_array_equal(data[:, 0], expected)
                    np.testing.assert_array_equal(data[:, 1], scaled(expected))
                else:
                    data = check_file(self, run.path("take.wav"), 1, width, n)
                    np.testing.assert_array_equal(data[:, 0], expected)
                self.assertNotIn("waiting for disk write", run.console, run)
                self.assertEqual(run.errors(), [], run)
                xqpd.cleanup(run)


class AnchorMarkedAgainMidTake(unittest.TestCase):
    # The take started at 100 on A; A is marked again while it records.
    # The take goes on without a gap, and its end is measured from the new
    # mark: (messages after the start, frames).  An end at 9600 with A
    # marked again at 100 ms (4800) ends at the old 14400; two marks, the
    # second while a write is due, and a stop at 400 ms.
    CASES = [
        (["rec stop 1 0 9600", (100, "A mark")], 14300),
        ([(200, "A mark"), (50, "A mark"), (150, "rec stop")], 19100),
    ]

    @classmethod
    def setUpClass(cls):
        cls.runs = run_scores([score_job(PATCH, [
            (0, "pd dsp 1"), (0, "quitonframes 1"), (0, "A mark"), (0, "rec time A"),
            (0, "rec open -bytes 4 take"), (0, "rec start 1 0 100")]
            + [m if isinstance(m, tuple) else (0, m) for m in msgs]
            + [(FALLBACK, "pd quit")]) for msgs, _ in cls.CASES])

    def test_the_take_goes_on_unbroken(self):
        for (msgs, n), run in zip(self.CASES, self.runs):
            with self.subTest(msgs=msgs):
                data = check_file(self, run.path("take.wav"), 2, 4, n)
                np.testing.assert_array_equal(data[:, 0], counter(100 - COUNTER_OFFSET, n))
                self.assertEqual(run.printed("start"), [ftc(100)], run)
                self.assertEqual(run.printed("frames"), [ftc(n)], run)
                self.assertEqual(run.errors(), [], run)
                xqpd.cleanup(run)


class EndBeforeTheStartIsQueued(unittest.TestCase):
    # (messages, with their delays in ms where not 0; first counter value
    # or None, frames): the end and the start in one block; an end before
    # the start; a level start ended shortly after its hit.  Only frames
    # from the start to the end go to the file, and the left outlet reports
    # the first of them.  Last, an end that has already passed when it is
    # sent while recording: the next block queues nothing and closes.
    CASES = [
        (["rec start 1 0 100", "rec stop 1 0 130"], 101, 30),
        (["rec start 1 0 1000", "rec stop 1 0 500"], None, 0),
        (["rec start 500", "rec stop 1 0 590"], 500, 91),
        (["rec start", (20, "rec stop 1 0 500")], 1, 960),
    ]

    @classmethod
    def setUpClass(cls):
        cls.runs = run_scores([score_job(PATCH, [
            (0, "pd dsp 1"), (0, "quitonframes 1"), (0, "A mark"), (0, "rec time A"),
            (0, "rec open -bytes 4 take")] + [m if isinstance(m, tuple) else (0, m) for m in msgs]
            + [(FALLBACK, "pd quit")]) for msgs, _, _ in cls.CASES])

    def test_only_frames_between_start_and_end(self):
        for (msgs, first, n), run in zip(self.CASES, self.runs):
            with self.subTest(msgs=msgs):
                data = check_file(self, run.path("take.wav"), 2, 4, n)
                self.assertEqual(run.printed("frames"), [ftc(n)], run)
                if first is None:
                    self.assertEqual(run.printed("start"), [], run)
                else:
                    np.testing.assert_array_equal(data[:, 0], counter(first, n))
                    self.assertEqual(run.printed("start"),
                                     [ftc(first + COUNTER_OFFSET)], run)
                xqpd.cleanup(run)


class StopRightAfterOpen(unittest.TestCase):
    # (messages right after "open", frames, counter value of the first):
    # a stop before the disk thread has even taken the open still leaves a
    # file; so does an end reached in the very first block
    CASES = [(["rec stop"], 0, None), (["rec start", "rec stop 1 0 100"], 100, 1)]

    @classmethod
    def setUpClass(cls):
        cls.runs = run_scores([score_job(PATCH, [
            (0, "pd dsp 1"), (0, "quitonframes 1"),
            (0, "rec open -bytes 4 take")] + [(0, m) for m in msgs]
            + [(FALLBACK, "pd quit")]) for msgs, _, _ in cls.CASES])

    def test_the_file_exists_and_holds_what_was_queued(self):
        for (msgs, n, first), run in zip(self.CASES, self.runs):
            with self.subTest(msgs=msgs):
                data = check_file(self, run.path("take.wav"), 2, 4, n)
                if first:
                    np.testing.assert_array_equal(data[:, 0], counter(first, n))
                self.assertEqual(run.printed("frames"), [ftc(n)], run)
                self.assertEqual(run.errors(), [], run)
                xqpd.cleanup(run)


class Formats(unittest.TestCase):
    # (flags, name, file, bytes, rate, notice)
    CASES = [
        ("-bytes 2", "take", "take.wav", 2, 48000, None),
        ("-bytes 3 -big", "take.WAVE", "take.WAVE", 3, 48000,
         "wave: forced to little endian"),
        ("-bytes 4 -rate 44100", "take.Wav", "take.Wav.wav", 4, 44100, None),
        ("-r 22050 -little -bytes 8 -wave", "take.wav", "take.wav", 8, 22050, None),
    ]

    @classmethod
    def setUpClass(cls):
        jobs = [score_job(PATCH, [
            (0, "pd dsp 1"), (0, "quitonframes 1"), (0, "A mark"), (0, "rec time A"),
            (0, "rec open %s %s" % (flags, name)), (0, "rec start 1 0 100"),
            (0, "rec stop 1 0 1010"), (FALLBACK, "pd quit")])
                for flags, name, _, _, _, _ in cls.CASES]
        # mono 24-bit, an odd number of data bytes: the header counts the
        # pad byte that follows the last frame
        jobs.append(score_job(PATCH, [
            (0, "pd dsp 1"), (0, "quitonframes 1"), (0, "A mark"), (0, "mono time A"),
            (0, "mono open -bytes 3 mono"), (0, "mono start 1 0 100"),
            (0, "mono stop 1 0 1005"), (FALLBACK, "pd quit")]))
        cls.runs = run_scores(jobs)

    def test_every_width_rate_and_extension(self):
        for (flags, name, fname, bytes_, rate, notice), run in zip(self.CASES, self.runs):
            with self.subTest(flags=flags, name=name):
                data = check_file(self, run.path(fname), 2, bytes_, 910, rate)
                first = counter(100 - COUNTER_OFFSET, 910)
                if bytes_ == 2:
                    np.testing.assert_array_equal(data[:, 1], first.astype(np.int64))
                elif bytes_ == 3:
                    np.testing.assert_array_equal(data[:, 1], first.astype(np.int64) * 256)
                else:
                    np.testing.assert_array_equal(data[:, 0], first)
                    np.testing.assert_array_equal(data[:, 1], scaled(first))
                if notice:
                    self.assertIn(notice, run.lines, run)
                self.assertEqual(run.errors(), [], run)
                xqpd.cleanup(run)

    def test_odd_data_size_is_padded(self):
        run = self.runs[-1]
        data = check_file(self, run.path("mono.wav"), 1, 3, 905)
        self.assertEqual(len(run.path("mono.wav").read_bytes()), 44 + 2716)
        np.testing.assert_array_equal(data[:, 0],
                                      counter(100 - COUNTER_OFFSET, 905).astype(np.int64) * 256)
        self.assertEqual(run.printed("mframes"), [ftc(905)], run)
        xqpd.cleanup(run)


class Channels(unittest.TestCase):
    def test_64_channels(self):
        run = run_scores([score_job("writesf_wide.pd", [
            (0, "pd dsp 1"), (0, "rec open -bytes 3 wide"), (0, "rec start 1 0 100"),
            (0, "rec stop 1 0 1010"), (60, "pd quit")])])[0]
        data = check_file(self, run.path("wide.wav"), 64, 3, 910)
        first = counter(100 - COUNTER_OFFSET, 910).astype(np.int64) * 256
        np.testing.assert_array_equal(data[:, 0], first)
        np.testing.assert_array_equal(data[:, 63], -first)
        self.assertFalse(data[:, 1:63].any())
        xqpd.cleanup(run)


class LargeBlocks(unittest.TestCase):
    def test_blocks_that_do_not_fit_the_fifo_end_wrap_inside_it(self):
        # 24-bit stereo: a FIFO of 261888 bytes is 170.5 blocks of 256
        # frames; 1.2 s go round it more than once.  The counter is scaled
        # by 2^-23, so the file holds its values from the start message on
        run = run_scores([score_job("writesf_block256.pd", [
            (0, "pd dsp 1"), (0, "rec open -bytes 3 big"), (0, "rec start"),
            (1200, "rec stop"), (100, "pd quit")])])[0]
        n = int(run.printed("frames")[0].split()[2])
        self.assertGreater(n, 261888 // 6)
        data = check_file(self, run.path("big.wav"), 2, 3, n)
        first = counter(counter_at_bare_start(n, 256), n).astype(np.int64)
        np.testing.assert_array_equal(data[:, 0], first)
        np.testing.assert_array_equal(data[:, 1], -first)
        xqpd.cleanup(run)


class RoundTrip(unittest.TestCase):
    # (bytes per sample, fixture frames as written by xqpd.wave_bytes)
    CASES = [(4, [[k + 0.5, -(k + 0.25)] for k in range(6000)]),
             (3, [[k * 1000 - 3000000, 4000000 - k * 999] for k in range(6000)])]
    # the start leaves the player 200 ms to open its file, time enough in
    # the emulated Pd of the ARM stage too
    START, END = 9640, 13680
    # the receivers' suffix: "32" plays and records in 32-frame blocks, two
    # to one logical time, where frames 9640 and 13680 lie in the second of
    # a tick
    BLOCKS = ["", "32"]

    @classmethod
    def setUpClass(cls):
        jobs = []
        cls.keys = [(bytes_, frames, blk) for bytes_, frames in cls.CASES for blk in cls.BLOCKS]
        for bytes_, frames, blk in cls.keys:
            play, rec = "play" + blk, "rec" + blk
            job = score_job("writesf_roundtrip.pd", [
                (0, "pd dsp 1"), (0, "A mark"), (0, play + " open take.wav"),
                (0, play + " time A"), (0, rec + " time A"),
                (0, rec + " open -bytes %d back" % bytes_),
                (0, play + " start 1 0 %d" % cls.START), (0, rec + " start 1 0 %d" % cls.START),
                (0, rec + " stop 1 0 %d" % cls.END), (500, "pd quit")])
            (job["directory"] / "take.wav").write_bytes(xqpd.wave_bytes(frames, bytes_))
            jobs.append(job)
        cls.runs = run_scores(jobs)

    def test_recording_the_player_on_the_same_anchor_gives_the_file_back(self):
        for (bytes_, frames, blk), run in zip(self.keys, self.runs):
            with self.subTest(bytes=bytes_, block=blk or "64"):
                n = self.END - self.START
                check_file(self, run.path("back.wav"), 2, bytes_, n)
                played = run.path("take.wav").read_bytes()[44:]  # plain header
                back = run.path("back.wav").read_bytes()[80 if bytes_ == 4 else 44:]
                self.assertEqual(back, played[:n * 2 * bytes_])
                self.assertEqual(run.printed("start" + blk), [ftc(self.START)], run)
                self.assertEqual(run.printed("frames" + blk), [ftc(n)], run)
                xqpd.cleanup(run)


if __name__ == "__main__":
    unittest.main()
