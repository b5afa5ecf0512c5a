"""A take that passes 2^31 bytes stays whole: 64 float channels of
8400000 frames (2150400080 bytes) under a file size limit (RLIMIT_FSIZE)
a little above, so that a recorder that wrote beyond its take would be
stopped, and one that stopped at 2^31 - 1 bytes would show.  Run by
scripts/test.d/arm-takes.sh in the emulated armhf Pd, where off_t and
long are 32-bit unless the library asks for large files.  Skips when the
disk has too little room."""
import shutil
import tempfile
import unittest

import numpy as np

import xqpd
from long_takes_common import head, libsndfile_ends, record, reported_frames, u32

FRAMES = 8400000
SIZE = 80 + 256 * FRAMES
LIMIT = (1 << 31) + (1 << 25)


class TakePast2GiB(unittest.TestCase):
    def test_the_take_passes_2gib_whole(self):
        free = shutil.disk_usage(tempfile.gettempdir()).free
        if free < SIZE + (1 << 30):
            self.skipTest("needs %.1f GB free in %s, has %.1f GB"
                          % ((SIZE + (1 << 30)) / 1e9, tempfile.gettempdir(), free / 1e9))
        run = record("take.wav", FRAMES, wrapper=["prlimit", "--fsize=%d" % LIMIT, "--"])
        self.addCleanup(xqpd.cleanup, run)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.errors(), [], run)
        self.assertEqual(reported_frames(run), FRAMES, run)
        path = run.path("take.wav")
        self.assertEqual(path.stat().st_size, SIZE)
        h = head(path)
        self.assertEqual((h[:4], u32(h, 4), u32(h, 76)), (b"RIFF", SIZE - 8, SIZE - 80))
        info, first, last = libsndfile_ends(path)
        self.assertEqual(info.frames, FRAMES)
        np.testing.assert_array_equal(first, np.arange(10))
        np.testing.assert_array_equal(last, np.arange(FRAMES - 10, FRAMES))


if __name__ == "__main__":
    unittest.main(verbosity=2)
