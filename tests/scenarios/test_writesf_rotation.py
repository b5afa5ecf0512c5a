"""Rotating takes ("stop, open next.wav, start" in one message) and deleting
a recorder that records, in writesf_rotate.pd: neither holds Pd's scheduler
while the disk syncs (fdatasync made to take 500 ms by the preloaded shim),
no rotation posts an error, and the takes together hold the counter without
a gap: frame 0 of take k + 1 follows the last frame of take k."""
import unittest

import numpy as np
import soundfile

import xqpd
from readsf_helpers import preload_shim
from writesf_common import run_scores, score_job

PATCH = "writesf_rotate.pd"
SLOW_SYNC_US = 500000


def takes_in(run, count):
    return [soundfile.read(str(run.path("take%d.wav" % k)), dtype="float64")[0]
            for k in range(count)]


def dyn_score(at_ms):
    """A recorder made in pd dyn, recording dyn.wav from AT_MS on."""
    return [(at_ms, "pd-dyn obj 10 10 r~ counter"), (0, "pd-dyn obj 10 40 xq_writesf~ 1"),
            (0, "pd-dyn obj 100 10 r dynrec"), (0, "pd-dyn connect 0 0 1 0"),
            (0, "pd-dyn connect 2 0 1 0"), (0, "dynrec open -bytes 4 dyn.wav"),
            (0, "dynrec start")]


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
        self.assertLess(max(held), 5.0, run)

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
        events = [line.split() for line in self.log.read_text().splitlines()]
        for name in ["take%d.wav" % k for k in range(self.ROTATIONS + 1)] + ["dyn.wav"]:
            mine = [what for _, what, path in events if path.endswith("/" + name)]
            last = max(i for i, what in enumerate(mine) if what == "header")
            self.assertIn("sync", mine[last + 1:], (name, mine))


class HundredRotations(unittest.TestCase):
    ROTATIONS = 100

    def test_no_error_and_no_frame_lost(self):
        score = [(0, "pd dsp 1"), (0, "rec open -bytes 4 take0.wav"), (0, "rec start")]
        # 40 ms are 30 ticks: each rotation comes between two blocks (one
        # inside a tick would leave the frames of the tick before it out,
        # as a stop ends a take with the block before its message)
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


if __name__ == "__main__":
    unittest.main()
