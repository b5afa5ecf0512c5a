"""xq_readsf~ "open": raw files of every sample width in both byte orders,
outlets against channels, sample data that ends inside a frame, and the
console texts of every refusal."""
import os
import struct
import unittest

import numpy as np

import xqpd
from readsf_helpers import (ParallelRuns, count_wav, cycle_values, int32_wav, multichannel_values,
                            nonzero_span, pcm24_wav, preload_shim, recorded, seq_job)

NFRAMES = 2000
NCHANNELS = 3
ONSET = 10


def raw_bytes(values, width, big):
    """Interleaved samples of integer VALUES: 2/3-byte integers or 4/8-byte
    floats holding the same numbers."""
    order = ">" if big else "<"
    out = bytearray()
    for v in values.reshape(-1):
        v = int(v)
        if width == 2:
            out += struct.pack(order + "h", v)
        elif width == 3:
            b = struct.pack(order + "i", v)
            out += b[1:] if big else b[:3]
        elif width == 4:
            out += struct.pack(order + "f", v)
        else:
            out += struct.pack(order + "d", v)
    return bytes(out)


def expected_floats(values, width):
    scale = {2: 32768.0, 3: 8388608.0}.get(width, 1.0)
    return (values / scale).astype(np.float32)


# (width, endian word, header bytes given to "open", junk bytes in front)
RAW_CASES = [
    (2, "l", 44, 44), (2, "b", 100, 100),
    (3, "little", 44, 44), (3, "big", -1, 0),
    (4, "l", 7, 7), (4, "b", 44, 44),
    (8, "l", -1, 0), (8, "b", 44, 44),
]


class RawFiles(ParallelRuns, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.values = {}
        jobs = []
        for width, endian, header, junk in RAW_CASES:
            scale = 10000 if width == 2 else 1000000
            k = np.arange(NFRAMES, dtype=np.int64) + 1
            values = np.stack([c * scale + k for c in range(NCHANNELS)], axis=1)
            cls.values[width] = values
            data = bytes(range(256))[:junk] * 1 + raw_bytes(values, width, endian[0] == "b")
            args = "x.raw %d %d %d %d %s" % (ONSET, header, NCHANNELS, width, endian)
            jobs.append(seq_job([
                (0, "a open " + args), (0, "a time main"), (0, "a start 1 0 4800"),
                (0, "b open " + args), (0, "b time main"), (0, "b start 1 0 4800")],
                {"x.raw": data}, 250))
        cls.runs = xqpd.run_many(jobs)

    def test_every_width_and_byte_order(self):
        for (width, endian, header, junk), run in zip(RAW_CASES, self.runs):
            with self.subTest(width=width, endian=endian, header=header):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors(), [], run)
                rec = recorded(run)
                want = expected_floats(self.values[width][ONSET:], width)
                n = len(want)
                i = 4800
                # four outlets: the three channels, then zeros
                self.assertFalse(rec[:i].any())
                np.testing.assert_array_equal(rec[i:i + n, :3], want)
                self.assertFalse(rec[:, 3].any(), "the outlet beyond the channels")
                self.assertFalse(rec[i + n:, :4].any())
                # one outlet: the first channel only
                np.testing.assert_array_equal(rec[i:i + n, 4], want[:, 0])
                self.assertFalse(rec[i + n:, 4].any())
                self.assertEqual(run.printed("a_frames"), ["1 0 %d" % n], run)
                self.assertEqual(run.printed("a_bang"), ["bang"], run)


def width_refused(width):
    return ("error: [readsf~] open: x.raw: cannot play %d bytes per sample (only 2, 3, 4 or 8)"
            % width)


START_REFUSED = "error: [readsf~]: start requested with no prior 'open'"

# Raw descriptions the player cannot play, each refused at once on the
# object and answered as a failed open is, with 1 0 0 and a bang.
RAW_REFUSALS = [
    # 128 frames of these overflowed the FIFO's size and crashed Pd
    ("x.raw 0 44 65536 1024 l", width_refused(1024)),
    ("x.raw 0 44 32768 1024 l", width_refused(1024)),
    ("x.raw 0 44 16384 1024 l", width_refused(1024)),
    # widths the conversion does not know played garbage or zeros
    ("x.raw 0 -1 1 5 l", width_refused(5)),
    ("x.raw 0 44 2 7", width_refused(7)),
    ("x.raw 0 44 2 1.5", width_refused(1)),
    ("x.raw 0 44 1 1e+30", "error: [readsf~] open: x.raw: cannot play 1e+30 bytes per sample "
     "(only 2, 3, 4 or 8)"),
    ("x.raw 0 44 65536 2 l",
     "error: [readsf~] open: x.raw: cannot play 65536 channels (at most 65535)"),
]


class RawRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        events = [(0, "a time main")]
        for i, (args, _) in enumerate(RAW_REFUSALS):
            events += [(10 + 20 * i, "a open " + args), (10 + 20 * i, "a start")]
        # a refusal stops what played: b plays a counter from 4800 and is
        # refused at 200 ms; then it opens a file it can play
        events += [(0, "b open count.wav"), (0, "b time main"), (0, "b start 1 0 4800"),
                   (0, "b stop never"), (200, "b open x.raw 0 44 1 5"),
                   (250, "b open x.raw 0 -1 1 2 l")]
        cls.run_ = xqpd.run_patch(**seq_job(
            events, {"x.raw": bytes(range(1, 251)) * 40, "count.wav": count_wav(10000)},
            350))

    @classmethod
    def tearDownClass(cls):
        xqpd.cleanup(cls.run_)

    def test_each_refusal_is_posted_once_with_no_length_and_a_bang(self):
        run = self.run_
        self.assertEqual(run.returncode, 0, run)
        lines = [l for l in run.lines if not l.startswith(("main_", "other_"))
                 and "you might be able to track" not in l]
        want = []
        for _, text in RAW_REFUSALS:
            # the "start" that follows finds no open file
            want += [text, START_REFUSED, "a_frames: 1 0 0", "a_bang: bang"]
        want += [width_refused(5), "b_frames: 1 0 0", "b_bang: bang"]
        # then b opens what it can play: 10000 bytes of 16-bit mono
        # (the length of b's first file comes from its disk thread, at a
        # time among a's refusals that depends on the machine)
        first_length = "b_frames: 1 0 10000"
        self.assertEqual(lines.count(first_length), 1, run)
        self.assertLess(lines.index(first_length), lines.index(want[-3]), run)
        self.assertEqual([l for l in lines if l != first_length],
                         want + ["b_frames: 1 0 5000"], run)

    def test_a_refusal_stops_what_played(self):
        x = recorded(self.run_)[:, 4]
        first, last = nonzero_span(x)
        self.assertEqual(first, 4800)
        np.testing.assert_array_equal(x[first:last + 1],
                                      np.arange(1, last - first + 2, dtype=np.float32))
        # the refusal came at 200 ms (9600), within a block or two
        self.assertLess(abs(last - 9600), 256)


