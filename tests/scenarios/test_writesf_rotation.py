"""Rotating takes ("stop, open next.wav, start" in one message) and deleting
a recorder that records, in writesf_rotate.pd: neither holds Pd's scheduler
while the disk syncs (fdatasync made to take 500 ms by the preloaded shim),
no rotation posts an error, and the takes together hold the counter without
a gap: frame 0 of take k + 1 follows the last frame of take k.  Rotations
inside a tick, in writesf_rotate_in_tick.pd, against a [vline~] stepped by
the rotating message and Pd's own [writesf~]."""
import unittest

import numpy as np
import soundfile

import xqpd
from readsf_helpers import ParallelRuns, preload_shim
from writesf_common import check_file, ftc, run_scores, score_job

PATCH = "writesf_rotate.pd"
SLOW_SYNC_US = 500000
# The most a rotation or a deletion may hold the scheduler: far below the
# slowed writes and syncs (120 to 500 ms) it must not wait for.  Under qemu
# the emulated library runs some ten times slower than natively, so the
# same handover takes up to 4 ms there.
HOLD_LIMIT_MS = 40.0 if "qemu" in xqpd.PD else 5.0


def takes_in(run, count, always_2d=False):
    return [soundfile.read(str(run.path("take%d.wav" % k)), dtype="float64",
                           always_2d=always_2d)[0] for k in range(count)]


def dyn_score(at_ms):
    """A recorder made in pd dyn, recording dyn.wav from AT_MS on."""
    return [(at_ms, "pd-dyn obj 10 10 r~ counter"), (0, "pd-dyn obj 10 40 xq_writesf~ 1"),
            (0, "pd-dyn obj 100 10 r dynrec"), (0, "pd-dyn connect 0 0 1 0"),
            (0, "pd-dyn connect 2 0 1 0"), (0, "dynrec open -bytes 4 dyn.wav"),
            (0, "dynrec start")]


def deltas(events):
    """A score from (ms since the start, message) in any order."""
    score, now = [], 0
    for at, msg in sorted(events, key=lambda e: e[0]):
        score.append((at - now, msg))
        now = at
    return score


def whole_blocks(ms):
    """The frames of the blocks that end by logical time MS at 48 kHz."""
    return 48 * ms // TICK * TICK


def synced_after_last_header(test, log, names):
    """Each file's last header write is followed by a sync of it."""
    events = [line.split() for line in log.read_text().splitlines()]
    for name in names:
        mine = [what for _, what, path in events if path.endswith("/" + name)]
        test.assertIn("header", mine, name)
        last = max(i for i, what in enumerate(mine) if what == "header")
        test.assertIn("sync", mine[last + 1:], (name, mine))


class RotationOnASlowDisk(unittest.TestCase):
    ROTATIONS = 3

    @classmethod
    def setUpClass(cls):
        score = [(0, "pd dsp 1"), (0, "rec open -bytes 4 take0.wav"), (0, "rec start")]
        score += dyn_score(0)
        for k in range(1, cls.ROTATIONS + 1):
            score.append((1200, "rotate %d" % k))
        score += [(0, "delete bang"), (600, "rec stop"), (300, "pd quit")]
        job = score_job(PATCH, score, lockstep=None, timeout=60)
        folder = str(job["directory"]) + "/"
        cls.log = job["directory"] / "trace.log"
        job["env"] = {"LD_PRELOAD": preload_shim(), "XQ_SLOW_NAME": folder,
                      "XQ_SLOW_US": "0", "XQ_SLOW_SYNC_US": str(SLOW_SYNC_US),
                      "XQ_TRACE_NAME": folder, "XQ_TRACE_LOG": str(cls.log)}
        cls.run_ = run_scores([job])[0]

    @classmethod
    def tearDownClass(cls):
        xqpd.cleanup(cls.run_)

    def test_rotation_and_deletion_do_not_wait_for_the_disk(self):
        run = self.run_
        self.assertEqual(run.errors(), [], run)
        held = [float(v) for v in run.printed("rotate_ms") + run.printed("delete_ms")]
        self.assertEqual(len(held), self.ROTATIONS + 1, run)
        # the disk takes 500 ms for each sync
        self.assertLess(max(held), HOLD_LIMIT_MS, run)

    def test_every_take_is_whole_and_follows_the_one_before(self):
        run = self.run_
        frames = [int(f.split()[2]) for f in run.printed("frames")]
        self.assertEqual(len(frames), self.ROTATIONS + 1, run)
        first = 1.0
        for k, data in enumerate(takes_in(run, self.ROTATIONS + 1)):
            self.assertEqual(len(data), frames[k], run)
            np.testing.assert_array_equal(data, first + np.arange(len(data)))
            first = data[-1] + 1
        # the deleted recorder's take: a counter, up to its deletion
        dyn = soundfile.read(str(run.path("dyn.wav")), dtype="float64")[0]
        # [r~] made after [s~] reads the counter a block late: zeros first
        self.assertFalse(dyn[:64].any())
        # recorded from logical time 0 up to its deletion
        self.assertEqual(len(dyn), 48 * 1200 * self.ROTATIONS, run)
        dyn = dyn[64:]
        np.testing.assert_array_equal(dyn, dyn[0] + np.arange(len(dyn)))


    def test_every_take_is_synced_after_its_last_header(self):
        # the last take's close syncs while Pd quits: its exit waits for it
        synced_after_last_header(self, self.log, ["take%d.wav" % k for k in
                                                  range(self.ROTATIONS + 1)] + ["dyn.wav"])


