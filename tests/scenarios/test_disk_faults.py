"""Faults the disk can throw, injected by the preloaded shim
(tests/shim/xq_slowio.c) into the real Pd: failing and interrupted calls,
short transfers, a disk that fills at any byte of a take, failing seeks,
flushes and closes, no free descriptors.  Each case must end with a clear
message, a file whose header counts exactly what reached the disk (read
back by libsndfile and sox as well), and an object that works again with
the next file.  Console lines written from any thread but Pd's scheduler
are marked by the shim and must not appear."""
import struct
import unittest

import numpy as np
import soundfile

import xqpd
from readsf_helpers import count_wav, cycle_values, preload_shim, recorded, seq_job
from writesf_common import check_file, ftc, run_scores, score_job, soxi, unfinished_header, wave_header

OTHER_THREAD = "[other thread]"
HEADER = 44          # 24-bit mono takes: 3 bytes a frame, so odd data counts
PIECE = 65536        # the recorder's writes
TAKE_MS = 1500       # 72000 frames: three full writes, the rest at the stop
TAKE_FRAMES = 72000
GOOD_FRAMES = 4800
SOME = "some"          # a count that the pace of the commits decides


def fsize(limit):
    # a file size limit with SIGXFSZ ignored: writes past it fail with EFBIG
    return ["prlimit", "--fsize=%d" % limit, "--", "sh", "-c", 'trap "" XFSZ; exec "$@"', "sh"]


def wave_error(text):
    return "[writesf~] wave: bad_take: " + text


def finish_error(text):
    return "[soundfiler] write wave: bad_take: " + text


