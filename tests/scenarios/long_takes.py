"""Takes past 4 GiB in the real Pd (64 float channels, -batch): without a
flag the take ends at the last frame a WAVE header counts, says so, and
libsndfile and sox read that many frames; with -rf64 a 4.5 GB take becomes
RF64 and they read every frame.  Each take is removed after its test.

Run by scripts/test.d/long-takes.sh on its own, not beside the real-time
scenarios: it writes 9 GB.  It skips (and says why) when the disk holding
the temporary folder has too little room."""
import shutil
import sys
import tempfile
import time
import unittest

import numpy as np

import xqpd
from long_takes_common import (head, libsndfile_ends, record, reported_frames, sox_ends, u32,
                               u64)

WAVE_LIMIT = 16777215          # frames of 256 bytes a WAVE header counts
RF64_FRAMES = 17600000         # 4.5 GB
NEEDED = 116 + 256 * RF64_FRAMES + (1 << 30)   # the larger take and 1 GiB to spare


def free_bytes():
    return shutil.disk_usage(tempfile.gettempdir()).free


class TakesPast4GiB(unittest.TestCase):
    def setUp(self):
        free = free_bytes()
        if free < NEEDED:
            self.skipTest("needs %.1f GB free in %s, has %.1f GB"
                          % (NEEDED / 1e9, tempfile.gettempdir(), free / 1e9))

    def take(self, frames, flags):
        began = time.monotonic()
        run = record("take.wav", frames, flags)
        self.addCleanup(xqpd.cleanup, run)
        print("%s take of %d frames: %.1f s" % (flags or "plain", frames,
                                                 time.monotonic() - began), file=sys.stderr)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.printed("start"), ["1 0 0"], run)
        return run, run.path("take.wav")

    def assert_read_whole(self, path, container, frames):
        """libsndfile and sox read FRAMES frames, the counter exact at both
        ends."""
        info, first, last = libsndfile_ends(path)
        self.assertEqual((info.format, info.frames), (container, frames))
        for first, last in ((first, last), sox_ends(path, frames)):
            np.testing.assert_array_equal(first, np.arange(10))
            np.testing.assert_array_equal(last, np.arange(frames - 10, frames))

    def test_without_the_flag_the_take_ends_at_the_wave_limit(self):
        run, path = self.take(RF64_FRAMES, "")
        self.assertEqual(run.errors(), [
            "[writesf~] wave: take.wav: the take ends at 16777215 frames, the most a WAVE "
            "file holds (4 GiB); open with -rf64 for longer takes"], run)
        self.assertEqual(reported_frames(run), WAVE_LIMIT, run)
        data = 256 * WAVE_LIMIT
        self.assertEqual(path.stat().st_size, 80 + data)
        h = head(path)
        self.assertEqual((h[:4], u32(h, 4), u32(h, 68), h[72:76], u32(h, 76)),
                         (b"RIFF", 72 + data, 64 * WAVE_LIMIT, b"data", data))
        self.assert_read_whole(path, "WAVEX", WAVE_LIMIT)

    def test_with_rf64_every_frame_of_a_4_5_gb_take_is_read(self):
        run, path = self.take(RF64_FRAMES, "-rf64")
        self.assertEqual(run.errors(), [], run)
        self.assertEqual(reported_frames(run), RF64_FRAMES, run)
        data = 256 * RF64_FRAMES
        self.assertEqual(path.stat().st_size, 116 + data)
        h = head(path)
        self.assertEqual((h[:4], u32(h, 4), h[8:16], u32(h, 16)),
                         (b"RF64", 0xFFFFFFFF, b"WAVEds64", 28))
        self.assertEqual((u64(h, 20), u64(h, 28), u64(h, 36)),
                         (116 + data - 8, data, RF64_FRAMES))
        self.assertEqual((h[108:112], u32(h, 112)), (b"data", 0xFFFFFFFF))
        self.assert_read_whole(path, "RF64", RF64_FRAMES)


if __name__ == "__main__":
    unittest.main(verbosity=2)