class RotationWhileEveryWriteIsSlow(ParallelRuns, unittest.TestCase):
    """Each write of a take's data sleeps for a long time (a card that
    answers a write in a fifth of a second), so most rotations and the
    deletion come while the disk thread is inside one: none may wait for
    it, no take may be lost, and a rotation inside a tick still joins its
    takes without a gap.
    The disk keeps up on average: the default FIFO of 262144 bytes
    holds 1.37 s of one float channel at 48 kHz, the disk thread writes it
    in pieces of 64 KiB (341 ms of audio) and commits every half second,
    so each half second costs at most two slowed writes, and one header
    write more in the second case: no block waits for room.  In the third
    the disk thread goes on writing while a commit's sync is out, so a
    rotation also comes inside a write that overlaps a sync."""
    # name: microseconds each slowed write sleeps, the smallest write that
    # sleeps (4096 keeps the header writes quick), microseconds each sync
    # sleeps (the disk thread writes on while a commit's sync is out)
    CASES = {
        "data writes of 200 ms": (200000, 4096, 0),
        "data and header writes of 120 ms": (120000, 0, 0),
        "data writes of 200 ms, syncs of 150 ms": (200000, 4096, 150000),
    }
    # ms between rotations, each inside a tick.  A take's first write
    # comes 341 ms or more after its start, when 64 KiB are queued, and its
    # commits add writes of what is queued then.  Traced with strace, four
    # or five of the six handovers (five rotations, one deletion) in each
    # case came while a slowed write of the take they end was in progress
    PERIODS = [1141, 421, 1661, 1139, 1457]
    # ms from the start to the deletion of the recorder in pd dyn
    DELETE_MS = 3390

    @classmethod
    def setUpClass(cls):
        rotations = [(sum(cls.PERIODS[:k]), "rotate %d" % k)
                     for k in range(1, len(cls.PERIODS) + 1)]
        end = rotations[-1][0] + 1000
        # the last take's writes take their time after its stop
        events = rotations + [(cls.DELETE_MS, "delete bang"), (end, "rec stop"),
                              (end + 3000, "pd quit")]
        score = [(0, "pd dsp 1"), (0, "rec open -bytes 4 take0.wav"),
                 (0, "rec start")] + dyn_score(0) + deltas(events)
        jobs, cls.logs = [], {}
        for name, (slow_us, slow_min, sync_us) in cls.CASES.items():
            job = score_job(PATCH, score, lockstep=None, timeout=60)
            folder = str(job["directory"]) + "/"
            cls.logs[name] = job["directory"] / "trace.log"
            job["env"] = {"LD_PRELOAD": preload_shim(), "XQ_SLOW_NAME": folder,
                          "XQ_SLOW_US": str(slow_us), "XQ_SLOW_MIN": str(slow_min),
                          "XQ_SLOW_SYNC_US": str(sync_us), "XQ_TRACE_NAME": folder,
                          "XQ_TRACE_LOG": str(cls.logs[name])}
            jobs.append(job)
        cls.runs = dict(zip(cls.CASES, run_scores(jobs)))

    def takes(self, run):
        names = ["take%d.wav" % k for k in range(len(self.PERIODS) + 1)]
        self.assertEqual([n for n in names if not run.path(n).exists()], [], run)
        return takes_in(run, len(names))

    def test_no_rotation_and_no_deletion_waits_for_a_write(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                self.assertEqual(run.errors(), [], run)
                self.assertNotIn("writesf waiting for disk write", run.console)
                rotations = [float(v) for v in run.printed("rotate_ms")]
                deletion = [float(v) for v in run.printed("delete_ms")]
                self.assertEqual((len(rotations), len(deletion)), (len(self.PERIODS), 1), run)
                # a slowed write takes 120 or 200 ms
                self.assertLess(max(rotations + deletion), HOLD_LIMIT_MS,
                                "held ms: rotations %s, deletion %s" % (rotations, deletion))

    def test_the_takes_hold_the_counter_without_a_gap(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                takes = self.takes(run)
                first = 1.0
                for k, take in enumerate(takes):
                    # take k begins on the sample of rotation k
                    self.assertEqual(take[0], 48 * sum(self.PERIODS[:k]) + 1, "take %d" % k)
                    np.testing.assert_array_equal(take, first + np.arange(len(take)),
                                                  "take %d" % k)
                    first = take[-1] + 1
                # a bare stop inside a tick ends the last take with the block
                # before it
                self.assertEqual(first - 1, whole_blocks(sum(self.PERIODS) + 1000))

    def test_the_frames_reports_count_the_files(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                takes = self.takes(run)
                self.assertEqual(run.printed("frames"), [ftc(len(t)) for t in takes], run)
                for k, take in enumerate(takes):
                    check_file(self, run.path("take%d.wav" % k), 1, 4, len(take))

    def test_the_deleted_recorder_holds_the_counter_up_to_its_deletion(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                # deleted inside a tick: it recorded the blocks before
                nframes = whole_blocks(self.DELETE_MS)
                dyn = check_file(self, run.path("dyn.wav"), 1, 4, nframes)[:, 0]
                # [r~] made after [s~] reads the counter a block late
                self.assertFalse(dyn[:64].any())
                np.testing.assert_array_equal(dyn[64:], 1 + np.arange(len(dyn) - 64))

    def test_every_file_is_synced_after_its_last_header(self):
        names = ["take%d.wav" % k for k in range(len(self.PERIODS) + 1)] + ["dyn.wav"]
        for name, log in self.logs.items():
            with self.subTest(name):
                synced_after_last_header(self, log, names)


class HundredRotations(unittest.TestCase):
    ROTATIONS = 100

    def test_no_error_and_no_frame_lost(self):
        score = [(0, "pd dsp 1"), (0, "rec open -bytes 4 take0.wav"), (0, "rec start")]
        # 40 ms are 30 ticks: each rotation comes between two blocks
        score += [(40, "rotate %d" % k) for k in range(1, self.ROTATIONS + 1)]
        score += [(40, "rec stop"), (200, "pd quit")]
        run = run_scores([score_job(PATCH, score, timeout=60)])[0]
        self.assertEqual(run.errors(), [], run)
        frames = [int(f.split()[2]) for f in run.printed("frames")]
        self.assertEqual(len(frames), self.ROTATIONS + 1, run)
        first = 1.0
        for k, data in enumerate(takes_in(run, self.ROTATIONS + 1)):
            self.assertEqual(len(data), frames[k], k)
            np.testing.assert_array_equal(data, first + np.arange(len(data)), str(k))
            first = data[-1] + 1
        xqpd.cleanup(run)


class RotationWhileACommitSyncs(unittest.TestCase):
    """A commit syncs on a thread of its own while the disk thread goes on
    writing.  With each write of 4 KiB or more made to take 250 ms (a 64
    KiB piece of the counter is 0.34 s of input) and each sync 450 ms, a
    take's first commit begins some 0.85 s in, and its sync ends during the
    write that follows, about 1.2 to 1.45 s in: a rotation 1.3 s after the
    take's start hands the take over during that write.  The next take is
    still created and records: the disk thread does not go on to commit
    the take it gave away, nor takes the next take's "open" for a request
    it has answered."""
    ROTATIONS = 6

    def test_every_take_is_created_and_follows_the_one_before(self):
        # stop, open, start; and open, start, which stops the take itself
        rotations = {"stop": lambda k: [(1300, "rotate %d" % k)],
                     "open": lambda k: [(1300, "rec open -bytes 4 take%d.wav" % k), (0, "rec start")]}
        jobs = []
        for rotate in rotations.values():
            score = [(0, "pd dsp 1"), (0, "rec open -bytes 4 take0.wav"), (0, "rec start")]
            for k in range(1, self.ROTATIONS + 1):
                score += rotate(k)
            score += [(700, "rec stop"), (2500, "pd quit")]
            job = score_job(PATCH, score, lockstep=None, timeout=60)
            job["env"] = {"LD_PRELOAD": preload_shim(), "XQ_SLOW_NAME": str(job["directory"]) + "/",
                          "XQ_SLOW_US": "250000", "XQ_SLOW_MIN": "4096",
                          "XQ_SLOW_SYNC_US": "450000"}
            jobs.append(job)
        for name, run in zip(rotations, run_scores(jobs)):
            with self.subTest(name):
                self.assertEqual(run.errors(), [], run)
                first = 1.0
                for k, data in enumerate(takes_in(run, self.ROTATIONS + 1)):
                    np.testing.assert_array_equal(data, first + np.arange(len(data)), str(k))
                    first = data[-1] + 1
                xqpd.cleanup(run)

class OpenWhileAStoppedTakeIsClosed(unittest.TestCase):
    """A bare stop, and the next "open" some 350 ms later, while every write
    (headers too) takes 200 ms: the disk thread is then writing the stopped
    take's last pieces or its final header.  The open holds the scheduler
    for none of it: the take's thread reports what the close finds, each
    take's report counts its file, and no take is lost."""
    TAKES = 4

    def test_the_open_waits_for_no_close(self):
        score = [(0, "pd dsp 1"), (0, "rec open -bytes 4 take0.wav"), (0, "rec start")]
        for k in range(1, self.TAKES):
            score += [(1000, "rec stop"), (350, "reopen %d" % k)]
        score += [(1000, "rec stop"), (1500, "pd quit")]
        job = score_job(PATCH, score, lockstep=None, timeout=60)
        job["env"] = {"LD_PRELOAD": preload_shim(), "XQ_SLOW_NAME": str(job["directory"]) + "/",
                      "XQ_SLOW_US": "200000"}
        run = run_scores([job])[0]
        self.assertEqual(run.errors(), [], run)
        held = [float(v) for v in run.printed("reopen_ms")]
        self.assertEqual(len(held), self.TAKES - 1, run)
        self.assertLess(max(held), HOLD_LIMIT_MS, run)
        frames = [int(f.split()[2]) for f in run.printed("frames")]
        self.assertEqual(len(frames), self.TAKES, run)
        for k, data in enumerate(takes_in(run, self.TAKES)):
            check_file(self, run.path("take%d.wav" % k), 1, 4, frames[k])
            np.testing.assert_array_equal(data, data[0] + np.arange(len(data)), str(k))
        xqpd.cleanup(run)


TICK = 64  # frames of Pd's scheduler tick and of the recorder's blocks
IN_TICK = "writesf_rotate_in_tick.pd"


def sample_at(ms, rate):
    """The sample at logical time MS (whole here: the cases are chosen so)."""
    frames = ms * rate / 1000
    assert frames == int(frames), (ms, rate)
    return int(frames)


class RotationsInsideTicks(ParallelRuns, unittest.TestCase):
    """40 rotations, most inside a tick, in writesf_rotate_in_tick.pd: channel
    1 is the counter (sample s holds s + 1), channel 2 a [vline~] that the
    rotating message steps to k at the instant of rotation k.  A take
    stopped by the next take's open ends at that instant's sample and the
    next take begins there, so the takes join without a gap or overlap."""
    ROTATIONS = 40
    # name: sample rate, ms between rotations, the message that rotates
    CASES = {
        # 41 ms are 30.75 ticks: three rotations in four inside a tick
        "stop, open, start at 48 kHz": (48000, 41, "rotate"),
        # 40 ms are 27.5625 ticks: all but every sixteenth inside a tick
        "stop, open, start at 44.1 kHz": (44100, 40, "rotate"),
        "open, start at 48 kHz": (48000, 41, "reopen"),
        "open, start at 44.1 kHz": (44100, 40, "reopen"),
    }

    @classmethod
    def setUpClass(cls):
        jobs = []
        for rate, period, rotate in cls.CASES.values():
            score = [(0, "pd dsp 1"), (0, "rec open -bytes 4 take0.wav"), (0, "rec start")]
            score += [(period, "%s %d" % (rotate, k)) for k in range(1, cls.ROTATIONS + 1)]
            score += [(period, "rec stop"), (300, "pd quit")]
            jobs.append(score_job(IN_TICK, score, srate=rate, timeout=60))
        runs = run_scores(jobs)
        cls.runs = dict(zip(cls.CASES, runs))
        cls.takes = {name: takes_in(run, cls.ROTATIONS + 1, always_2d=True)
                     for name, run in cls.runs.items()}

    def test_no_error(self):
        for name, run in self.runs.items():
            with self.subTest(name):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors(), [], run)

    def test_the_takes_hold_the_counter_without_gap_or_overlap(self):
        for name, takes in self.takes.items():
            with self.subTest(name):
                self.assertEqual(takes[0][0, 0], 1.0)
                for k, take in enumerate(takes):
                    np.testing.assert_array_equal(
                        take[:, 0], take[0, 0] + np.arange(len(take)), "take %d" % k)
                # frames between take k and take k + 1: lost when positive,
                # recorded twice when negative
                gaps = [int(b[0, 0] - a[-1, 0] - 1) for a, b in zip(takes, takes[1:])]
                self.assertFalse(any(gaps), "frames between take k and k + 1: %s" % gaps)

    def test_each_take_begins_at_the_sample_of_its_rotation(self):
        # take k holds the vline~ value k alone: its first frame is the
        # first with k, and take k - 1 ends with k - 1
        for name, takes in self.takes.items():
            rate, period, _ = self.CASES[name]
            with self.subTest(name):
                for k, take in enumerate(takes):
                    values = np.unique(take[:, 1])
                    self.assertEqual(list(values), [k], "take %d" % k)
                    self.assertEqual(take[0, 0], sample_at(k * period, rate) + 1, "take %d" % k)

    def test_the_frames_reports_count_the_files(self):
        # a take that an open stopped sends no frames report; one that
        # a stop ended does, but maybe after the next take's start report
        for name, run in self.runs.items():
            rate, _, rotate = self.CASES[name]
            with self.subTest(name):
                takes = self.takes[name]
                stopped = takes if rotate == "rotate" else takes[-1:]
                self.assertEqual(run.printed("frames"), [ftc(len(t)) for t in stopped])
                self.assertEqual(len(run.printed("start")), len(takes))
                for k, take in enumerate(takes):
                    check_file(self, run.path("take%d.wav" % k), 2, 4, len(take), rate)


class BareStopInsideATick(unittest.TestCase):
    """A stop that no open follows in the same instant ends the take with
    the block before its message, as Pd's own [writesf~] stopped by the
    same message does; also when an open comes a few ticks later."""
    # sample rate, ms from the start to the stop (inside a tick), ms from
    # the stop to the recorder's next open or None
    CASES = [(48000, 41, None), (44100, 40, None), (48000, 41, 5)]

    @classmethod
    def setUpClass(cls):
        jobs = []
        for rate, at, reopen in cls.CASES:
            score = [(0, "pd dsp 1"), (0, "rec open -bytes 4 take0.wav"),
                     (0, "peer open -bytes 4 peer.wav"), (0, "both start"),
                     (at, "both stop")]
            if reopen is not None:
                score += [(reopen, "rec open -bytes 4 take1.wav"), (0, "rec start"),
                          (50, "rec stop")]
            score += [(300, "pd quit")]
            jobs.append(score_job(IN_TICK, score, srate=rate, timeout=60))
        cls.runs = run_scores(jobs)

    @classmethod
    def tearDownClass(cls):
        for run in cls.runs:
            xqpd.cleanup(run)

    def test_the_take_ends_with_the_block_before_the_stop(self):
        for (rate, at, reopen), run in zip(self.CASES, self.runs):
            with self.subTest(rate=rate, reopen=reopen):
                self.assertEqual(run.errors(), [], run)
                stop = sample_at(at, rate)
                self.assertNotEqual(stop % TICK, 0)
                nframes = stop - stop % TICK
                reports = run.printed("frames")
                self.assertEqual(len(reports), 1 if reopen is None else 2, run)
                self.assertEqual(reports[0], ftc(nframes), run)
                take = check_file(self, run.path("take0.wav"), 2, 4, nframes, rate)
                np.testing.assert_array_equal(take[:, 0], 1 + np.arange(nframes))
                peer = soundfile.read(str(run.path("peer.wav")), dtype="float32")[0]
                np.testing.assert_array_equal(take, peer)


if __name__ == "__main__":
    unittest.main()