class RecorderFaults(unittest.TestCase):
    """[xq_writesf~] records the counter into bad_take (faults hit only that
    file) until its end time, then into good_take with the same object.
    While a take records its disk thread commits it twice a second: it
    writes what is queued, syncs, and rewrites the header to count it."""

    # (case, shim settings, wrapper, errors, frames the bad take reports
    # (None: none), frames its header counts (None: no file left; SOME: as
    # many as the commits had written when the fault hit, which the
    # machine's pace decides), whether the header is still the one written
    # at open, which readers take to the end of the file)
    CASES = [
        ("interrupted writes", {"XQ_FAULTS": "write:odd:EINTR"}, (), [],
         TAKE_FRAMES, TAKE_FRAMES, False),
        ("short writes", {"XQ_FAULTS": "write:odd:short"}, (), [],
         TAKE_FRAMES, TAKE_FRAMES, False),
        # call 1 writes the header, 2 the first piece
        ("EIO on the second piece", {"XQ_FAULTS": "write:3:EIO"}, (),
         [wave_error("Input/output error")], PIECE // 3, PIECE // 3, False),
        ("disk full before the header", {"XQ_FAULT_SPACE": "0"}, (),
         [wave_error("No space left on device")], 0, None, False),
        ("disk full inside the header", {"XQ_FAULT_SPACE": "30"}, (),
         [wave_error("No space left on device")], 0, None, False),
        ("disk full after the header", {"XQ_FAULT_SPACE": str(HEADER)}, (),
         [wave_error("No space left on device")], 0, 0, False),
        # a frame cut short is not left behind the data
        ("disk full inside a frame", {"XQ_FAULT_SPACE": str(HEADER + PIECE + 999)}, (),
         [wave_error("No space left on device")], (PIECE + 999) // 3, (PIECE + 999) // 3,
         False),
        # odd data on a full disk: the pad byte still comes (a longer file
        # needs no room)
        ("disk full after an odd count", {"XQ_FAULT_SPACE": str(HEADER + PIECE + 5)}, (),
         [wave_error("No space left on device")], (PIECE + 5) // 3, (PIECE + 5) // 3, False),
        ("disk full a byte into the frame after an odd count",
         {"XQ_FAULT_SPACE": str(HEADER + PIECE + 6)}, (),
         [wave_error("No space left on device")], (PIECE + 5) // 3, (PIECE + 5) // 3, False),
        # full while the end drains (the take's last block is queued with
        # its close): the close is answered with what is on disk
        ("disk full while the end drains",
         {"XQ_FAULT_SPACE": str(HEADER + 3 * TAKE_FRAMES - 100)}, (),
         [wave_error("No space left on device")], TAKE_FRAMES - 34, TAKE_FRAMES - 34, False),
        # no byte past the limit, not even the pad: one frame less
        ("file size limit after an odd count", {}, fsize(HEADER + PIECE + 5),
         [finish_error("File too large"), wave_error("File too large")],
         (PIECE + 5) // 3 - 1, (PIECE + 5) // 3 - 1, False),
        # a commit whose header cannot be written ends the take, whose
        # header at close counts what it holds
        ("EIO on a commit's header", {"XQ_FAULTS": "write@0:2:EIO"}, (),
         [wave_error("Input/output error")], SOME, SOME, False),
        # no header can be rewritten: the take keeps the one written at
        # open, and readers find every whole frame up to the file's end
        ("EIO on every header after the first", {"XQ_FAULTS": "write@0:2+:EIO"}, (),
         [finish_error("Input/output error"), wave_error("Input/output error")],
         SOME, SOME, True),
        ("disk full at every header after the first", {"XQ_FAULTS": "write@0:2+:ENOSPC"}, (),
         [finish_error("No space left on device"), wave_error("No space left on device")],
         SOME, SOME, True),
        # the first data write seeks after the header's own seek
        ("seeks fail after the header", {"XQ_FAULTS": "lseek:2+:ESPIPE"}, (),
         [finish_error("Illegal seek"), wave_error("Illegal seek")], 0, 0, True),
        # storage did not confirm a commit: the take ends with what it holds
        ("flush fails", {"XQ_FAULTS": "fdatasync:1:EIO"}, (),
         [wave_error("Input/output error")], SOME, SOME, False),
        ("interrupted flush", {"XQ_FAULTS": "fdatasync:1:EINTR"}, (), [],
         TAKE_FRAMES, TAKE_FRAMES, False),
        # the take is complete and reported; that storage did not confirm
        # its close is posted once the library's closing thread knows it
        ("close fails", {"XQ_FAULTS": "close:1+:EIO"}, (),
         [finish_error("Input/output error")], TAKE_FRAMES, TAKE_FRAMES, False),
        # a file that cannot be created reports no frames, as the player does
        ("no descriptor left", {"XQ_FAULTS": "open:1+:EMFILE"}, (),
         [wave_error("Too many open files")], 0, None, False),
    ]
    if "thread" in xqpd.SANITIZE:
        # the thread checker's runtime, preloaded, does not survive the
        # wrapper's shell
        CASES = [case for case in CASES if not case[2]]
    if "qemu-arm" in xqpd.PD:
        # on 32-bit ARM the library opens Pd's descriptor again with large-
        # file support and seeks it to where it was: the seeks are counted
        # differently there
        CASES = [case for case in CASES if not case[1].get("XQ_FAULTS", "").startswith("lseek:")]

    @classmethod
    def setUpClass(cls):
        shim = preload_shim()
        # the disk threads in lock-step with the blocks (a fast disk, see
        # tests/shim/xq_slowio.c): each block waits until the recorder's
        # disk thread has done what it was asked, so that a take is closed
        # before the next message however slow the machine is
        score = [(0, "pd dsp 1"), (0, "g1 1.1920928955078125e-07"),  # 2^-23: 24-bit counter
                 (0, "mono open -bytes 3 bad_take"), (0, "mono start"),
                 (0, "mono stop 1 0 %d" % TAKE_FRAMES),
                 (TAKE_MS + 300, "mono open -bytes 3 good_take"),
                 (0, "mono start"), (100, "mono stop"), (300, "pd quit")]
        jobs = []
        for _, settings, wrapper, _, _, _, _ in cls.CASES:
            env = dict(settings, LD_PRELOAD=shim, XQ_FAULT_NAME="bad_take",
                       XQ_MARK_THREADS="1")
            jobs.append(score_job("writesf_counter.pd", score, env=env, wrapper=wrapper,
                                  timeout=60, lockstep=-1))
        cls.runs = run_scores(jobs)

    def test_each_fault(self):
        for case, run in zip(self.CASES, self.runs):
            name, _, _, errors, reported, counted, provisional = case
            with self.subTest(case=name):
                self.assertEqual(run.returncode, 0, run)
                self.assertNotIn(OTHER_THREAD, run.console, run)
                self.assertEqual(run.errors(), errors, run)
                bad = run.path("bad_take.wav")
                if counted is None:
                    self.assertFalse(bad.exists(), run)
                    counted = 0
                else:
                    counted = self.check_bad_take(bad, counted, provisional)
                frames = [ftc(counted if reported is SOME else reported)
                          ] if reported is not None else []
                self.assertEqual(run.printed("mframes"), frames + [ftc(GOOD_FRAMES)], run)
                good = check_file(self, run.path("good_take.wav"), 1, 3, GOOD_FRAMES)
                np.testing.assert_array_equal(np.diff(good[:, 0]), 1)
                xqpd.cleanup(run)

    def check_bad_take(self, bad, counted, provisional):
        """The counter from its start, as many frames as the header counts,
        read alike by libsndfile and sox; returns their number."""
        raw = bad.read_bytes()
        if provisional:
            self.assertEqual(raw[4:8] + raw[HEADER - 4:HEADER], b"\xff" * 8)
            n = (len(raw) - HEADER) // 3
        else:
            n = struct.unpack("<I", raw[HEADER - 4:HEADER])[0] // 3
            if counted is not SOME:
                self.assertEqual(n, counted)
            data = check_file(self, bad, 1, 3, n)
        if counted is SOME:
            self.assertGreater(n, 0)
        data, _ = soundfile.read(str(bad), dtype="float64", always_2d=True)
        self.assertEqual(len(data), n)
        np.testing.assert_array_equal(np.rint(data[:, 0] * 2 ** 23), np.arange(1, n + 1))
        return n


class RotatedTakeFaults(unittest.TestCase):
    """A rotation hands bad_take to a thread of its own, which writes its
    queue (nothing of it was written yet: less than a piece, before the
    first commit) while good_take records; the fault hits that thread's
    writes.  The console says why, then the right outlet reports what the
    file holds, before good_take's report."""

    ROTATE_MS = 400      # 19200 frames, 57600 bytes queued
    GOOD_MS = 300
    # (case, shim settings, error, frames the bad take keeps)
    CASES = [
        ("disk full", {"XQ_FAULT_SPACE": str(HEADER + 30000)}, "No space left on device",
         10000),
        ("EIO on the first data write", {"XQ_FAULTS": "write:2:EIO"}, "Input/output error", 0),
        ("a frame cut short", {"XQ_FAULT_SPACE": str(HEADER + 30001)}, "No space left on device",
         10000),
    ]

    @classmethod
    def setUpClass(cls):
        shim = preload_shim()
        score = [(0, "pd dsp 1"), (0, "g1 1.1920928955078125e-07"),  # 2^-23: 24-bit counter
                 (0, "mono open -bytes 3 bad_take"), (0, "mono start"),
                 (cls.ROTATE_MS, "mono stop"), (0, "mono open -bytes 3 good_take"),
                 (0, "mono start"), (cls.GOOD_MS, "mono stop"), (300, "pd quit")]
        cls.runs = run_scores([score_job(
            "writesf_counter.pd", score, timeout=60, lockstep=-1,
            env=dict(settings, LD_PRELOAD=shim, XQ_FAULT_NAME="bad_take", XQ_MARK_THREADS="1"))
            for _, settings, _, _ in cls.CASES])

    def test_the_error_then_the_frames_on_disk(self):
        good_frames = self.GOOD_MS * 48
        for (name, _, text, kept), run in zip(self.CASES, self.runs):
            with self.subTest(case=name):
                self.assertEqual(run.returncode, 0, run)
                self.assertNotIn(OTHER_THREAD, run.console, run)
                self.assertEqual(run.errors(), [wave_error(text)], run)
                self.assertEqual(run.printed("mframes"), [ftc(kept), ftc(good_frames)], run)
                self.assertLess(run.lines.index("error: " + wave_error(text)),
                                run.lines.index("mframes: " + ftc(kept)), run)
                bad = check_file(self, run.path("bad_take.wav"), 1, 3, kept)
                np.testing.assert_array_equal(bad[:, 0], np.arange(1, kept + 1))
                # the next take begins on the rotation's sample
                good = check_file(self, run.path("good_take.wav"), 1, 3, good_frames)
                first = self.ROTATE_MS * 48 + 1
                np.testing.assert_array_equal(good[:, 0], np.arange(first, first + good_frames))
                xqpd.cleanup(run)


class HungDisk(unittest.TestCase):
    def test_a_take_that_a_hung_disk_keeps_from_finishing_is_named_at_exit(self):
        # every write of a piece takes 40 s, longer than Pd's exit waits
        # for its recorders (30 s)
        run = xqpd.run_patch(**score_job("writesf_counter.pd", [
            (0, "pd dsp 1"), (0, "rec open -bytes 4 hung_take"), (0, "rec start"),
            (300, "pd quit")], timeout=60,
            env={"LD_PRELOAD": preload_shim(), "XQ_SLOW_NAME": "hung_",
                 "XQ_SLOW_US": "40000000", "XQ_SLOW_MIN": "1000", "XQ_MARK_THREADS": "1"}))
        self.assertEqual(run.errors(), [
            "xq_writesf~: hung_take: the take could not be finished: "
            "its disk did not answer within 30 seconds"], run)
        self.assertNotIn(OTHER_THREAD, run.console, run)
        # the header written at open, which readers take to the file's end
        self.assertEqual(run.path("hung_take.wav").read_bytes(), unfinished_header(2, 48000, 4))
        xqpd.cleanup(run)


class PlayerFaults(unittest.TestCase):
    """Player b plays bad.wav (faults hit only that file), then good.wav,
    each file from 100 ms after its "start", when the FIFO is full."""
    BAD = 72000
    BAD_AT = 7200        # recorded frame of bad.wav's first frame: 50 + 100 ms
    GOOD_START = 100001
    GOOD_AT = 93600      # and of good.wav's: 1850 + 100 ms
    # reads 1 to 5 (seeks 1 to 6) are the header's; reads 6 to 9 fill the
    # FIFO of 64 KiB frames with four pieces of 64 KiB, read 10 (seek 11)
    # is the last piece of the data, read once the FIFO has room for it
    READ_BEFORE_FAULT = 65536

    # (case, shim settings, errors, frames reported for bad.wav, frames of
    # bad.wav that play)
    CASES = [
        ("interrupted reads", {"XQ_FAULTS": "read:odd:EINTR"}, [], BAD, BAD),
        ("short reads", {"XQ_FAULTS": "read:odd:short"}, [], BAD, BAD),
        # a read that fails is tried again while the FIFO plays on
        ("EIO once while playing", {"XQ_FAULTS": "read:10:EIO"}, [], BAD, BAD),
        ("EIO three times in a row", {"XQ_FAULTS": "read:10:EIO read:11:EIO read:12:EIO"},
         [], BAD, BAD),
        ("seek fails once", {"XQ_FAULTS": "lseek:11:ESPIPE"}, [], BAD, BAD),
        # a read that keeps failing ends the playback once what was read
        # before has played: the file's end never comes
        ("EIO for ever while playing", {"XQ_FAULTS": "read:10+:EIO"},
         ["[readsf~] wave: bad.wav: Input/output error"], BAD, READ_BEFORE_FAULT),
        ("seek fails for ever while playing", {"XQ_FAULTS": "lseek:11+:ESPIPE"},
         ["[readsf~] wave: bad.wav: Illegal seek"], BAD, READ_BEFORE_FAULT),
        ("no descriptor left", {"XQ_FAULTS": "open:1+:EMFILE"},
         ["[readsf~]: bad.wav: Too many open files",
          "[readsf~]: start requested with no prior 'open'"], 0, 0),
    ]
    if "qemu-arm" in xqpd.PD:
        # qemu does not show a descriptor's large-file flag on 32-bit ARM,
        # so there the library opens the file again and seeks it to where
        # it was, as for the recorder above: the seeks count differently
        CASES = [case for case in CASES if not case[1]["XQ_FAULTS"].startswith("lseek:")]

    @classmethod
    def setUpClass(cls):
        shim = preload_shim()
        fixtures = {"bad.wav": count_wav(cls.BAD),
                    "good.wav": count_wav(GOOD_FRAMES, cls.GOOD_START)}
        events = [(0, "b open bad.wav"), (50, "b start 1 0 4800"),
                  (1800, "b open good.wav"), (1850, "b start 1 0 4800")]
        cls.runs = xqpd.run_many([
            seq_job(events, fixtures, length_ms=2300, lockstep=-1,
                    env=dict(settings, LD_PRELOAD=shim, XQ_FAULT_NAME="bad.wav",
                             XQ_MARK_THREADS="1"))
            for _, settings, _, _, _ in cls.CASES])

    def test_each_fault(self):
        for (name, _, errors, frames, plays), run in zip(self.CASES, self.runs):
            with self.subTest(case=name):
                self.assertEqual(run.returncode, 0, run)
                self.assertNotIn(OTHER_THREAD, run.console, run)
                self.assertEqual(run.errors(), errors, run)
                self.assertEqual(run.printed("b_frames"), [ftc(frames), ftc(GOOD_FRAMES)], run)
                self.assertEqual(run.printed("b_bang"), ["bang", "bang"], run)
                # every frame that plays is in phase, from the file's start,
                # without a gap; nothing else plays
                expected = np.zeros(self.GOOD_AT + GOOD_FRAMES, dtype=np.float32)
                expected[self.BAD_AT:self.BAD_AT + plays] = np.arange(1, plays + 1)
                expected[self.GOOD_AT:] = np.arange(self.GOOD_START,
                                                    self.GOOD_START + GOOD_FRAMES)
                played = recorded(run)[:, 4]
                np.testing.assert_array_equal(played[:len(expected)], expected)
                self.assertFalse(played[len(expected):].any())
                xqpd.cleanup(run)


class PlayerLoopFault(unittest.TestCase):
    def test_a_loop_for_ever_plays_on_through_a_failed_read(self):
        # 10000 frames looped for ever from 4800, for three seconds, more
        # than twice what the FIFO holds (65536 frames): after the five
        # reads of the header the reads bring passes of the cycle, and the
        # ninth read of the data fails once, some 0.4 s into the playback
        run = xqpd.run_patch(**seq_job(
            [(0, "b open loop.wav"), (0, "b stop never"), (0, "b start 1 0 4800"),
             (3000, "b stop now")],
            {"loop.wav": count_wav(10000)}, length_ms=3200, lockstep=-1,
            env={"LD_PRELOAD": preload_shim(), "XQ_FAULT_NAME": "loop.wav",
                 "XQ_FAULTS": "read:14:EIO", "XQ_MARK_THREADS": "1"}))
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(), [], run)
        self.assertEqual(run.printed("b_bang"), ["bang"], run)
        played = recorded(run)[:, 4]
        self.assertFalse(played[:4800].any())
        t = np.arange(4800, 144000)
        np.testing.assert_array_equal(played[4800:144000], cycle_values(t, 4800, 10000, 1))
        self.assertFalse(played[144000 + 64:].any())
        xqpd.cleanup(run)


@unittest.skipIf(xqpd.SANITIZE, "the sanitizer runtime owns pthread_create")
class NoDiskThread(unittest.TestCase):
    def test_the_first_player_fails_with_the_reason_and_the_next_one_plays(self):
        # player a is the patch's first object of the library: its thread
        # fails; player b, created after it, plays
        run = xqpd.run_patch(**seq_job(
            [(0, "b open good.wav"), (50, "b start 1 0 4800")],
            {"good.wav": count_wav(GOOD_FRAMES, 7)}, length_ms=400,
            env={"LD_PRELOAD": preload_shim(), "XQ_FAIL_THREADS": "xq_soundfile",
                 "XQ_FAIL_THREADS_COUNT": "1"}))
        self.assertIn("xq_readsf~: cannot start the disk thread: "
                      "Resource temporarily unavailable", run.errors(), run)
        self.assertIn("couldn't create", run.console)
        played = recorded(run)[:, 4]
        np.testing.assert_array_equal(played[played != 0],
                                      np.arange(7, 7 + GOOD_FRAMES, dtype=np.float32))
        xqpd.cleanup(run)


if __name__ == "__main__":
    unittest.main()
