"""xq_writesf~ in the real Pd: refused messages and their texts, files that
cannot be created, a disk that fills, a new "open" while recording, a patch
closed while it records, and a disk thread that cannot be started."""
import os
import re
import unittest

import numpy as np
import soundfile

import xqpd
from readsf_helpers import preload_shim
from writesf_common import (COUNTER_OFFSET, check_file, counter, counter_at_bare_start, ftc,
                            run_scores, score_job, wave_header)

PATCH = "writesf_counter.pd"
USAGE = "[writesf~]: usage; open [flags] filename..."
FLAGS = "flags: -bytes <n> -wave -big -little -rate <n>"
START_TEXT = "[writesf~]: start requested with no prior 'open'"
STOP_TEXT = "[xq_writesf~]: stop requested with no prior 'open'"
FTC_TEXT = "xq_writesf~: A frame time code must be three floats... 1|-1, epoch, frames."
IGNORED = "[writesf~] open: normalize/onset/nframes argument ignored"
RATE_TEXT = "[writesf~] open: -rate %s: the sample rate must be 1 to 16777216 Hz"

# (message, console lines it adds), in the order sent
REFUSALS = [
    ("mono print", ["state 0", "fifo head 0", "fifo tail 0", "fifo size 0", "fd -1",
                    "eof 0", "start time 0", "end time -1", "length -1"]),
    ("rec start", ["error: " + START_TEXT]),
    ("rec stop", ["error: " + STOP_TEXT]),
] + [("rec open" + args, ["error: " + USAGE, FLAGS]) for args in (
    "", " -bytes", " -bytes 5 a", " 5", " -aiff a", " a.txt", " -ascii a")] + [
    # a rate the header and Pd's floats cannot carry whole; nothing is
    # opened
    ("rec open -rate 0 a", ["error: " + RATE_TEXT % "0"]),
    ("rec open -rate 1e30 a", ["error: " + RATE_TEXT % "1e+30"]),
    ("rec open -rate 16777218 a", ["error: " + RATE_TEXT % "1.67772e+07"]),
    ("rec start", ["error: " + START_TEXT]),
    ("rec open -skip 10 a", ["error: " + IGNORED]),
    ("rec open -nframes 0 a", ["error: " + IGNORED]),
    ("rec open -big a b", ["wave: forced to little endian",
                           "error: [writesf~] open: extra argument(s) ignored"]),
    ("rec stop 1 0", ["error: " + FTC_TEXT]),
    ("rec stop 1 0 -5", ["error: xq_writesf~: end time must be >= 0 frames."]),
    ("rec start 1 0 -5", ["error: xq_writesf~: start time must be >= 0 frames."]),
    ("rec start -1 0 5", ["error: xq_writesf~: start time must be >= 0 frames."]),
    ("rec start 1 0", ["error: " + FTC_TEXT]),
    ("rec time nosuch", ["error: xq_writesf~: nosuch: no such time anchor"]),
    ("rec time self", []),
    ("rec stop 1 0 48000", []),
    ("rec start", []),
    ("rec start", ["error: " + START_TEXT]),
    ("rec stop", []),
    # "open" in STOPPING stops nothing more and opens; the stopped take
    # (whose file the disk thread had not created yet) is finished on a
    # thread of its own and reported, though no block came since
    ("rec open -wave a.txt", ["frames: 1 0 0"]),
]


class Refusals(unittest.TestCase):
    def test_console_texts(self):
        # Pd quits on that report, whenever the take's thread is done
        score = [(0, m) for m, _ in REFUSALS] + [(0, "quitonframes 1"), (20, "rec stop"),
                                                  (10000, "pd quit")]
        run = run_scores([score_job(PATCH, score)])[0]
        expected = [line for _, lines in REFUSALS for line in lines]
        self.assertEqual(run.lines, expected, run)
        # -wave takes a.txt as a WAVE name: the file gets the extension
        check_file(self, run.path("a.txt.wav"), 2, 2, 0)
        xqpd.cleanup(run)