class PartialFrames(unittest.TestCase):
    """Sample data that ends inside a frame loops in whole frames, and its
    partial frame never plays: a 24-bit mono WAVE of 1001 frames (3003
    bytes, an odd data size that the pad byte follows); a raw 16-bit
    stereo file of 3000 frames and 2 bytes more (channel 1 counts down,
    so a cycle that began inside a frame would swap the channels); a WAVE
    whose header announces 1000 stereo frames and whose data ends 2 bytes
    into frame 501, also when its reads are paced a block apart, so that
    the start takes the FIFO before the disk thread finds where the data
    ends."""

    WAV24 = pcm24_wav(multichannel_values(1001, 1))
    RAW = raw_bytes(np.stack([np.arange(1, 3001), -np.arange(1, 3001)], axis=1), 2,
                    False) + b"\x55\x55"
    SHORT = xqpd.wave_bytes([[k, -k] for k in range(1, 1001)], 2)[:44 + 500 * 4 + 2]
    FILES = {"a.wav": WAV24, "x.raw": RAW, "short.wav": SHORT, "slow_short.wav": SHORT}
    RAW_OPEN = "x.raw 0 -1 2 2 l"

    @classmethod
    def setUpClass(cls):
        play = lambda p, f, when, start: [
            (0, p + " open " + f), (0, p + " time main"),
            (when, p + " start 1 0 %d" % start), (when, p + " stop never")]
        jobs = [
            seq_job(play("a", "a.wav", 0, 4800) + play("b", cls.RAW_OPEN, 0, 4800),
                    cls.FILES, 420),
            # started at 250 ms on frame 0: twelve cycles late
            seq_job(play("a", "a.wav", 250, 0) + play("b", cls.RAW_OPEN, 250, 0),
                    cls.FILES, 450),
            seq_job(play("b", "short.wav", 0, 4800), cls.FILES, 300)]
        # the preload shim that paces the reads is built for the host's Pd
        if "qemu" not in xqpd.PD:
            paced = {"LD_PRELOAD": preload_shim(), "XQ_SLOW_NAME": "slow_", "XQ_SLOW_US": "0"}
            jobs.append(seq_job(play("b", "slow_short.wav", 0, 4800), cls.FILES, 300,
                                lockstep=1, env=paced))
        cls.loops, cls.late, cls.short, *cls.paced = xqpd.run_many(jobs)

    @classmethod
    def tearDownClass(cls):
        for run in [cls.loops, cls.late, cls.short] + cls.paced:
            xqpd.cleanup(run)

    def check(self, run, ch, start, length, scale, first=None):
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(), [], run)
        x = recorded(run)[:, ch]
        if first is None:
            first, _ = nonzero_span(x)
            self.assertIsNotNone(first, "silent")
        self.assertFalse(x[:first].any())
        t = np.arange(first, len(x))
        np.testing.assert_array_equal(x[first:], cycle_values(t, start, length, 1) / scale)
        return len(x) - first

    def test_whole_file_cycles_are_whole_frames(self):
        self.assertGreater(self.check(self.loops, 0, 4800, 1001, 8388608, 4800), 9 * 1001)
        self.check(self.loops, 4, 4800, 3000, 32768, 4800)
        self.assertEqual(self.loops.printed("a_frames"), ["1 0 1001"])
        self.assertEqual(self.loops.printed("b_frames"), ["1 0 3000"])

    def test_a_late_join_lands_in_phase(self):
        self.check(self.late, 0, 0, 1001, 8388608)
        self.check(self.late, 4, 0, 3000, 32768)

    def test_the_partial_last_frame_of_a_short_file_is_silent(self):
        for run in [self.short] + self.paced:
            start = 4800
            with self.subTest(paced=run is not self.short):
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.errors(), [], run)
                self.assertEqual(run.printed("b_frames"), ["1 0 1000"], run)
                x = recorded(run)[:, 4]
                t = np.arange(start, len(x))
                self.assertGreater(len(t), 3000, "three cycles")
                self.assertFalse(x[:start].any())
                phase = np.mod(t - start, 1000)
                np.testing.assert_array_equal(
                    x[start:], np.where(phase < 500, (phase + 1) / 32768.0, 0).astype(np.float32))


class Creation(unittest.TestCase):
    def test_outlets_and_buffer_from_the_creation_arguments(self):
        d = xqpd.workdir()
        (d / "c.wav").write_bytes(xqpd.wave_bytes([[k] for k in range(1000)], 2))
        run = xqpd.run_patch("readsf_create.pd", directory=d)
        self.assertEqual(run.returncode, 0, run)
        # the frames outlet of each player is where the patch expects it
        self.assertEqual(run.errors(), [], run)
        for tag in ("f1", "f2", "f64", "f8"):
            self.assertEqual(run.printed(tag), ["1 0 1000"], run)
        sizes = [l for l in run.lines if l.startswith("fifo size")]
        self.assertEqual(sizes, ["fifo size %d" % n for n in
                                 (262144, 262144, 16777216, 8 * 262144)], run)
        xqpd.cleanup(run)


USAGE = [
    "error: [readsf~]: usage; open [flags] filename [onset] [headersize]...",
    "error: [nchannels] [bytespersample] [endian (b or l)]",
    "flags: -wave",
]
FTC = "error: xq_readsf~: A frame time code must be three floats... 1|-1, epoch, frames."


