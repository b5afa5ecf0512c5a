"""xq_readsf~ in the real Pd: starts, ends, loops and time bases, measured
from outside by recording the player's outlets with Pd's own [writesf~]
and comparing them with the counter file that it plays."""
import unittest

import numpy as np

import xqpd
from readsf_helpers import (ParallelRuns, count_wav, cycle_values, nonzero_span, recorded,
                            seq_job, times_of)

COUNT = {"count.wav": count_wav(10000)}
COUNT2 = {"count.wav": count_wav(10000), "count2.wav": count_wav(2000, start=20001)}
SHORT = {"count.wav": count_wav(10000), "ten.wav": count_wav(10), "thousand.wav": count_wav(1000)}


def split_at_gap(x, after):
    """The first zero run of x beginning at or after index AFTER:
    returns (first zero index, first nonzero index after it)."""
    i = after
    while x[i] != 0:
        i += 1
    j = i
    while x[j] == 0:
        j += 1
    return i, j


class ScheduledPlayback(ParallelRuns, unittest.TestCase):
    """Each job plays on players a (4 outlets) and b (1 outlet)."""

    @classmethod
    def setUpClass(cls):
        loop = ["looplength 1 0 1000", "stop never"]
        jobs = {
            # a: start inside a block; b: an explicit end
            "start": seq_job([
                (0, "a open count.wav"), (0, "a time main"), (0, "a start 1 0 4837"),
                (0, "b open count.wav"), (0, "b time main"), (0, "b start 1 0 4800"),
                (0, "b stop 1 0 4850")], COUNT, 400),
            # an end in the block of a start ahead (a), or before it (b)
            "endblock": seq_job([
                (0, "a open count.wav"), (0, "a time main"), (0, "a start 1 0 4837"),
                (0, "a stop 1 0 4850"),
                (0, "b open count.wav"), (0, "b time main"), (0, "b start 1 0 4837"),
                (0, "b stop 1 0 4820")], COUNT, 250),
            # a start already passed joins the cycle in phase; a ends with
            # the cycle in progress, b repeats
            "late": seq_job([
                (0, "a open count.wav"), (0, "a time main"), (0, "a looplength 1 0 1000"),
                (0, "a loopstart 1 0 500"), (100, "a start 1 0 0"),
                (0, "b open count.wav"), (0, "b time main"), (0, "b looplength 1 0 1000"),
                (0, "b loopstart 1 0 500"), (100, "b start 1 0 0"), (100, "b stop never")],
                COUNT, 350),
            # a: the loop length changes while playing; b: "stop end"
            "loopchange": seq_job(
                [(0, "a open count.wav"), (0, "a time main"), (0, "a start 1 0 4800")]
                + [(0, "a " + m) for m in loop] + [(200, "a looplength 1 0 700")]
                + [(0, "b open count.wav"), (0, "b time main"), (0, "b start 1 0 4800")]
                + [(0, "b " + m) for m in loop] + [(200, "b stop end")], COUNT, 420),
            # a: "stop now" ends at the next block with a bang; b: "stop"
            "stops": seq_job(
                [(0, "a open count.wav"), (0, "a time main"), (0, "a start 1 0 4800")]
                + [(0, "a " + m) for m in loop] + [(200, "a stop now")]
                + [(0, "b open count.wav"), (0, "b time main"), (0, "b start 1 0 4800")]
                + [(0, "b " + m) for m in loop] + [(200, "b stop")], COUNT, 350),
            # a second "open" while playing keeps the loop and the anchor
            # (a), and drops the end time given before (b)
            "reopen": seq_job([
                (0, "a open count.wav"), (0, "a time main"), (0, "a looplength 1 0 500"),
                (0, "a start 1 0 4800"), (0, "a stop never"),
                (150, "a open count2.wav"), (150, "a start 1 0 4800"), (150, "a stop never"),
                (0, "b open count2.wav"), (0, "b time main"), (0, "b start 1 0 4800"),
                (0, "b stop never"), (150, "b open count2.wav"), (150, "b start 1 0 9600")],
                COUNT2, 350),
            # a: "time" to another anchor while playing; b: its anchor is
            # marked again while playing
            "anchors": seq_job(
                [(50, "anchor_other mark"),
                 (0, "a open count.wav"), (0, "a time main"), (0, "a start 1 0 4800")]
                + [(0, "a " + m) for m in loop] + [(200, "a time other")]
                + [(0, "b open count.wav"), (0, "b time other"), (0, "b start 1 0 4800")]
                + [(0, "b " + m) for m in loop] + [(250, "anchor_other mark")],
                COUNT, 500),
            # an anchor created after the player is found at the next DSP
            # build; freeing it rebuilds the chain and the player drops it
            "lateanchor": seq_job([
                (0, "a time late"), (0, "a open count.wav"), (0, "b time nosuch"),
                (100, "pd-dyn obj 10 10 r late_mark"), (100, "pd-dyn obj 10 40 xq_ftc_anchor late"),
                (100, "pd-dyn connect 0 0 1 0"), (100, "late_mark mark"),
                (100, "a start 1 0 2400"), (250, "pd-dyn clear")], COUNT, 460),
        }
        jobs.update({
            # a: a 10-frame file repeats without a gap; b: a loop start with
            # no loop length runs past the data into zeros ("self" drops the
            # loop length given before)
            "cycles": seq_job([
                (0, "a open ten.wav"), (0, "a time main"), (0, "a start 1 0 4800"),
                (0, "a stop never"),
                (0, "b open thousand.wav"), (0, "b time main"), (0, "b loopstart 1 0 100"),
                (0, "b looplength 1 0 50"), (0, "b looplength self"), (0, "b start 1 0 4800"),
                (0, "b stop never")], SHORT, 300),
            # a: the default end after one loop of a start ahead; b: "stop now"
            # before the start instant ends at once
            "oneloop": seq_job([
                (0, "a open count.wav"), (0, "a time main"), (0, "a looplength 1 0 700"),
                (0, "a start 1 0 4837"),
                (0, "b open count.wav"), (0, "b time main"), (0, "b start 1 0 9600"),
                (100, "b stop now")], SHORT, 300),
        })
        jobs.update({
            # a: an onset of 100 frames; b: an onset that leaves a 10-frame
            # cycle
            "onset": seq_job([
                (0, "a open count.wav 100"), (0, "a time main"), (0, "a start 1 0 4837"),
                (0, "b open count.wav 9990"), (0, "b time main"), (0, "b start 1 0 4800"),
                (0, "b stop never")], COUNT, 450),
            # a: a loop counted from the onset; b: a loop that runs past the
            # data into zeros
            "onsetloop": seq_job([
                (0, "a open count.wav 100"), (0, "a time main"), (0, "a loopstart 1 0 50"),
                (0, "a looplength 1 0 10"), (0, "a start 1 0 4801"), (0, "a stop 1 0 4901"),
                (0, "b open count.wav"), (0, "b time main"), (0, "b loopstart 1 0 9990"),
                (0, "b looplength 1 0 20"), (0, "b start 1 0 4800"), (0, "b stop 1 0 4900")],
                COUNT, 300),
            # the default end of a start ahead is fixed by the loop of then:
            # a changes its loop length, b its loop start, before the start
            "endfixed": seq_job([
                (0, "a open count.wav"), (0, "a time main"), (0, "a looplength 1 0 1000"),
                (0, "a start 1 0 9600"), (100, "a looplength 1 0 500"),
                (0, "b open count.wav"), (0, "b time main"), (0, "b start 1 0 9600"),
                (100, "b loopstart 1 0 5000")], COUNT, 500),
            # "loopstart" while playing, on an anchor (a) and on the own
            # time base of a bare start (b)
            "loopstart": seq_job(
                [(0, "a open count.wav"), (0, "a time main"), (0, "a start 1 0 4800")]
                + [(0, "a " + m) for m in loop] + [(200, "a loopstart 1 0 300")]
                + [(0, "b open count.wav"), (0, "b start")]
                + [(0, "b " + m) for m in loop] + [(200, "b loopstart 1 0 300")],
                COUNT, 400),
            # a bare start at 50 ms (sample 2400, inside a tick) with a loop
            # length given just before it (a) or just after it (b), and with
            # "time" just before (a) or after (b) it
            "bareloop": seq_job([
                (0, "a open count.wav"), (50, "a looplength 1 0 1000"), (50, "a start"),
                (0, "b open count.wav"), (50, "b start"), (50, "b looplength 1 0 1000")],
                COUNT, 250),
            "baretime": seq_job([
                (0, "a open count.wav"), (50, "a time main"), (50, "a start"),
                (0, "b open count.wav"), (50, "b start"), (50, "b time main")],
                COUNT, 250),
        })
        names = list(jobs)
        cls.runs = dict(zip(names, xqpd.run_many([jobs[n] for n in names])))

    def assert_plays(self, x, first_time, values):
        """x holds zeros, then VALUES from anchor time FIRST_TIME, then zeros."""
        i = first_time
        self.assertFalse(x[:i].any(), "samples before the start")
        np.testing.assert_array_equal(x[i:i + len(values)], np.asarray(values, np.float32))
        self.assertFalse(x[i + len(values):].any(), "samples after the end")

    def test_start_inside_a_block_plays_every_frame_in_order(self):
        run, rec = self.get("start")
        self.assert_plays(rec[:, 0], 4837, np.arange(1, 10001))
        self.assertFalse(rec[:, 1:4].any(), "outlets beyond the file's channels")
        self.assertEqual(run.printed("a_frames"), ["1 0 10000"], run)
        self.assertEqual(run.printed("a_bang"), ["bang"], run)
        self.assertEqual(run.errors(), [], run)

    def test_explicit_end_time(self):
        run, rec = self.get("start")
        self.assert_plays(rec[:, 4], 4800, np.arange(1, 51))
        self.assertEqual(run.printed("b_bang"), ["bang"], run)

    def test_end_in_the_block_of_a_start_ahead_leaves_zeros_before_the_start(self):
        run, rec = self.get("endblock")
        self.assert_plays(rec[:, 0], 4837, np.arange(1, 14))
        self.assertFalse(rec[:, 4].any(), "an end before the start plays nothing")
        self.assertEqual(run.printed("a_bang"), ["bang"], run)
        self.assertEqual(run.printed("b_bang"), ["bang"], run)

    def test_cycles_repeat_and_pad_past_the_data(self):
        run, rec = self.get("cycles")
        t = np.arange(4800, 4800 + len(rec) - 4800)
        self.assert_plays(rec[:, 0], 4800, cycle_values(t, 4800, 10, 1))
        padded = np.where(np.mod(t - 4800, 1000) < 900, cycle_values(t, 4800, 1000, 1, 100), 0)
        self.assert_plays(rec[:, 4], 4800, padded)
        self.assertEqual(run.printed("a_bang") + run.printed("b_bang"), [], run)
        self.assertEqual(run.printed("a_frames"), ["1 0 10"], run)

    def test_an_onset_moves_the_first_frame_and_the_length(self):
        run, rec = self.get("onset")
        self.assert_plays(rec[:, 0], 4837, np.arange(101, 10001))
        self.assertEqual(run.printed("a_frames"), ["1 0 9900"], run)
        self.assertEqual(run.printed("a_bang"), ["bang"], run)
        t = np.arange(4800, len(rec))
        self.assert_plays(rec[:, 4], 4800, cycle_values(t, 4800, 10, 9991))
        self.assertEqual(run.printed("b_frames"), ["1 0 10"], run)
        self.assertEqual(run.printed("b_bang"), [], run)
        self.assertEqual(run.errors(), [], run)

    def test_loops_count_from_the_onset_and_pad_past_the_data(self):
        run, rec = self.get("onsetloop")
        t = np.arange(4801, 4901)
        self.assert_plays(rec[:, 0], 4801, cycle_values(t, 4801, 10, 101, 50))
        t = np.arange(4800, 4900)
        padded = np.where(np.mod(t - 4800, 20) < 10, cycle_values(t, 4800, 20, 1, 9990), 0)
        self.assert_plays(rec[:, 4], 4800, padded)
        self.assertEqual(run.printed("a_bang") + run.printed("b_bang"), ["bang", "bang"], run)

    def test_the_default_end_is_fixed_before_the_start(self):
        run, rec = self.get("endfixed")
        # a: the end came from the loop of 1000 frames: two loops of 500
        t = np.arange(9600, 10600)
        self.assert_plays(rec[:, 0], 9600, cycle_values(t, 9600, 500, 1))
        # b: one pass of the whole data from the new loop start, the rest
        # of it past the data
        self.assert_plays(rec[:, 4], 9600, np.arange(5001, 10001))
        self.assertEqual(run.printed("a_bang") + run.printed("b_bang"), ["bang", "bang"], run)

    def test_loop_start_change_continues_in_phase(self):
        run, rec = self.get("loopstart")
        for ch, start in ((0, 4800), (4, None)):
            x = rec[:, ch]
            if start is None:
                # a bare start: its first frame is its start time
                start = nonzero_span(x)[0]
                self.assertLess(start, 10 * 64)
                self.assertEqual(x[start], 1)
            self.assertFalse(x[:start].any())
            gap, resume = split_at_gap(x, start)
            # the change came at 200 ms (9600), a block's first sample
            self.assertGreaterEqual(times_of(gap), 9600)
            self.assertLess(resume - gap, 10 * 64, "the restart takes a few blocks at most")
            before = times_of(np.arange(start, gap))
            np.testing.assert_array_equal(x[start:gap], cycle_values(before, start, 1000, 1))
            after = times_of(np.arange(resume, len(x)))
            np.testing.assert_array_equal(x[resume:], cycle_values(after, start, 1000, 1, 300))
        self.assertEqual(run.printed("a_bang") + run.printed("b_bang"), [], run)

    def test_a_bare_start_lands_on_its_message_whatever_comes_after_it(self):
        # a change of loop or time base in the same instant, before or
        # after the start, plays from the start message's sample either way
        for name in ("bareloop", "baretime"):
            run, rec = self.get(name)
            for ch in (0, 4):
                with self.subTest(job=name, player="ab"[ch // 4]):
                    x = rec[:, ch]
                    if name == "bareloop":
                        # one loop: the default end
                        self.assert_plays(x, 2400, np.arange(1, 1001))
                    else:
                        self.assertFalse(x[:2400].any(), "samples before the start")
                        np.testing.assert_array_equal(
                            x[2400:], np.arange(1, len(x) - 2400 + 1, dtype=np.float32))

    def test_default_end_after_one_loop_and_stop_now_before_the_start(self):
        run, rec = self.get("oneloop")
        self.assert_plays(rec[:, 0], 4837, np.arange(1, 701))
        self.assertEqual(run.printed("a_bang"), ["bang"], run)
        self.assertFalse(rec[:, 4].any())
        self.assertEqual(run.printed("b_bang"), ["bang"], run)

    def test_late_start_joins_the_cycle_in_phase(self):
        run, rec = self.get("late")
        for ch, ends in ((0, True), (4, False)):
            x = rec[:, ch]
            first, last = nonzero_span(x)
            self.assertIsNotNone(first, "nothing played")
            # the start request came at 100 ms: the frames of the refill are
            # not heard, the first audible frame is the cycle's frame of then
            self.assertGreater(times_of(first), 4800)
            self.assertLess(times_of(first), 4800 + 960)
            t = times_of(np.arange(first, last + 1))
            np.testing.assert_array_equal(x[first:last + 1], cycle_values(t, 0, 1000, 1, 500))
            if ends:
                # the default end is the end of the cycle in progress
                self.assertEqual((times_of(last) + 1) % 1000, 0)
                self.assertEqual(times_of(last) // 1000, times_of(first) // 1000)
            else:
                self.assertEqual(last, len(x) - 1, "stop never repeats")
        self.assertEqual(run.printed("a_bang"), ["bang"], run)
        self.assertEqual(run.printed("b_bang"), [], run)

    def test_loop_length_change_continues_in_phase(self):
        run, rec = self.get("loopchange")
        x = rec[:, 0]
        gap, resume = split_at_gap(x, 4800)
        # the change came at 200 ms (9600), a block's first sample
        self.assertGreaterEqual(times_of(gap), 9600)
        self.assertLess(resume - gap, 10 * 64, "the restart takes a few blocks at most")
        before = times_of(np.arange(4800, gap))
        np.testing.assert_array_equal(x[4800:gap], cycle_values(before, 4800, 1000, 1))
        after = times_of(np.arange(resume, len(x)))
        np.testing.assert_array_equal(x[resume:], cycle_values(after, 4800, 700, 1))
        self.assertEqual(run.printed("a_bang"), [], run)

    def test_stop_end_ends_with_the_cycle_in_progress(self):
        run, rec = self.get("loopchange")
        # "stop end" came at 200 ms (9600): the cycle from 8800 ends at 9800
        t = np.arange(4800, 9800)
        self.assert_plays(rec[:, 4], 4800, cycle_values(t, 4800, 1000, 1))
        self.assertEqual(run.printed("b_bang"), ["bang"], run)

    def test_stop_now_and_plain_stop(self):
        run, rec = self.get("stops")
        for ch, tag, bangs in ((0, "a_bang", ["bang"]), (4, "b_bang", [])):
            x = rec[:, ch]
            first, last = nonzero_span(x)
            self.assertEqual(times_of(first), 4800)
            self.assertEqual((last + 1) % 64, 0, "output stops at a block boundary")
            # the stop came at 200 ms: the block of that sample is silent
            self.assertEqual(times_of(last), 9599)
            t = times_of(np.arange(first, last + 1))
            np.testing.assert_array_equal(x[first:last + 1], cycle_values(t, 4800, 1000, 1))
            self.assertEqual(run.printed(tag), bangs, run)

    def cycles_until_the_reopen(self, x, looplength, first_value):
        """x loops the first file from 4800 until the second "open";
        returns the index where x plays again."""
        gap, resume = split_at_gap(x, 4800)
        t = times_of(np.arange(4800, gap))
        np.testing.assert_array_equal(x[4800:gap], cycle_values(t, 4800, looplength, first_value))
        return resume

    def test_second_open_while_playing_keeps_loop_and_time_base(self):
        run, rec = self.get("reopen")
        x = rec[:, 0]
        resume = self.cycles_until_the_reopen(x, 500, 1)
        t = times_of(np.arange(resume, len(x)))
        np.testing.assert_array_equal(x[resume:], cycle_values(t, 4800, 500, 20001))
        self.assertEqual(run.printed("a_frames"), ["1 0 10000", "1 0 2000"], run)

    def test_second_open_drops_the_end_time(self):
        run, rec = self.get("reopen")
        x = rec[:, 4]
        resume = self.cycles_until_the_reopen(x, 2000, 20001)
        # "stop never" ended with the first file: one pass of the second
        self.assertEqual(times_of(resume), 9600)
        np.testing.assert_array_equal(x[resume:resume + 2000],
                                      np.arange(20001, 22001, dtype=np.float32))
        self.assertFalse(x[resume + 2000:].any(), "samples after the end")
        self.assertEqual(run.printed("b_frames"), ["1 0 2000", "1 0 2000"], run)
        self.assertEqual(run.printed("b_bang"), ["bang"], run)

    def test_time_to_another_anchor_rejoins_in_phase(self):
        run, rec = self.get("anchors")
        x = rec[:, 0]
        gap, resume = split_at_gap(x, 4800)
        self.assertGreaterEqual(times_of(gap), 9600)
        t = times_of(np.arange(4800, gap))
        np.testing.assert_array_equal(x[4800:gap], cycle_values(t, 4800, 1000, 1))
        # anchor "other" was marked 2400 frames after "main" (and is marked
        # again at 250 ms, which restarts this player too)
        end, _ = split_at_gap(x, resume)
        # from the block that holds the mark's sample, 11968 to 12031
        self.assertGreaterEqual(times_of(end), 11968)
        t = times_of(np.arange(resume, end)) - 2400
        np.testing.assert_array_equal(x[resume:end], cycle_values(t, 4800, 1000, 1))

    def test_anchor_marked_again_restarts_the_stream(self):
        run, rec = self.get("anchors")
        x = rec[:, 4]
        # on "other" (marked at 2400) the start is main's 7200; marked
        # again at 250 ms (12000) it is main's 16800
        first, _ = nonzero_span(x)
        self.assertEqual(times_of(first), 7200)
        gap, resume = split_at_gap(x, first)
        self.assertEqual(times_of(resume), 16800)
        t = times_of(np.arange(first, gap)) - 2400
        np.testing.assert_array_equal(x[first:gap], cycle_values(t, 4800, 1000, 1))
        self.assertGreaterEqual(times_of(gap), 11968)
        t = times_of(np.arange(resume, len(x))) - 12000
        np.testing.assert_array_equal(x[resume:], cycle_values(t, 4800, 1000, 1))

    def test_anchor_created_later_is_found_and_a_freed_one_is_dropped(self):
        run, rec = self.get("lateanchor")
        # "late" was marked at 100 ms (4800): its start 2400 is main's 7200;
        # after it is freed the player's own time base (the same origin)
        # carries the rest of the file
        self.assert_plays(rec[:, 0], 7200, np.arange(1, 10001))
        # one lookup by "time", one by each DSP build (creation, freeing)
        self.assertEqual(sorted(run.errors()), sorted([
            "xq_readsf~: late: no such time anchor",
            "xq_readsf~: nosuch: no such time anchor",
            "xq_readsf~: nosuch: no such time anchor",
            "xq_readsf~: late: no such time anchor",
            "xq_readsf~: nosuch: no such time anchor"]), run)


if __name__ == "__main__":
    unittest.main()