class SampleRates(unittest.TestCase):
    def test_the_highest_rate_of_64_double_channels_fits_the_bytes_a_second(self):
        # 512 bytes a frame: the header's 32-bit count of bytes a second
        # holds 8388607 frames a second, no more
        run = run_scores([score_job("writesf_wide.pd", [
            (0, "pd dsp 1"), (0, "rec open -bytes 8 -rate 8388608 w"),
            (0, "rec open -bytes 8 -rate 8388607 w"), (0, "rec start"), (0, "rec stop 1 0 640"),
            (100, "pd quit")])])[0]
        self.assertEqual(run.errors(), [
            "[writesf~] open: -rate 8.38861e+06: the sample rate must be 1 to 8388607 Hz"], run)
        # (sox prints a rate this high with six digits only)
        raw = run.path("w.wav").read_bytes()
        header = wave_header(64, 8388607, 8, 640)
        self.assertEqual(raw[:len(header)], header)
        self.assertEqual(len(raw), len(header) + 640 * 512)
        info = soundfile.info(str(run.path("w.wav")))
        self.assertEqual((info.samplerate, info.channels, info.frames), (8388607, 64, 640))
        xqpd.cleanup(run)


class LevelAboveFullScale(unittest.TestCase):
    def test_a_level_above_full_scale_is_named_with_the_start_at_a_frame(self):
        # the input (the counter times 2^-15) stays below 0.02 meanwhile:
        # each take ends with no frame
        score = []
        for level in ("48000", "20000000", "1.5", "1"):
            score += [(0, "mono open lvl"), (0, "mono start " + level), (10, "mono stop"),
                      (50, "mono print")]
        run = run_scores([score_job(PATCH, [(0, "pd dsp 1")] + score + [(0, "pd quit")])])[0]
        notice = "[writesf~]: start %s waits for the input to reach %s, above full scale (1)"
        lines = [l for l in run.lines if not l.startswith(("fifo", "fd", "eof", "start time",
                                                           "end time", "length"))]
        self.assertEqual(lines, [
            notice % ("48000", "48000") + "; for a start at frame 48000 send 'start 1 0 48000'",
            "mframes: 1 0 0", "state 0",
            notice % ("2e+07", "2e+07")
            + "; for a start at frame 20000000 send 'start 1 1 3222784'",
            "mframes: 1 0 0", "state 0",
            notice % ("1.5", "1.5"), "mframes: 1 0 0", "state 0",
            "mframes: 1 0 0", "state 0"], run)
        xqpd.cleanup(run)


def failing_job(name, wrapper, prepare, duration):
    # in lock-step (score_job): a write that fails has failed by the next
    # block, however slow the machine is
    job = score_job(PATCH, [
        (0, "pd dsp 1"), (0, "rec open -bytes 4 %s" % name), (0, "rec start"),
        (duration, "rec print"), (0, "rec stop"), (200, "pd quit")], wrapper=wrapper)
    if prepare:
        prepare(job["directory"])
    return job


def read_only_folder(d):
    os.chmod(d, 0o755)
    (d / "ro").mkdir(mode=0o555)
    (d / "ro").chmod(0o555)


# Pd as user nobody, so that a folder's write bits count even when the tests
# run as root; it keeps the right to read and search any folder, because the
# build folder of a checkout may lie where nobody cannot reach (under /root)
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"]


def fsize(limit):
    # a file size limit with SIGXFSZ ignored: writes past it fail or come
    # up short, as on a full disk
    return ["prlimit", "--fsize=%d" % limit, "--", "sh", "-c", 'trap "" XFSZ; exec "$@"', "sh"]


def nested_folders(d):
    (d / NESTED).mkdir(parents=True)


# 1000 characters whose first 990 end in ".wav", in folders that exist:
# cut to fit, the name would record into another file
NESTED = "a/" * 491 + "a"
CUT = NESTED + "/tt.wav" + "0123456789"