class Refusals(unittest.TestCase):
    """Message refusals come at once, in order; the disk thread's failures
    are posted by the next blocks, so they are spaced in time."""

    @classmethod
    def setUpClass(cls):
        fixtures = {"count.wav": count_wav(10000), "int32.wav": int32_wav(),
                    "hundred.wav": count_wav(100)}
        messages = seq_job([
            (0, "b print"),
            (0, "a start"), (0, "a stop"), (0, "a 1"), (0, "a 0"),
            (0, "a open -foo count.wav"), (0, "a print"),
            (0, "a open"), (0, "a open 5"),
            (0, "a loopstart"), (0, "a loopstart -1 0 5"), (0, "a looplength 1 0 0"),
            (0, "a looplength 1 0"), (0, "a time nosuch"),
            (0, "a open count.wav 0 0 1 2 q"),
            (10, "a start 1 0 -5"), (10, "a start 1 0"), (10, "a stop 1 0 -5"),
            # a word other than now, end or never, or a lone float, is no
            # frame time code
            (10, "a stop foo"), (10, "a stop 5"),
            (20, "a start 1 0 4800"), (30, "a start"), (30, "a 1"),
            # a playback that has ended needs a new "open"
            (40, "b open hundred.wav"), (40, "b start"),
            (120, "b start"), (120, "b 1"), (120, "b stop"), (120, "b stop now"), (120, "b 0"),
        ], fixtures, 150, record=False)
        files = seq_job([
            (0, "b open nothere.wav"), (0, "b start"),
            (40, "b open -wave nothere2.wav"),
            (80, "b open int32.wav"), (80, "b start"),
            (120, "b open -wave int32.wav"),
            (160, "b open count.wav 20000"),
            (200, "b open -wave count.wav 0 100"), (250, "b print"),
        ], fixtures, 300, record=False)
        cls.messages, cls.files = xqpd.run_many([messages, files])

    @classmethod
    def tearDownClass(cls):
        xqpd.cleanup(cls.messages)
        xqpd.cleanup(cls.files)

    def test_message_texts(self):
        run = self.messages
        self.assertEqual(run.returncode, 0, run)
        lines = [l for l in run.lines if not l.startswith(("a_", "b_", "main_", "other_"))]
        status = ["state %d", "fifo head %d", "fifo tail %d", "fifo size %d", "fd %d",
                  "eof %d", "total frames %d"]
        self.assertEqual(lines, [s % v for s, v in zip(status, (0, 0, 0, 0, -1, 0, 0))] + [
            "error: [readsf~]: start requested with no prior 'open'",
            "error: [readsf~]: stop requested with no prior 'open'",
            "error: [readsf~]: start requested with no prior 'open'",
            "error: [readsf~]: stop requested with no prior 'open'",
        ] + USAGE + [s % v for s, v in zip(status, (0, 0, 0, 0, -1, 0, 0))] + [
            FTC,
            "error: xq_readsf~: Use loopstart 1 0 0 to start at 0 frames.",
            "error: xq_readsf~: Loop start must be >= 0 frames.",
            "error: xq_readsf~: Loop length must be > 0 frames.",
            FTC,
            "error: xq_readsf~: nosuch: no such time anchor",
            "error: [readsf~] open: endianness neither 'b' nor 'l'",
            "error: xq_readsf~: start time must be >= 0 frames.",
            FTC,
            "error: xq_readsf~: end time must be >= 0 frames.",
            FTC, FTC,
            "error: [readsf~]: start requested with no prior 'open'",
            "error: [readsf~]: start requested with no prior 'open'",
        ] + ["error: [readsf~]: start requested with no prior 'open'"] * 2
            + ["error: [readsf~]: stop requested with no prior 'open'"] * 3, run)
        self.assertEqual(run.printed("b_frames"), ["1 0 100"], run)
        self.assertEqual(run.printed("b_bang"), ["bang"], run)
        # the unknown byte order still opens the file
        self.assertEqual(run.printed("a_frames"), ["1 0 10000"], run)

    def test_disk_failures_are_posted_with_the_type_of_the_open(self):
        run = self.files
        self.assertEqual(run.returncode, 0, run)
        lines = [l for l in run.lines if not l.startswith(("main_", "other_"))]
        # "print" while the disk thread fills the FIFO of the open raw file
        status = lines[-7:]
        self.assertEqual([l.rsplit(" ", 1)[0] for l in status],
                         ["state", "fifo head", "fifo tail", "fifo size", "fd", "eof",
                          "total frames"], run)
        self.assertEqual(status[0], "state 3")
        self.assertEqual(status[3], "fifo size 262144")
        self.assertNotEqual(status[4], "fd -1")
        self.assertEqual(status[6], "total frames 19972")
        self.assertEqual(lines[:-7], [
            "error: [readsf~]: nothere.wav: No such file or directory",
            "b_frames: 1 0 0", "b_bang: bang",
            "error: [readsf~] wave: nothere2.wav: No such file or directory",
            "b_frames: 1 0 0", "b_bang: bang",
            "error: [readsf~]: int32.wav: unsupported sample format",
            "b_frames: 1 0 0", "b_bang: bang",
            "error: [readsf~] wave: int32.wav: unsupported sample format",
            "b_frames: 1 0 0", "b_bang: bang",
            # an onset past the end leaves an empty cycle; the open found the type
            "error: [readsf~] wave: count.wav: the sound file has 0 frames",
            "b_frames: 1 0 0", "b_bang: bang",
            "'-wave' overridden by headersize",
            # 40044 bytes read as 16-bit mono after 100 bytes
            "b_frames: 1 0 19972",
        ], run)


