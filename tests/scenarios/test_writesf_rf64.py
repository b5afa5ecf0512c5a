"""xq_writesf~ open -rf64 in the real Pd, for a take that stays under
4 GiB: a plain WAVE file with a JUNK chunk reserved after "WAVE", which
libsndfile and sox read as WAVE with every frame.  (Takes past 4 GiB, with
and without the flag, are in long_takes.py, a stage of their own.)"""
import unittest

import numpy as np

import xqpd
from long_takes_common import (frame_numbers, head, libsndfile_ends, record, reported_frames,
                               sox_ends, u32)


class GrowingHeaderUnder4GiB(unittest.TestCase):
    FRAMES = 100000

    @classmethod
    def setUpClass(cls):
        cls.run_ = record("take.wav", cls.FRAMES, "-rf64", timeout=60)
        cls.path = cls.run_.path("take.wav")

    @classmethod
    def tearDownClass(cls):
        xqpd.cleanup(cls.run_)

    def test_the_take_is_whole_and_reported(self):
        self.assertEqual(self.run_.returncode, 0, self.run_)
        self.assertEqual(reported_frames(self.run_), self.FRAMES, self.run_)
        self.assertEqual(self.run_.printed("start"), ["1 0 0"], self.run_)
        self.assertEqual(self.run_.errors(), [], self.run_)
        self.assertEqual(self.path.stat().st_size, 116 + 256 * self.FRAMES)

    def test_the_header_is_wave_with_a_junk_chunk(self):
        h = head(self.path)
        self.assertEqual(h[:4], b"RIFF")
        self.assertEqual(u32(h, 4), 116 + 256 * self.FRAMES - 8)
        self.assertEqual(h[8:20], b"WAVEJUNK" + bytes([28, 0, 0, 0]))
        self.assertEqual(h[20:48], bytes(28))
        self.assertEqual(h[48:52], b"fmt ")
        self.assertEqual(h[108:112], b"data")
        self.assertEqual(u32(h, 112), 256 * self.FRAMES)

    def test_libsndfile_and_sox_read_every_frame(self):
        info, first, last = libsndfile_ends(self.path)
        self.assertEqual((info.format, info.frames, info.channels, info.samplerate),
                         ("WAVEX", self.FRAMES, 64, 65536))
        np.testing.assert_array_equal(first, np.arange(10))
        np.testing.assert_array_equal(last, np.arange(self.FRAMES - 10, self.FRAMES))
        first, last = sox_ends(self.path, self.FRAMES)
        np.testing.assert_array_equal(first, np.arange(10))
        np.testing.assert_array_equal(last, np.arange(self.FRAMES - 10, self.FRAMES))

    def test_the_counter_is_exact_over_the_whole_take(self):
        import soundfile
        data, _ = soundfile.read(str(self.path), dtype="float32", always_2d=True)
        np.testing.assert_array_equal(frame_numbers(data[:, :2]), np.arange(self.FRAMES))


if __name__ == "__main__":
    unittest.main()