class Failures(unittest.TestCase):
    LONG = "n" * 990
    # (file name, wrapper, preparation, recording ms, error text, frames
    # left in take.wav, frames reported, whether the failure ended the take
    # before its stop); a file that could not be created reports 0 frames
    CASES = [
        ("nodir/take", (), None, 100, "nodir/take: No such file or directory", None, 0, True),
        ("score.txt/take", (), None, 100, "score.txt/take: Not a directory", None, 0, True),
        # no room for the extension; Pd's console lines hold 999 characters,
        # so the middle of the name gives way to the reason
        (LONG, (), None, 100, "n" * 475 + "..." + "n" * 475 + ": File name too long",
         None, 0, True),
        (CUT, (), nested_folders, 100, CUT[:475] + "..." + CUT[-475:] + ": File name too long",
         None, 0, True),
        # a folder's name is no file's: never a hidden file in it
        ("sub/", (), lambda d: (d / "sub").mkdir(), 100, "sub/: Is a directory", None, 0, True),
        ("..", (), None, 100, "..: Is a directory", None, 0, True),
        ("ro/take", UNPRIVILEGED, read_only_folder, 100, "ro/take: Permission denied",
         None, 0, True),
        # the second 65536-byte write comes up short, and its rest fails:
        # the take reports what its file holds
        ("take", fsize(80 + 65536 + 1000), None, 500, "take: File too large",
         (65536 + 1000) // 8, (65536 + 1000) // 8, True),
        # the first write ends on the limit, the second fails outright
        ("take", fsize(80 + 65536), None, 500, "take: File too large", 65536 // 8,
         65536 // 8, True),
        # the same failure while "stop" drains: reported, and the stop is
        # answered with the frames that are on disk
        ("take", fsize(80 + 65536), None, 300, "take: File too large", 65536 // 8,
         65536 // 8, False),
    ]

    @classmethod
    def setUpClass(cls):
        cls.runs = run_scores([failing_job(name, wrapper, prepare, ms)
                               for name, wrapper, prepare, ms, _, _, _, _ in cls.CASES])

    def test_reported_and_the_recorder_ends(self):
        for (name, _, _, ms, text, frames, reported, ended), run in zip(self.CASES, self.runs):
            with self.subTest(name=name[:20], text=text[-30:], ms=ms):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors()[:1], ["[writesf~] wave: " + text], run)
                self.assertEqual(run.printed("frames"), [ftc(reported)], run)
                # the report comes after the console's reason
                self.assertLess(run.lines.index("error: [writesf~] wave: " + text),
                                run.lines.index("frames: " + ftc(reported)), run)
                if ended:
                    # the recorder is idle again: the stop afterwards is refused
                    self.assertIn("state 0", run.lines, run)
                    self.assertEqual(run.errors()[1:], [STOP_TEXT], run)
                else:
                    self.assertEqual(run.errors()[1:], [], run)
                if frames is not None:
                    data = check_file(self, run.path("take.wav"), 2, 4, frames)
                    np.testing.assert_array_equal(data[:, 0], counter(1, frames))
                else:
                    self.assertEqual(list(run.workdir.rglob("*.wav")), [], run)
                xqpd.cleanup(run)


class NeverStarted(unittest.TestCase):
    # A file that cannot be created is reported once recording starts; a
    # stop without a start, during the creation or after it failed, only
    # answers with 0 frames.
    DELAYS = [0, 50]

    @classmethod
    def setUpClass(cls):
        cls.runs = run_scores([score_job(PATCH, [
            (0, "pd dsp 1"), (0, "quitonframes 1"), (0, "rec open -bytes 4 nodir/take"),
            (delay, "rec stop"), (2000, "pd quit")]) for delay in cls.DELAYS])

    def test_the_stop_answers_without_a_text(self):
        for delay, run in zip(self.DELAYS, self.runs):
            with self.subTest(delay=delay):
                self.assertEqual(run.lines, ["frames: " + ftc(0)], run)
                xqpd.cleanup(run)


class BlocksLargerThanTheFifo(unittest.TestCase):
    def test_the_recording_ends_with_an_error_instead_of_waiting_for_ever(self):
        run = run_scores([score_job("writesf_hugeblocks.pd", [
            (0, "pd dsp 1"), (0, "rec open -bytes 8 huge"), (0, "rec start"),
            (100, "rec print"), (20, "pd quit")], timeout=20)])[0]
        self.assertEqual(run.errors(), [
            "xq_writesf~: blocks of 1024 frames do not fit its buffer of 262144 bytes"], run)
        # the start message's sample lies inside the first block, whose
        # frames from there on fit: they are kept
        frames = run.printed("frames")
        self.assertEqual(len(frames), 1, run)
        n = int(frames[0].split()[2])
        self.assertLess(n, 1024, run)
        self.assertIn("state 0", run.lines, run)
        data = check_file(self, run.path("huge.wav"), 64, 8, n)
        np.testing.assert_array_equal(data[:, 0],
                                      counter(counter_at_bare_start(n, 1024), n) * 2.0 ** -23)
        xqpd.cleanup(run)

    def test_blocks_nearly_as_large_as_the_fifo_are_recorded_whole(self):
        # 24-bit: blocks of 196608 bytes in a FIFO of 245760; perform waits
        # for room that only comes if the disk thread writes less than a
        # full piece
        run = run_scores([score_job("writesf_hugeblocks.pd", [
            (0, "pd dsp 1"), (0, "rec open -bytes 3 huge"), (0, "rec start"),
            (300, "rec stop"), (100, "pd quit")], timeout=20)])[0]
        n = int(run.printed("frames")[0].split()[2])
        self.assertGreater(n, 10 * 1024, run)
        data = check_file(self, run.path("huge.wav"), 64, 3, n)
        np.testing.assert_array_equal(data[:, 0],
                                      counter(counter_at_bare_start(n, 1024), n).astype(np.int64))
        self.assertFalse(data[:, 1:].any())
        self.assertEqual(run.errors(), [], run)
        xqpd.cleanup(run)


class Lifecycle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.reopen, cls.closing, cls.quitting, cls.stop_quit, cls.interrupted = run_scores([
            score_job(PATCH, [
                (0, "pd dsp 1"), (0, "rec open -bytes 4 one"), (0, "rec start"),
                (50, "rec open -bytes 4 two"), (0, "rec start"), (50, "rec stop"),
                (50, "pd quit")]),
            score_job("writesf_closing.pd", [
                (0, "pd dsp 1"), (0, "pd open writesf_recorder.pd ."),
                (0, "rec open -bytes 4 take"), (0, "rec start"),
                (100, "pd-writesf_recorder.pd menuclose 0"), (20, "pd quit")],
                files=["writesf_recorder.pd"]),
            # Pd quits without freeing its patches: while recording, and
            # right after a stop whose drain has not finished
            score_job(PATCH, [(0, "pd dsp 1"), (0, "rec open -bytes 4 take"),
                              (0, "rec start"), (100, "pd quit")]),
            score_job(PATCH, [(0, "pd dsp 1"), (0, "rec open -bytes 4 take"),
                              (0, "rec start"), (100, "rec stop"), (0, "pd quit")]),
            # Ctrl-C: Pd exits from its signal handler
            score_job(PATCH, [(0, "pd dsp 1"), (0, "rec open -bytes 4 take"),
                              (0, "rec start"), (5000, "pd quit")],
                      wrapper=["timeout", "-s", "INT", "0.5"]),
        ])

    def test_open_while_recording_finishes_the_first_file(self):
        run = self.reopen
        size = (run.path("one.wav").stat().st_size - 80) // 8
        one = check_file(self, run.path("one.wav"), 2, 4, size)
        np.testing.assert_array_equal(one[:, 0], counter(1, size))
        self.assertGreater(size, 2300)
        # only the second recording reports its frames
        frames = run.printed("frames")
        self.assertEqual(len(frames), 1, run)
        n = int(frames[0].split()[2])
        two = check_file(self, run.path("two.wav"), 2, 4, n)
        np.testing.assert_array_equal(two[:, 0], counter(int(two[0, 0]), n))
        self.assertGreater(two[0, 0], size)
        self.assertEqual(len(run.printed("start")), 2, run)
        self.assertEqual(run.printed("start")[0], ftc(0), run)
        xqpd.cleanup(run)

    def test_closing_the_patch_while_recording_keeps_the_take(self):
        run = self.closing
        size = (run.path("take.wav").stat().st_size - 80) // 4
        self.assertGreater(size, 4500, run)  # about 100 ms, none of it lost
        data = check_file(self, run.path("take.wav"), 1, 4, size)
        np.testing.assert_array_equal(data[:, 0], counter(1, size))
        self.assertEqual(run.errors(), [], run)
        xqpd.cleanup(run)


    def test_quitting_pd_keeps_the_take(self):
        for run, least in ((self.quitting, 4700), (self.stop_quit, 4700),
                           (self.interrupted, 1000)):
            with self.subTest(run=run.workdir.name):
                size = (run.path("take.wav").stat().st_size - 80) // 8
                self.assertGreater(size, least, run)
                data = check_file(self, run.path("take.wav"), 2, 4, size)
                np.testing.assert_array_equal(data[:, 0], counter(1, size))
                xqpd.cleanup(run)


class GoneRightAfterOpen(unittest.TestCase):
    # (patch, score, more files, channels): Pd quits, or the recorder's
    # patch is closed, in the very tick of "open", before the disk thread
    # has taken it: the file is still created, with a header for 0 frames
    CASES = [
        (PATCH, [(0, "rec open -bytes 4 take"), (0, "pd quit")], [], 2),
        ("writesf_closing.pd", [
            (0, "pd open writesf_recorder.pd ."), (0, "rec open -bytes 4 take"),
            (0, "pd-writesf_recorder.pd menuclose 0"), (20, "pd quit")],
         ["writesf_recorder.pd"], 1),
    ]

    @classmethod
    def setUpClass(cls):
        cls.runs = run_scores([score_job(patch, score, files=files)
                               for patch, score, files, _ in cls.CASES])

    def test_the_open_still_creates_its_file(self):
        for (patch, _, _, nchannels), run in zip(self.CASES, self.runs):
            with self.subTest(patch=patch):
                check_file(self, run.path("take.wav"), nchannels, 4, 0)
                self.assertEqual(run.errors(), [], run)
                xqpd.cleanup(run)


class TroubledSystem(unittest.TestCase):
    """A preloaded stand-in makes thread starts fail or writes slow.  The
    slow disk also runs under the thread checks, where it widens every
    window in which the two threads meet."""

    def setUp(self):
        self.shim = preload_shim()

    @unittest.skipIf(xqpd.SANITIZE, "the sanitizer runtime owns pthread_create")
    def test_no_disk_thread_fails_creation_with_a_clear_error(self):
        run = xqpd.run_patch(**score_job(PATCH, [
            (0, "rec open take"), (0, "rec start"), (10, "pd quit")],
            env={"LD_PRELOAD": self.shim, "XQ_FAIL_THREADS": "xq_soundfile"}, timeout=20))
        text = "xq_writesf~: cannot start the disk thread: Resource temporarily unavailable"
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors().count(text), 2, run)
        self.assertIn("couldn't create", run.console)
        xqpd.cleanup(run)

    def test_a_start_placed_while_the_file_is_created_stays_in_place(self):
        # creating the file takes 150 ms; meanwhile perform keeps history,
        # then places the start at frame 2400 and queues behind it: the
        # file still begins exactly there
        run = xqpd.run_patch(**score_job(PATCH, [
            (0, "pd dsp 1"), (0, "A mark"), (0, "rec time A"), (0, "quitonframes 1"),
            (0, "rec open -bytes 4 slow_take"), (0, "rec start 1 0 2400"),
            (0, "rec stop 1 0 4800"), (30000, "pd quit")],
            env={"LD_PRELOAD": self.shim, "XQ_SLOW_NAME": "slow_", "XQ_SLOW_US": "150000"},
            timeout=60))
        data = check_file(self, run.path("slow_take.wav"), 2, 4, 2400)
        np.testing.assert_array_equal(data[:, 0], counter(2400 - COUNTER_OFFSET, 2400))
        self.assertEqual(run.printed("start"), [ftc(2400)], run)
        self.assertEqual(run.printed("frames"), [ftc(2400)], run)
        xqpd.cleanup(run)

    def test_gone_while_a_stopped_take_gets_its_header(self):
        # every write to the take takes 300 ms, so the recorder is still
        # draining and finishing the header of the stopped take when its
        # patch is closed or Pd quits: neither waits for ever, and the take
        # is complete
        for patch, opening, gone, nchannels in [
                ("writesf_closing.pd", [(0, "pd open writesf_recorder.pd .")],
                 "pd-writesf_recorder.pd menuclose 0", 1),
                (PATCH, [], "pd quit", 2)]:
            with self.subTest(gone=gone):
                files = ["writesf_recorder.pd"] if opening else []
                run = xqpd.run_patch(**score_job(patch, [(0, "pd dsp 1")] + opening + [
                    (0, "rec open -bytes 4 slow_take"), (0, "rec start"), (50, "rec stop"),
                    (800, gone), (20, "pd quit")], files=files, timeout=20,
                    env={"LD_PRELOAD": self.shim, "XQ_SLOW_NAME": "slow_",
                         "XQ_SLOW_US": "300000"}))
                size = (run.path("slow_take.wav").stat().st_size - 80) // (4 * nchannels)
                self.assertGreater(size, 2000, run)
                data = check_file(self, run.path("slow_take.wav"), nchannels, 4, size)
                np.testing.assert_array_equal(data[:, 0], counter(1, size))
                xqpd.cleanup(run)

    def test_slow_disk_waits_for_room_and_loses_nothing(self):
        # 96 kHz of 64-bit stereo is 1.5 MB/s; writes of 64 KiB that take
        # 100 ms each fill the 512 KiB FIFO in well under a second.  Pd then
        # runs behind real time and catches up, so it quits once the frames
        # are reported.
        run = xqpd.run_patch(**score_job(PATCH, [
            (0, "pd dsp 1"), (0, "quitonframes 1"), (0, "rec open -bytes 8 slow_take"),
            (0, "rec start"), (1000, "rec stop"), (30000, "pd quit")], srate=96000,
            env={"LD_PRELOAD": self.shim, "XQ_SLOW_NAME": "slow_", "XQ_SLOW_US": "100000",
                 "XQ_SLOW_MIN": "1000"}, timeout=60))
        lines = run.lines
        self.assertIn("writesf waiting for disk write..", lines, run)
        i = lines.index("writesf waiting for disk write..")
        m = re.fullmatch(r"\(head (\d+), tail (\d+), room (\d+), want (\d+)\)", lines[i + 1])
        self.assertTrue(m, lines[i + 1])
        head, tail, room, want = map(int, m.groups())
        self.assertEqual(want, 64 * 16)
        self.assertLessEqual(room, want)
        self.assertEqual(room, (tail - head) % 524288)
        self.assertEqual(lines[i + 2], "... done waiting.", run)
        n = int(run.printed("frames")[0].split()[2])
        self.assertGreater(n, 90000)
        data = check_file(self, run.path("slow_take.wav"), 2, 8, n, rate=96000)
        np.testing.assert_array_equal(data[:, 0], counter(1, n))
        xqpd.cleanup(run)


if __name__ == "__main__":
    unittest.main()