def rf64_wav(datasize, nframes=100):
    """A float mono RF64 file of NFRAMES frames whose ds64 chunk says
    DATASIZE bytes."""
    fmt = struct.pack("<HHIIHH", 3, 1, 48000, 4 * 48000, 4, 32)
    ds64 = struct.pack("<QQQI", 0, datasize, datasize // 4, 0)
    body = (b"WAVE" + b"ds64" + struct.pack("<I", len(ds64)) + ds64 + b"fmt "
            + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", 0xFFFFFFFF)
            + count_wav(nframes)[44:])
    return b"RF64" + struct.pack("<I", 0xFFFFFFFF) + body


class FilesThatCannotPlay(unittest.TestCase):
    """What is no sound file to play is refused by the disk thread with a
    text, a length of 1 0 0 and a bang; a huge size is said exactly."""
    LONG = "n" * 990
    # (what "open" names, what it is, console lines)
    CASES = [
        ("folder", "folder", ["error: [readsf~]: folder: Is a directory"]),
        ("pipe.wav", "pipe", ["error: [readsf~]: pipe.wav: not a regular file "
                              "(a pipe, a device or a socket)"]),
        ("/dev/zero", None, ["error: [readsf~]: /dev/zero: not a regular file "
                             "(a pipe, a device or a socket)"]),
        # too long for the system, and for a console line: the middle of
        # the name gives way to the reason
        (LONG, None, ["error: [readsf~]: " + "n" * 477 + "..." + "n" * 478
                      + ": File name too long"]),
        # a ds64 data size of 2^62 bytes, said exactly; one that no file
        # offset reaches is a broken header
        ("big.wav", rf64_wav(1 << 62), [
            "error: [readsf~] wave: big.wav: 1152921504606846976 frames; plays the first "
            "2147483647, the most a frame time code counts"]),
        ("huge.wav", rf64_wav((1 << 64) - 1), ["error: [readsf~]: huge.wav: bad header format"]),
    ]

    def test_each_is_refused_with_its_text(self):
        events = [(40 * i, "b open " + name) for i, (name, _, _) in enumerate(self.CASES)]
        job = seq_job(events, {}, 40 * len(self.CASES) + 40, record=False)
        d = job["directory"]
        for name, what, _ in self.CASES:
            if what == "folder":
                (d / name).mkdir()
            elif what == "pipe":
                os.mkfifo(d / name)
            elif isinstance(what, bytes):
                (d / name).write_bytes(what)
        run = xqpd.run_patch(**job)
        self.assertEqual(run.returncode, 0, run)
        lines = [l for l in run.lines if not l.startswith(("main_", "other_"))]
        expected = []
        for name, _, texts in self.CASES:
            # 2147483647 frames, as Pd prints them
            frames = "1 127 1.67772e+07" if name == "big.wav" else "1 0 0"
            expected += texts + ["b_frames: " + frames]
            if frames == "1 0 0":
                expected.append("b_bang: bang")
        self.assertEqual(lines, expected, run)
        xqpd.cleanup(run)


class VerboseSearch(unittest.TestCase):
    def test_open_asks_for_a_search_trace(self):
        # Pd's -verbose: "open" makes a trial search of its own before the
        # disk thread searches, so the patch's folder is tried twice
        run = xqpd.run_patch(**seq_job(
            [(0, "b open nothere.wav")], {}, 100, record=False, extra_args=["-verbose"]))
        self.assertEqual(run.returncode, 0, run)
        tried = "tried %s and failed" % (run.workdir / "nothere.wav")
        self.assertEqual(sum(l.endswith(tried) for l in run.lines), 2, run)
        self.assertEqual(run.errors(), ["[readsf~]: nothere.wav: No such file or directory"],
                         run)
        xqpd.cleanup(run)


class SearchPath(unittest.TestCase):
    def test_a_folder_declared_by_the_patch_is_searched(self):
        d = xqpd.workdir()
        (d / "sounds").mkdir()
        (d / "sounds" / "count.wav").write_bytes(count_wav(1000))
        run = xqpd.run_patch("readsf_declare_path.pd", directory=d)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(), [], run)
        self.assertEqual(run.printed("frames"), ["1 0 1000"], run)
        xqpd.cleanup(run)


if __name__ == "__main__":
    unittest.main()
